#include "internal/node/shares/share.hpp"

#include <gtest/gtest.h>

#include <set>

#include "internal/util/text/json.hpp"

namespace kb::node {
namespace {

TEST(Share, JsonKeysInOrderAndEmptyOnesLeftOut) {
  Share dev;
  dev.id = "d_abcdefgh";
  dev.name = "Cam";
  dev.kind = "device";
  dev.subtype = "camera";
  dev.addr = "192.168.1.40";
  dev.ports = {80, 554};
  dev.web = 80;
  dev.tls = true;
  dev.snap = "/snap.jpg";
  dev.rtsp = "/live?ch=1";
  dev.ctl = "camera";
  dev.ctl_cfg = {{"user", "u"}, {"pass", "p"}};
  dev.added = 1700000000123;
  dev.enabled = true;
  EXPECT_EQ(util::dump_compact(to_json(dev)),
            R"({"id":"d_abcdefgh","name":"Cam","kind":"device","subtype":"camera","addr":"192.168.1.40",)"
            R"("ports":[80,554],"web":80,"tls":true,"snap":"/snap.jpg","rtsp":"/live?ch=1","ctl":"camera",)"
            R"("ctl_cfg":{"pass":"p","user":"u"},"added":1700000000123,"enabled":true})");

  Share folder;
  folder.id = "s_abcdefgh";
  folder.name = "Photos";
  folder.kind = "folder";
  folder.path = "/home/u/Photos";
  EXPECT_EQ(util::dump_compact(to_json(folder)),
            R"({"id":"s_abcdefgh","name":"Photos","kind":"folder","path":"/home/u/Photos","added":0,"enabled":false})");

  auto back = share_from_json(to_json(dev));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, dev);
}

TEST(Share, ReadsKeysInAnyLetterCaseAndRefusesWrongTypes) {
  auto s = share_from_json(*util::parse_json(R"({"ID":"s_1","Name":"n","kind":"folder","Enabled":true,"x":1})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "s_1");
  EXPECT_EQ(s->name, "n");
  EXPECT_TRUE(s->enabled);
  for (const char* bad :
       {R"({"ports":"80"})", R"({"added":"1"})", R"({"enabled":1})", R"({"ctl_cfg":{"a":1}})", "[1]"}) {
    EXPECT_FALSE(share_from_json(*util::parse_json(bad))) << bad;
  }
}

TEST(Share, NewIdsAreEightLowerCaseBase32Characters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_share_id("s_");
    ASSERT_EQ(id.size(), 10u) << id;
    EXPECT_TRUE(id.starts_with("s_"));
    for (char c : id.substr(2)) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << id;
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 45u);
  EXPECT_TRUE(new_share_id("d_").starts_with("d_"));
}

TEST(Share, DeviceAddresses) {
  struct Row {
    const char* in;
    const char* want;  // empty: refused
  };
  const Row rows[] = {
      {" 192.168.1.40 ", "192.168.1.40"},
      {"10.0.0.1", "10.0.0.1"},
      {"172.16.0.1", "172.16.0.1"},
      {"172.31.255.1", "172.31.255.1"},
      {"172.32.0.1", ""},
      {"169.254.3.4", "169.254.3.4"},
      {"::ffff:192.168.0.7", "192.168.0.7"},
      {"FD00:0:0:0:0:0:0:1", "fd00::1"},
      {"fe80::1", "fe80::1"},
      {"fd00:1:0:0:1:0:0:1", "fd00:1::1:0:0:1"},
      {"fd00:1:0:1:1:1:1:1", "fd00:1:0:1:1:1:1:1"},
      {"8.8.8.8", ""},
      {"127.0.0.1", ""},
      {"0.0.0.0", ""},
      {"224.0.0.1", ""},
      {"::1", ""},
      {"::", ""},
      {"ff02::1", ""},
      {"2001:db8::1", ""},
      {"fe80::1%eth0", ""},
      {"192.168.01.1", ""},
      {"host", ""},
      {"", ""},
  };
  for (const auto& r : rows) {
    auto got = parse_device_addr(r.in);
    if (*r.want == '\0') {
      ASSERT_FALSE(got) << r.in;
      EXPECT_EQ(got.error().message(), "address must be in the local network");
    } else {
      ASSERT_TRUE(got) << r.in;
      EXPECT_EQ(*got, r.want) << r.in;
    }
  }
}

TEST(Share, UrlPaths) {
  struct Row {
    const char* in;
    const char* want;
  };
  const Row rows[] = {
      {"rtsp://user:pw@192.168.1.9:554/stream1?ch=2&x=1", "/stream1?ch=2&x=1"},
      {"snap.jpg", "/snap.jpg"},
      {" /cgi/snap?x=1 ", "/cgi/snap?x=1"},
      {"http://192.168.1.9:8080", ""},
      {"/a b", ""},
      {"/a\x7f", ""},
      {"/a\tb", ""},
      {"", ""},
      {"   ", ""},
      {"https://h/", "/"},
  };
  for (const auto& r : rows) EXPECT_EQ(clean_url_path(r.in), r.want) << r.in;
  EXPECT_EQ(clean_url_path("/" + std::string(511, 'a')), "/" + std::string(511, 'a'));
  EXPECT_EQ(clean_url_path("/" + std::string(512, 'a')), "");
}

TEST(Share, NormDevice) {
  struct Row {
    const char* what;
    DeviceSpec spec;
    const char* err;  // empty: accepted
    std::vector<int> ports;
    int web;
    bool tls;
  };
  auto spec = [](std::vector<int> ports, int web, bool tls = false, std::string ctl = "") {
    DeviceSpec s;
    s.addr = "192.168.1.40";
    s.ports = std::move(ports);
    s.web = web;
    s.tls = tls;
    s.ctl = std::move(ctl);
    return s;
  };
  DeviceSpec bad_type = spec({80}, 0);
  bad_type.subtype = "printer";
  DeviceSpec public_addr = spec({80}, 0);
  public_addr.addr = "8.8.8.8";
  DeviceSpec both_bad = bad_type;
  both_bad.addr = "8.8.8.8";
  const Row rows[] = {
      {"web first, invalid and repeated ports dropped",
       spec({80, 80, 0, 70000, 443}, 8080),
       "",
       {80, 443, 8080},
       8080,
       false},
      {"at most eight ports", spec({1, 2, 3, 4, 5, 6, 7, 8, 9}, 0), "", {1, 2, 3, 4, 5, 6, 7, 8}, 0, false},
      {"the web port counts among the eight",
       spec({1, 2, 3, 4, 5, 6, 7, 8, 9}, 9),
       "",
       {1, 2, 3, 4, 5, 6, 7, 9},
       9,
       false},
      {"web port alone with tls", spec({}, 8080, true), "", {8080}, 8080, true},
      {"tls without web port", spec({443}, 0, true), "", {443}, 0, false},
      {"web port out of range", spec({80}, 70000), "bad port", {}, 0, false},
      {"negative web port", spec({80}, -1), "bad port", {}, 0, false},
      {"unknown driver", spec({80}, 0, false, "x10"), "unsupported control", {}, 0, false},
      {"no ports", spec({0, 70000}, 0), "no ports", {}, 0, false},
      {"a driver needs no ports", spec({}, 0, false, "hue"), "", {}, 0, false},
      {"bad type", bad_type, "unsupported device type", {}, 0, false},
      {"public address", public_addr, "address must be in the local network", {}, 0, false},
      {"type is checked first", both_bad, "unsupported device type", {}, 0, false},
  };
  for (const auto& r : rows) {
    auto got = norm_device(r.spec);
    if (*r.err) {
      ASSERT_FALSE(got) << r.what;
      EXPECT_EQ(got.error().message(), r.err) << r.what;
      continue;
    }
    ASSERT_TRUE(got) << r.what << ": " << got.error().message();
    EXPECT_EQ(got->ports, r.ports) << r.what;
    EXPECT_EQ(got->web, r.web) << r.what;
    EXPECT_EQ(got->tls, r.tls) << r.what;
    EXPECT_EQ(got->kind, "device");
    EXPECT_EQ(got->subtype, "web");
    EXPECT_EQ(got->name, "192.168.1.40") << r.what;  // no name: the address
  }

  DeviceSpec named = spec({80}, 80);
  named.name = "  Living\troom  lamp ";
  named.subtype = "other";
  named.addr = "::ffff:10.1.2.3";
  named.snap = "http://10.1.2.3/s.jpg";
  named.rtsp = "bad path";
  named.ctl = "shelly";
  auto got = norm_device(named);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "Living room lamp");
  EXPECT_EQ(got->subtype, "other");
  EXPECT_EQ(got->addr, "10.1.2.3");
  EXPECT_EQ(got->snap, "/s.jpg");
  EXPECT_EQ(got->rtsp, "");
  EXPECT_EQ(got->ctl, "shelly");
  named.name = "device";
  EXPECT_EQ(norm_device(named)->name, "10.1.2.3");
}

TEST(Share, SortByTimeAddedKeepsTies) {
  std::vector<Share> v(4);
  const std::int64_t added[] = {30, 10, 30, 20};
  for (int i = 0; i < 4; ++i) {
    v[i].id = std::to_string(i);
    v[i].added = added[i];
  }
  sort_shares(v);
  std::string order;
  for (const auto& s : v) order += s.id;
  EXPECT_EQ(order, "1302");
}

}  // namespace
}  // namespace kb::node
