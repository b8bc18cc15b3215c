// The node's share operations: what each one stores, answers and reports, how grants
// meet the share list, the folder statistics and the clean-up of stale uploads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "internal/node/node.hpp"
#include "internal/node/shares/stats.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/util/sys/files.hpp"
#include "tests/node/testing/node_probe.hpp"
#include "tests/node/testing/two_nodes.hpp"

namespace kb::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::probe;

class NodeShares : public testing::TwoNodes {
 protected:
  void SetUp() override {
    TwoNodes::SetUp();
    folder = dir / "Photos";
    fs::create_directories(folder);
  }
  std::shared_ptr<Node> home(Options o = {}, const std::vector<p2p::PeerId>& paired = {}) {
    if (!o.now) o.now = [this] { return now.load(); };
    return make("home", std::move(o), paired);
  }
  fs::path file() const { return dir / "home" / "shares.json"; }
  static void put(const fs::path& p, std::string_view t) { ASSERT_TRUE(util::write_file(p, t, 0644)); }

  std::atomic<std::chrono::system_clock::time_point> now{std::chrono::system_clock::time_point(1700000000s)};
  fs::path folder;
};

TEST_F(NodeShares, AddFolderShare) {
  auto h = home();
  auto s = h->add_share("  My\tphotos ", "  " + folder.native() + "/ ");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->id.starts_with("s_"));
  EXPECT_EQ(s->id.size(), 10u);
  EXPECT_EQ(s->name, "My photos");
  EXPECT_EQ(s->kind, "folder");
  EXPECT_EQ(s->path, folder.native());
  EXPECT_EQ(s->added, 1700000000000);
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(probe(*h).shares().rev(), 1);
  EXPECT_EQ(h->list_shares(), std::vector<Share>{*s});

  const auto added = events("home").with_key("ev.shareadd");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].kind, "info");
  EXPECT_EQ(added[0].vars, (Vars{{"name", "My photos"}}));
  EXPECT_EQ(added[0].text, "[SHARE] added " + s->id + " (My photos)");

  // Without a name, or with the cleaner's "device", the folder names the share.
  EXPECT_EQ(h->add_share("", folder.native())->name, "Photos");
  EXPECT_EQ(h->add_share("device", folder.native())->name, "Photos");
  EXPECT_EQ(h->add_share(" \t", folder.native())->name, "Photos");
  put(dir / "f.txt", "x");
  EXPECT_EQ(h->add_share("x", (dir / "f.txt").native()).error().message(), "not a folder");
  EXPECT_EQ(h->add_share("x", (dir / "missing").native()).error().message(), "not a folder");
  EXPECT_EQ(probe(*h).shares().rev(), 4);

  // Names are cleaned to at most 64 characters; the line cuts them at 64 bytes.
  auto l = h->add_share(std::string(100, 'n'), folder.native());
  EXPECT_EQ(l->name, std::string(64, 'n'));
  std::string letters;
  for (int i = 0; i < 36; ++i) letters += "ä";  // 72 bytes
  auto u = h->add_share(letters, folder.native());
  EXPECT_EQ(u->name, letters);
  EXPECT_EQ(events("home").with_key("ev.shareadd").back().text,
            "[SHARE] added " + u->id + " (" + letters.substr(0, 64) + "…)");
}

TEST_F(NodeShares, DeviceShares) {
  auto h = home();
  auto plain = h->add_device_share("Router", "", "192.168.1.1");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(plain->id.starts_with("d_"));
  EXPECT_EQ(plain->ports, std::vector<int>{80});
  EXPECT_EQ(plain->web, 80);
  EXPECT_EQ(plain->subtype, "web");

  DeviceSpec spec;
  spec.name = "Cam";
  spec.subtype = "camera";
  spec.addr = "192.168.1.40";
  spec.ports = {443, 554};
  spec.web = 443;
  spec.tls = true;
  spec.ctl = "camera";
  auto cam = h->add_device(spec);
  ASSERT_TRUE(cam);
  const auto added = events("home").with_key("ev.shareadd");
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].text, "[SHARE] added device " + plain->id + " (Router, 192.168.1.1 ports [80])");
  EXPECT_EQ(added[1].text, "[SHARE] added device " + cam->id + " (Cam, 192.168.1.40 ports [443 554])");
  EXPECT_EQ(added[1].vars, (Vars{{"name", "Cam"}}));
  spec.addr = "8.8.8.8";
  EXPECT_EQ(h->add_device(spec).error().message(), "address must be in the local network");
  EXPECT_EQ(probe(*h).shares().rev(), 2);

  // Driver settings are written by the driver's side only.
  ASSERT_TRUE(probe(*h).shares().change_quietly([&](std::vector<Share>& v) {
    v[1].ctl_cfg = {{"user", "admin"}};
    return true;
  }));

  // An update keeps id, time, state and address; the driver settings stay with the driver.
  DeviceSpec upd = spec;
  upd.addr = "10.9.9.9";
  upd.name = "Door cam";
  upd.ports = {80};
  upd.web = 80;
  ASSERT_TRUE(h->update_device(cam->id, upd));
  auto now_cam = *probe(*h).shares().get(cam->id);
  EXPECT_EQ(now_cam.addr, "192.168.1.40");
  EXPECT_EQ(now_cam.name, "Door cam");
  EXPECT_EQ(now_cam.ports, std::vector<int>{80});
  EXPECT_TRUE(now_cam.tls);
  EXPECT_EQ(now_cam.added, cam->added);
  EXPECT_EQ(now_cam.id, cam->id);
  EXPECT_EQ(now_cam.ctl_cfg.at("user"), "admin");
  upd.ctl = "ha";
  ASSERT_TRUE(h->update_device(cam->id, upd));
  EXPECT_TRUE(probe(*h).shares().get(cam->id)->ctl_cfg.empty());
  upd.web = 70000;
  EXPECT_EQ(h->update_device(cam->id, upd).error().message(), "bad port");
  EXPECT_EQ(probe(*h).shares().get(cam->id)->ctl, "ha");
  EXPECT_EQ(h->update_device("d_nothere", upd).error().message(), "unknown share");
  EXPECT_EQ(probe(*h).shares().rev(), 4);

  // Moving a device.
  ASSERT_TRUE(h->set_device_addr(cam->id, " ::ffff:192.168.1.41 "));
  EXPECT_EQ(probe(*h).shares().get(cam->id)->addr, "192.168.1.41");
  EXPECT_EQ(h->set_device_addr(cam->id, "1.1.1.1").error().message(), "address must be in the local network");
  EXPECT_EQ(h->set_device_addr("d_nothere", "10.0.0.1").error().message(), "unknown share");
  auto f = h->add_share("F", folder.native());
  EXPECT_EQ(h->set_device_addr(f->id, "10.0.0.1").error().message(), "unknown share");
  EXPECT_EQ(h->update_device(f->id, upd).error().message(), "unknown share");
  EXPECT_EQ(probe(*h).shares().rev(), 6);
  // Updates and moves are not reported.
  EXPECT_EQ(events("home").with_key("ev.shareadd").size(), 3u);
  EXPECT_EQ(events("home").with_text("[SHARE]").size(), 3u);
}

TEST_F(NodeShares, RenameAndRemove) {
  auto visitor = make("visitor");
  auto h = home({}, {visitor->peer_id()});
  const std::string vid = visitor->peer_id().to_base58();
  auto a = *h->add_share("A", folder.native());
  auto b = *h->add_share("B", folder.native());

  ASSERT_TRUE(h->rename_share(a.id, "  New\nname "));
  EXPECT_EQ(probe(*h).shares().get(a.id)->name, "New name");
  ASSERT_TRUE(h->rename_share(a.id, ""));
  EXPECT_EQ(probe(*h).shares().get(a.id)->name, "device");  // no fall-back to the folder here
  EXPECT_EQ(h->rename_share("s_nothere", "x").error().message(), "unknown share");
  EXPECT_EQ(probe(*h).shares().rev(), 4);

  // Grants see the real list, and every permission change is a new revision.
  EXPECT_EQ(h->set_grant(vid, "s_nothere", "r").error().message(), "unknown share");
  ASSERT_TRUE(h->set_grant(vid, a.id, "rw"));
  ASSERT_TRUE(h->set_grant(vid, b.id, "r"));
  EXPECT_EQ(probe(*h).shares().rev(), 6);
  EXPECT_EQ(probe(*h).paired().perm(vid, a.id), "rw");

  ASSERT_TRUE(h->remove_share(a.id));
  EXPECT_FALSE(h->remove_share(a.id));
  EXPECT_EQ(probe(*h).shares().rev(), 7);
  EXPECT_EQ(probe(*h).paired().perm(vid, a.id), "");
  EXPECT_EQ(probe(*h).paired().perm(vid, b.id), "r");
  const auto saved = util::read_file(dir / "home" / "paired_peers.json");
  EXPECT_EQ(saved->find(a.id), std::string::npos);
  const auto removed = events("home").with_key("ev.shareremove");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].kind, "info");
  EXPECT_EQ(removed[0].vars, (Vars{{"name", "device"}}));
  EXPECT_EQ(removed[0].text, "[SHARE] removed " + a.id);
  ASSERT_EQ(h->list_shares().size(), 1u);
  EXPECT_EQ(h->list_shares()[0].id, b.id);
}

TEST_F(NodeShares, LoadsTheStoreAtStart) {
  fs::create_directories(dir / "home");
  ASSERT_TRUE(util::write_file(
      file(), R"({"rev":7,"shares":[{"id":"s_a","name":"A","kind":"folder","path":"/x","added":1,"enabled":true}]})"));
  {
    auto h = home();
    EXPECT_EQ(probe(*h).shares().rev(), 7);
    ASSERT_EQ(h->list_shares().size(), 1u);
    EXPECT_TRUE(events("home").with_text("[SHARE] shares.json").empty());
    h->close();
  }
}

TEST_F(NodeShares, DamagedStoreIsReportedAndSetAside) {
  fs::create_directories(dir / "home");
  ASSERT_TRUE(util::write_file(file(), "{broken"));
  auto h = home();
  EXPECT_TRUE(h->list_shares().empty());
  EXPECT_EQ(probe(*h).shares().rev(), 0);
  const auto warn = events("home").with_text("[SHARE] shares.json unreadable, starting empty: ");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].kind, "warn");
  EXPECT_EQ(warn[0].key, "");
  EXPECT_EQ(*util::read_file(dir / "home" / "shares.json.bad"), "{broken");
  // The store works on: the next change writes a good file.
  ASSERT_TRUE(h->add_share("A", folder.native()));
  ShareStore again(file());
  EXPECT_TRUE(again.load());
}

TEST_F(NodeShares, FolderStatistics) {
  put(folder / "a.jpg", "12345");
  fs::create_directories(folder / "sub" / "deeper");
  put(folder / "sub" / "b.txt", "123");
  put(folder / "sub" / "deeper" / "c", "");
  fs::create_symlink(folder / "a.jpg", folder / "link.jpg");  // links are not followed
  fs::create_directories(dir / "elsewhere");
  put(dir / "elsewhere" / "big", std::string(1000, 'x'));
  fs::create_symlink(dir / "elsewhere", folder / "away");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);

  // One worker: a task handed over after a walk runs after it.
  util::WorkerPool one(1);
  Options o;
  o.workers = &one;
  auto h = home(o);
  auto s = *h->add_share("P", folder.native());
  const auto drained = [&] {
    std::promise<void> done;
    ASSERT_TRUE(one.post([&] { done.set_value(); }));
    done.get_future().wait();
  };
  const ShareStats first = h->share_stats(s);
  EXPECT_FALSE(first.known);
  ShareStats got;
  ASSERT_TRUE(wait_until([&] { return (got = h->share_stats(s)).known; }));
  EXPECT_EQ(got.items, 3);
  EXPECT_EQ(got.bytes, 8);

  // Within 10 minutes no new walk starts.
  put(folder / "new", "1234567890");
  now = now.load() + 9min;
  EXPECT_EQ(h->share_stats(s).items, 3);
  drained();
  EXPECT_EQ(h->share_stats(s).items, 3);
  // After that the next ask starts one, and answers the old counts meanwhile.
  now = now.load() + 2min;
  EXPECT_EQ(h->share_stats(s).items, 3);
  drained();
  EXPECT_EQ(h->share_stats(s).items, 4);
  EXPECT_EQ(h->share_stats(s).bytes, 18);

  // Device shares have no statistics.
  auto d = *h->add_device_share("R", "", "10.0.0.1");
  EXPECT_FALSE(h->share_stats(d).known);
  h->close();
  drained();
}

TEST_F(NodeShares, StaleUploadsGoAtEveryHostStart) {
  auto h = home();
  auto s = *h->add_share("P", folder.native());
  fs::create_directories(folder / "sub");
  const auto age = [&](const fs::path& p, std::chrono::hours hours) {
    put(p, "part");
    const auto t = now.load() - hours;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
    const struct timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  age(folder / ".incoming-00000000000000a1.part", 47h);
  age(folder / ".incoming-00000000000000a2.part", 49h);
  age(folder / "sub" / ".incoming-00000000000000a3.part", 49h);
  age(folder / "old.txt", 100h);
  ASSERT_TRUE(h->start_host());
  EXPECT_TRUE(fs::exists(folder / ".incoming-00000000000000a1.part"));
  EXPECT_FALSE(fs::exists(folder / ".incoming-00000000000000a2.part"));
  EXPECT_TRUE(fs::exists(folder / "sub" / ".incoming-00000000000000a3.part"));
  EXPECT_TRUE(fs::exists(folder / "old.txt"));

  // Again at the next start.
  h->stop_host();
  now = now.load() + 2h;
  // The port is free again once the old listeners have closed on their executor.
  ASSERT_TRUE(wait_until([&] { return h->start_host().has_value(); }));
  EXPECT_FALSE(fs::exists(folder / ".incoming-00000000000000a1.part"));
  EXPECT_TRUE(fs::exists(folder / "sub" / ".incoming-00000000000000a3.part"));
  (void)s;
}

}  // namespace
}  // namespace kb::node
