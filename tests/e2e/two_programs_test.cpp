// Two programs, a home and a remote control device, each with its own APPDATA, driven only
// over their local HTTP APIs: pairing by link, a message each way, unpairing.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "internal/util/sys/files.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/waiter.hpp"
#include "internal/util/text/json.hpp"
#include "tests/e2e/process.hpp"

namespace {

using kb::util::dump_compact;
using kb::util::Json;
using namespace kb::e2e;

std::string body(const Json& j) { return dump_compact(j); }

// The link with its one-time code replaced by `code`.
std::string with_code(std::string link, const std::string& code) {
  const auto at = link.find("&t=");
  if (at == std::string::npos) return link;
  const auto end = link.find('&', at + 3);
  return link.replace(at + 3, (end == std::string::npos ? link.size() : end) - (at + 3), code);
}

class TwoPrograms : public testing::Test {
 protected:
  Instance home{"home"};
  Instance remote{"remote"};
  pid_t home_pid = 0, remote_pid = 0;
  std::string home_id, remote_id;

  void SetUp() override {
    // Both programs share nothing but loopback addresses otherwise.
    if (auto failed = enter_private_lan("10.213.0.1")) KB_SKIP_OR_FAIL(*failed);
    home_pid = home.spawn();
    remote_pid = remote.spawn();
    ASSERT_TRUE(home.wait_ready()) << "the home never answered";
    ASSERT_TRUE(remote.wait_ready()) << "the remote device never answered";
    home.post("/api/settings", R"({"deviceName":"Study","role":"host"})");
    remote.post("/api/settings", R"({"deviceName":"Laptop"})");
    home_id = home.state()["peerId"];
    remote_id = remote.state()["peerId"];
    ASSERT_FALSE(home_id.empty());
    ASSERT_NE(home_id, remote_id);
  }

  // `p` shares and opens pairing; its state gives the link.
  static std::string open_pairing(Instance& p) {
    EXPECT_EQ(p.post("/api/host/start")["running"], true);
    const auto s = p.post("/api/pairing/start");
    EXPECT_EQ(s["pairing"], true);
    return s["pairUri"].get<std::string>();
  }
};

TEST_F(TwoPrograms, PairMessageEachWayAndUnpair) {
  const std::string link = open_pairing(home);
  ASSERT_TRUE(link.starts_with("fernhold://pair?v=2&id=" + home_id + "&t=")) << link;

  // The link arrives at the remote device and waits for the user there.
  auto pending = remote.post("/api/pair/incoming", body({{"link", link}}))["pending"];
  EXPECT_EQ(pending["id"], home_id);
  EXPECT_EQ(pending["link"], link);

  // A wrong code is refused by the home, and nothing is saved.
  auto wrong =
      remote.post("/api/pair/confirm", body({{"link", with_code(link, "wrongcode0")}, {"name", "Study"}}), 400);
  EXPECT_EQ(wrong["code"], "err.r.wrongcode") << wrong.dump();
  EXPECT_TRUE(remote.state()["hosts"].empty());

  // A device does not pair with itself.
  auto own = home.post("/api/pair/confirm", body({{"link", link}, {"name", "Me"}}), 400);
  EXPECT_EQ(own["code"], "err.ownpair") << own.dump();

  // The right code pairs; the home gets a notice naming the device.
  auto done = remote.post("/api/pair/confirm", body({{"link", link}, {"name", "Study"}}));
  ASSERT_EQ(done["justPaired"]["id"], home_id) << done.dump();
  EXPECT_EQ(done["justPaired"]["name"], "Study");
  EXPECT_TRUE(done["pending"].is_null());
  EXPECT_EQ(done["selected"], home_id);
  EXPECT_EQ(done["role"], "remote");
  // The node reports the pairing on a task of its own.
  Json hs;
  ASSERT_TRUE(kb::util::testing::eventually([&] { return !(hs = home.state())["notices"].empty(); }));
  ASSERT_EQ(hs["notices"].size(), 1u) << hs["notices"].dump();
  EXPECT_EQ(hs["notices"][0]["id"], remote_id);
  EXPECT_EQ(hs["notices"][0]["name"], "Laptop");

  // Remote device to home.
  EXPECT_EQ(remote.post("/api/send/message", body({{"text", "hello home"}}))["reply"],
            "FERNHOLD_OK: received 'hello home'");
  auto thread = home.state()["messages"];
  ASSERT_EQ(thread.size(), 1u) << thread.dump();
  EXPECT_EQ(thread[0]["peer"], remote_id);
  EXPECT_EQ(thread[0]["name"], "Laptop");
  EXPECT_EQ(thread[0]["unread"], 1);
  EXPECT_EQ(thread[0]["msgs"][0]["dir"], "in");
  EXPECT_EQ(thread[0]["msgs"][0]["text"], "hello home");

  // Home to remote device: the remote device shares too and the home pairs with it.
  const std::string back = open_pairing(remote);
  ASSERT_EQ(home.post("/api/pair/confirm", body({{"link", back}, {"name", "Lap"}}))["justPaired"]["id"], remote_id);
  auto sent = home.post("/api/messages/reply", body({{"peer", remote_id}, {"text", "hello laptop"}}));
  EXPECT_EQ(sent["reply"], "FERNHOLD_OK: received 'hello laptop'") << sent.dump();
  thread = home.state()["messages"];
  ASSERT_EQ(thread[0]["msgs"].size(), 2u) << thread.dump();
  EXPECT_EQ(thread[0]["msgs"][1]["dir"], "out");
  EXPECT_EQ(thread[0]["msgs"][1]["state"], "sent");
  auto rs = remote.state()["messages"];
  ASSERT_EQ(rs.size(), 1u) << rs.dump();
  EXPECT_EQ(rs[0]["peer"], home_id);
  EXPECT_EQ(rs[0]["msgs"][0]["text"], "hello laptop");

  // The home removes the device: its next message is refused.
  auto removed = home.post("/api/devices/remove", body({{"id", remote_id}}));
  EXPECT_TRUE(removed["notices"].empty());
  for (const auto& d : removed["devices"]) EXPECT_NE(d["id"], remote_id) << removed["devices"].dump();
  auto refused = remote.post("/api/send/message", body({{"text", "still there?"}}), 400);
  EXPECT_EQ(refused["code"], "err.r.notpaired") << refused.dump();
  EXPECT_EQ(home.state()["messages"][0]["msgs"].size(), 2u) << "the refused message is not stored";
}

// A remote that does not share gets its home's replies in its chat history, and only its
// homes': a stranger and a device that paired with it while it shared are refused. Each
// of them reaches the remote over a connection the remote opened to it (a pairing attempt
// with a wrong code), the way a home's reply travels.
TEST_F(TwoPrograms, AHomesReplyReachesARemoteThatDoesNotShare) {
  const std::string link = open_pairing(home);
  ASSERT_EQ(remote.post("/api/pair/confirm", body({{"link", link}, {"name", "Study"}}))["justPaired"]["id"], home_id);
  EXPECT_EQ(remote.post("/api/send/message", body({{"text", "hello home"}}))["reply"],
            "FERNHOLD_OK: received 'hello home'");
  ASSERT_EQ(remote.state()["running"], false);

  auto sent = home.post("/api/messages/reply", body({{"peer", remote_id}, {"text", "hello laptop"}}));
  EXPECT_EQ(sent["reply"], "FERNHOLD_OK: received 'hello laptop'") << sent.dump();
  EXPECT_EQ(home.state()["messages"][0]["msgs"][1]["state"], "sent");
  auto rs = remote.state();
  ASSERT_EQ(rs["messages"].size(), 1u) << rs["messages"].dump();
  EXPECT_EQ(rs["messages"][0]["peer"], home_id);
  EXPECT_EQ(rs["messages"][0]["name"], "Study");
  EXPECT_EQ(rs["messages"][0]["unread"], 1);
  ASSERT_EQ(rs["messages"][0]["msgs"].size(), 1u);
  EXPECT_EQ(rs["messages"][0]["msgs"][0]["dir"], "in");
  EXPECT_EQ(rs["messages"][0]["msgs"][0]["text"], "hello laptop");

  const struct {
    const char* who;
    bool paired_with_remote;
  } outsiders[] = {{"stranger", false}, {"device paired with the remote", true}};
  for (const auto& o : outsiders) {
    SCOPED_TRACE(o.who);
    Instance other{"other"};
    const pid_t pid = other.spawn();
    ASSERT_TRUE(other.wait_ready()) << other.stderr_text();
    if (o.paired_with_remote) {
      const std::string back = open_pairing(remote);
      ASSERT_EQ(other.post("/api/pair/confirm", body({{"link", back}, {"name", "Laptop"}}))["justPaired"]["id"],
                remote_id);
      EXPECT_EQ(remote.post("/api/host/stop")["running"], false);
    }
    const std::string its_link = open_pairing(other);
    auto wrong =
        remote.post("/api/pair/confirm", body({{"link", with_code(its_link, "wrongcode0")}, {"name", "X"}}), 400);
    EXPECT_EQ(wrong["code"], "err.r.wrongcode") << wrong.dump();
    auto refused = other.post("/api/messages/reply", body({{"peer", remote_id}, {"text", "let me in"}}), 400);
    EXPECT_EQ(refused["code"], "err.replyfail") << refused.dump();
    EXPECT_EQ(refused["error"], "FERNHOLD_ERR: not paired") << refused.dump();
    other.stop(pid);
  }
  rs = remote.state();
  ASSERT_EQ(rs["messages"].size(), 1u) << "no outsider reached the history: " << rs["messages"].dump();
  EXPECT_EQ(rs["messages"][0]["msgs"].size(), 1u);
}

// Both programs are stopped and started again: the pairing was saved on both sides, and the
// home shares again at start because it shared before.
TEST_F(TwoPrograms, PairingSurvivesARestartOfBoth) {
  const std::string link = open_pairing(home);
  ASSERT_EQ(remote.post("/api/pair/confirm", body({{"link", link}, {"name", "Study"}}))["justPaired"]["id"], home_id);
  home.stop(home_pid);
  remote.stop(remote_pid);

  home_pid = home.spawn();
  remote_pid = remote.spawn();
  ASSERT_TRUE(home.wait_ready()) << home.stderr_text();
  ASSERT_TRUE(remote.wait_ready()) << remote.stderr_text();
  auto hs = home.state();
  EXPECT_EQ(hs["running"], true) << "sharing starts again at launch";
  ASSERT_EQ(hs["devices"].size(), 1u) << hs["devices"].dump();
  EXPECT_EQ(hs["devices"][0]["id"], remote_id);
  auto rs = remote.state();
  EXPECT_EQ(rs["selected"], home_id);
  ASSERT_EQ(rs["hosts"].size(), 1u) << rs["hosts"].dump();
  EXPECT_EQ(rs["hosts"][0]["name"], "Study");
  EXPECT_EQ(remote.post("/api/send/message", body({{"text", "after restart"}}))["reply"],
            "FERNHOLD_OK: received 'after restart'");
}

// A 20 MiB file through /api/send/file arrives whole in the home's receive folder.
TEST_F(TwoPrograms, LargeFileArrivesWhole) {
  const std::string link = open_pairing(home);
  ASSERT_EQ(remote.post("/api/pair/confirm", body({{"link", link}, {"name", "Study"}}))["justPaired"]["id"], home_id);

  std::string content(20 << 20, '\0');
  std::mt19937 gen(7);
  for (auto& c : content) c = static_cast<char>(gen());
  const std::string boundary = "kb-e2e-boundary-4f1c";
  const std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n" + home_id +
                           "\r\n--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           content + "\r\n--" + boundary + "--\r\n";
  const auto a = remote.request("/api/send/file", form, "multipart/form-data; boundary=" + boundary);
  ASSERT_EQ(a.status, 200) << a.body;
  auto sent = a.json();
  EXPECT_EQ(sent["name"], "big.bin");
  EXPECT_EQ(sent["size"], content.size());

  const auto saved = home.data / "received_files" / "big.bin";
  const auto got = kb::util::read_file(saved);
  ASSERT_TRUE(got) << saved << " " << sent.dump();
  EXPECT_EQ(got->size(), content.size());
  EXPECT_TRUE(*got == content) << "the received bytes differ from the sent ones";
  EXPECT_EQ(std::filesystem::path(sent["savedAs"].get<std::string>()).filename(), "big.bin") << sent.dump();
}

}  // namespace
