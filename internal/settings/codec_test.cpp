#include <gtest/gtest.h>

#include "internal/settings/settings.hpp"

namespace kb::settings {
namespace {

Settings full() {
  Settings s;
  s.role = "remote";
  s.lang = "fi";
  s.recv_dir = "/home/u/<recv> & more";
  s.host_on = true;
  s.device_name = "Kitchen PC";
  s.max_file_mb = 4096;
  s.hosts = {{"12D3KooWA",
              "Koti",
              {"/ip4/1.2.3.4/tcp/4001", "/ip6/::1/udp/4001/quic-v1"},
              "2024-05-01T10:00:00.5+03:00",
              true,
              1714550400000},
             {"12D3KooWB", "Mökki", {}, "2024-06-01T08:00:00Z", false, 0}};
  s.selected = "12D3KooWA";
  s.registered_exe = "C:\\old\\Fernhold.exe";
  s.theme = "dark";
  s.download_dir = "/home/u/Downloads";
  s.view = "grid";
  s.sort = "mtime_desc";
  s.setup_done = true;
  s.update_every = "6h";
  s.firewall_asked = true;
  s.firewall_mode = "private";
  s.relays = "/ip4/5.6.7.8/tcp/4001/p2p/12D3KooWR";
  s.update_key = std::string(64, 'a');
  return s;
}

TEST(SettingsFile, EveryKeyInOrder) {
  EXPECT_EQ(encode(full()), R"({
  "role": "remote",
  "lang": "fi",
  "recvDir": "/home/u/\u003crecv\u003e \u0026 more",
  "hostOn": true,
  "deviceName": "Kitchen PC",
  "maxFileMB": 4096,
  "hosts": [
    {
      "id": "12D3KooWA",
      "name": "Koti",
      "addrs": [
        "/ip4/1.2.3.4/tcp/4001",
        "/ip6/::1/udp/4001/quic-v1"
      ],
      "added": "2024-05-01T10:00:00.5+03:00",
      "legacy": true,
      "lastSeen": 1714550400000
    },
    {
      "id": "12D3KooWB",
      "name": "Mökki",
      "addrs": [],
      "added": "2024-06-01T08:00:00Z"
    }
  ],
  "selected": "12D3KooWA",
  "registeredExe": "C:\\old\\Fernhold.exe",
  "theme": "dark",
  "downloadDir": "/home/u/Downloads",
  "view": "grid",
  "sort": "mtime_desc",
  "setupDone": true,
  "updateEvery": "6h",
  "firewallAsked": true,
  "firewallMode": "private",
  "relays": "/ip4/5.6.7.8/tcp/4001/p2p/12D3KooWR",
  "updateKey": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
})");
}

TEST(SettingsFile, EmptyValuesLeftOut) {
  EXPECT_EQ(encode(Settings{}), R"({
  "role": "",
  "lang": "",
  "recvDir": "",
  "hostOn": false,
  "hosts": [],
  "selected": ""
})");
}

TEST(SettingsFile, RoundTrip) {
  const Settings s = full();
  const auto back = decode(encode(s));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, s);
  const auto empty = decode(encode(Settings{}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, Settings{});
}

TEST(SettingsFile, ReadingIsLenientAboutKeys) {
  const auto s = decode(R"({
    "Role": "host", "LANG": "sv", "hoston": true, "unknown": {"deep": [1, 2]},
    "hosts": [{"ID": "x", "addrs": null}, null, {"id": "y", "addrs": ["a", null], "lastSeen": 5}],
    "deviceName": null, "maxFileMB": 500, "selected": "y", "role": "remote"
  })");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->role, "remote");  // a later key wins
  EXPECT_EQ(s->lang, "sv");
  EXPECT_TRUE(s->host_on);
  EXPECT_EQ(s->device_name, "");
  EXPECT_EQ(s->max_file_mb, 500);
  ASSERT_EQ(s->hosts.size(), 3u);
  EXPECT_EQ(s->hosts[0].id, "x");
  EXPECT_TRUE(s->hosts[0].addrs.empty());
  EXPECT_EQ(s->hosts[0].added, kZeroTime);  // no "added": the zero time
  EXPECT_EQ(s->hosts[1], PairedHost{});
  EXPECT_EQ(s->hosts[2].addrs, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(s->hosts[2].last_seen, 5);

  // null, a missing key and an empty list read alike.
  for (std::string_view text : {R"({"hosts": null})", R"({})", R"({"hosts": []})", "null"}) {
    const auto e = decode(text);
    ASSERT_TRUE(e.has_value()) << text;
    EXPECT_TRUE(e->hosts.empty()) << text;
  }
  // Times are kept in their normal form.
  const auto t = decode(R"({"hosts": [{"id": "x", "added": "2024-05-01T10:00:00.500000+00:00"}]})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->hosts[0].added, "2024-05-01T10:00:00.5Z");
}

TEST(SettingsFile, WhatDoesNotDecode) {
  const std::string_view bad[] = {
      "",
      "{",
      "{\"role\": \"host\"} trailing",
      "[]",
      "\"text\"",
      R"({"role": 1})",
      R"({"hostOn": "true"})",
      R"({"maxFileMB": 1.5})",
      R"({"maxFileMB": "500"})",
      R"({"maxFileMB": 18446744073709551615})",
      R"({"hosts": {}})",
      R"({"hosts": ["x"]})",
      R"({"hosts": [{"addrs": "a"}]})",
      R"({"hosts": [{"addrs": [1]}]})",
      R"({"hosts": [{"added": "yesterday"}]})",
      R"({"hosts": [{"added": 5}]})",
      R"({"hosts": [{"lastSeen": 1.0}]})",
      R"({"hosts": [{"legacy": 1}]})",
  };
  for (std::string_view text : bad) {
    EXPECT_FALSE(decode(text).has_value()) << text;
  }
}

TEST(MaxFileSize, OfferedValuesOnly) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {100, 104857600},     {500, 524288000}, {2048, 2147483648}, {4096, 4294967296},
      {10240, 10737418240}, {0, 2147483648},  {1000, 2147483648}, {-100, 2147483648},
  };
  for (const auto& [mb, want] : cases) {
    Settings s;
    s.max_file_mb = mb;
    EXPECT_EQ(max_file_bytes(s), want) << mb;
    EXPECT_EQ(is_max_file_option(mb), want != 2147483648 || mb == 2048) << mb;
  }
}

}  // namespace
}  // namespace kb::settings
