// What the API shows after a save that the disk refused, and what an interrupted save
// leaves for the next start: one table over the stores.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>

#include "app/chat/chat.hpp"
#include "app/testing/api_server.hpp"
#include "internal/node/pairing/pairing_store.hpp"
#include "internal/node/reach/known_hosts.hpp"
#include "internal/node/reach/wan/mapping.hpp"
#include "internal/p2p/keys/keys.hpp"
#include "internal/settings/settings.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/tiny_fs.hpp"

namespace kb::app {
namespace {

namespace fs = std::filesystem;
using util::Json;

std::string peer_id(int n) {
  p2p::Bytes seed(32, static_cast<std::uint8_t>(n));
  return p2p::PeerId::from_public_key(p2p::PrivateKey::from_seed(seed)->public_key()).to_base58();
}

std::string read(const fs::path& p) { return util::read_file(p).value_or("<unreadable>"); }

fs::path tmp_of(const fs::path& p) { return fs::path(p).concat(".tmp"); }

// ---- A refused save -------------------------------------------------------------------

struct RefusedSave {
  const char* name;
  std::string path;
  std::function<std::string()> body;
  const char* file;                // the store's file, which must stay as it was
  std::vector<const char*> shown;  // the keys of the state that must keep their values
};

std::vector<RefusedSave> refused_saves() {
  return {
      {"settings",
       "/api/settings",
       [] { return std::string(R"({"deviceName": "Attic", "theme": "dark"})"); },
       "settings.json",
       {"deviceName", "theme"}},
      {"select_home",
       "/api/hosts/select",
       [] { return std::string(R"({"id": "home-b"})"); },
       "settings.json",
       {"selected"}},
      {"remove_home",
       "/api/hosts/remove",
       [] { return std::string(R"({"id": "home-a"})"); },
       "settings.json",
       {"hosts", "selected"}},
      {"remove_device",
       "/api/devices/remove",
       [] { return R"({"id": ")" + peer_id(1) + R"("})"; },
       "paired_peers.json",
       {"devices"}},
      {"read_messages",
       "/api/messages/read",
       [] { return std::string(R"({"peer": ""})"); },
       "messages.json",
       {"messages", "msgUnread"}},
  };
}

class FullDisk : public test_support::ApiServer, public ::testing::WithParamInterface<RefusedSave> {
 protected:
  void before_app() override {
    if (!tiny_.ok()) KB_SKIP_OR_FAIL(tiny_.error());
    fs::create_directory(data_dir());
    settings::Settings s;
    s.role = "remote";
    s.lang = "en";
    s.recv_dir = (data_dir() / "received").native();
    s.device_name = "Den";
    s.hosts = {{"home-a", "A", {}, std::string(settings::kZeroTime), false, 0},
               {"home-b", "B", {}, std::string(settings::kZeroTime), false, 0}};
    s.selected = "home-a";
    s.setup_done = true;
    ASSERT_TRUE(util::write_file(data_dir() / "settings.json", settings::encode(s)));
    node::PairedDevice d{peer_id(1), "Phone", 1000, 1000, true, {}};
    ASSERT_TRUE(util::write_file(data_dir() / node::PairedStore::kFileName, node::encode_paired_file({d})));
    ChatMsg m{"0123456789ab", peer_id(1), "Phone", "in", "hello", 2000, false, "", ""};
    ASSERT_TRUE(util::write_file(data_dir() / kMessagesFile, encode_messages({m})));
  }
  fs::path data_dir() override { return tiny_.path() / "data"; }

  Json state() {
    const auto answer = api("GET", "/api/state");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body, nullptr, false);
  }

  util::testing::TinyFs tiny_{256};
};

TEST_P(FullDisk, AnswersTheErrorAndShowsWhatIsOnDisk) {
  const RefusedSave& row = GetParam();
  const Json before = state();
  const std::string file = read(data_dir() / row.file);
  ASSERT_TRUE(tiny_.fill());

  const auto answer = api("POST", row.path, row.body());
  EXPECT_EQ(answer.status, 400) << answer.body;
  const Json err = Json::parse(answer.body, nullptr, false);
  EXPECT_NE(err.value("error", "").find("No space left on device"), std::string::npos) << answer.body;
  EXPECT_EQ(err.value("code", ""), "err.send");

  const Json after = state();
  for (const char* key : row.shown) EXPECT_EQ(after.value(key, Json()), before.value(key, Json())) << key;
  EXPECT_EQ(read(data_dir() / row.file), file);
  EXPECT_FALSE(fs::exists(tmp_of(data_dir() / row.file)));
}

INSTANTIATE_TEST_SUITE_P(Stores, FullDisk, ::testing::ValuesIn(refused_saves()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A save cut short ------------------------------------------------------------------

// A store that saves forever in a child process; large records keep each write long
// enough for the kill to land inside it.
struct KilledSave {
  const char* name;
  const char* file;
  std::function<void(const fs::path& dir)> save_forever;
};

const std::string kBulk(2 << 20, 'x');

std::vector<KilledSave> killed_saves() {
  return {
      {"settings", "settings.json",
       [](const fs::path& dir) {
         settings::Store store(dir / "settings.json");
         for (int i = 0;; ++i) {
           (void)store.update([&](settings::Settings& s) {
             s.hosts = {{"home-a", kBulk, {}, std::string(settings::kZeroTime), false, i}};
           });
         }
       }},
      {"paired_devices", "paired_peers.json",
       [](const fs::path& dir) {
         node::PairedStore store(dir);
         for (int i = 0;; ++i) (void)store.add_device({peer_id(1), kBulk, i, i, true, {}});
       }},
      {"messages", "messages.json",
       [](const fs::path& dir) {
         ChatStore store(dir / kMessagesFile, [] { return std::chrono::system_clock::now(); });
         for (;;) (void)store.add({"", peer_id(1), "", "in", kBulk, 1, false, "", ""});
       }},
      {"known_hosts", "known_hosts.json",
       [](const fs::path& dir) {
         for (std::int64_t i = 0;; ++i) {
           (void)util::write_file_atomic(dir / node::kKnownHostsFile,
                                         node::encode_known({{peer_id(1), {kBulk}, {}, i}}), 0600);
         }
       }},
  };
}

constexpr int kStuckChildMs = 20000;

// Kills a child that runs `row.save_forever` with SIGKILL as soon as its temporary file
// appears. Gives whether the kill left that file behind.
bool kill_while_saving(const fs::path& dir, const KilledSave& row) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0) {
    ADD_FAILURE() << "inotify: " << std::strerror(errno);
    return false;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    row.save_forever(dir);
    ::_exit(1);
  }
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  const std::string tmp = std::string(row.file) + ".tmp";
  bool seen = false;
  bool stuck = false;
  while (!seen) {
    pollfd fds[2] = {{watch, POLLIN, 0}, {exited, POLLIN, 0}};
    // A child of this threaded process can hang on a lock another thread held at the
    // fork; one that makes no file for this long is dropped and the caller tries again.
    const int ready = ::poll(fds, 2, kStuckChildMs);
    if (ready < 0) continue;
    if (ready == 0) {
      stuck = true;
      break;
    }
    if (fds[1].revents != 0) break;  // the child ended by itself
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(watch, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if (ev->len > 0 && tmp == ev->name) seen = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(exited);
  ::close(watch);
  if (stuck) return false;
  EXPECT_TRUE(seen) << row.name << ": the child ended without saving, status " << status;
  return fs::exists(dir / tmp);
}

class KilledSaves : public test_support::ApiServer {
 protected:
  // Before the next start: each store killed while saving until its temporary file stays.
  void before_app() override {
    for (const auto& row : killed_saves()) {
      for (int attempt = 0; attempt < 20 && !left_[row.name]; ++attempt) {
        left_[row.name] = kill_while_saving(dir.path(), row);
      }
    }
    // The port-mapping record is too small for a kill to land inside its write.
    ASSERT_TRUE(util::write_file(tmp_of(dir.path() / node::kPortmapFile), R"({"externalPort":61)"));
  }

  std::map<std::string, bool> left_;
};

TEST_F(KilledSaves, LeaveNoTemporaryFileAfterTheNextStart) {
  for (const auto& row : killed_saves()) {
    EXPECT_TRUE(left_[row.name]) << row.name << ": no kill landed inside a save";
    EXPECT_FALSE(fs::exists(tmp_of(dir.path() / row.file))) << row.name;
  }
  EXPECT_FALSE(fs::exists(tmp_of(dir.path() / node::kPortmapFile)));
  EXPECT_EQ(api("GET", "/api/state").status, 200);
}

}  // namespace
}  // namespace kb::app
