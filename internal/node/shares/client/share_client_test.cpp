#include "internal/node/shares/client/share_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/util/sys/files.hpp"

namespace kb::node {
namespace {

namespace fs = std::filesystem;

TEST(ShareClientLocal, UniqueDestReserves) {
  const auto dir = fs::temp_directory_path() / ("kb-unique-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  util::write_file(dir / "a.txt", "x", 0644);
  util::write_file(dir / "a (1).txt.part", "", 0644);
  util::write_file(dir / "notes", "x", 0644);
  const struct {
    const char* name;
    const char* want;
  } rows[] = {
      {"a.txt", "a (2).txt"},                       // the file and a reserved name are both taken
      {"a.txt", "a (3).txt"},                       // the previous call reserved "a (2).txt"
      {".env", "env"},        {".env", "env (1)"},  // the cleaned name loses its leading dot
      {"notes", "notes (1)"}, {"x:y?.tar.gz", "x_y_.tar.gz"},
  };
  for (const auto& row : rows) {
    const std::string want = row.want;
    const auto got = unique_dest(dir, row.name);
    EXPECT_EQ(got, dir / want) << row.name;
    EXPECT_TRUE(fs::exists(got.native() + ".part")) << "reserved: " << got;
    EXPECT_EQ(fs::file_size(got.native() + ".part"), 0u);
  }
  fs::remove_all(dir);
}

TEST(ShareClientLocal, ConnPaths) {
  auto at = [](const char* a) { return *p2p::Multiaddr::parse(a); };
  const std::string relay =
      "/ip4/198.51.100.1/tcp/4001/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit";
  const struct {
    std::string addr;
    std::optional<std::chrono::nanoseconds> rtt;
    ConnPath want;
  } rows[] = {
      {"/ip4/192.168.1.20/tcp/4001", 400us, {"lan", 1, false}},
      {"/ip4/192.168.1.20/udp/4001/quic-v1", 25ms + 900us, {"lan", 25, false}},
      {"/ip4/10.1.2.3/tcp/1", std::nullopt, {"lan", 0, false}},
      {"/ip4/172.20.0.1/tcp/1", 0ns, {"lan", 0, false}},
      {"/ip4/172.32.0.1/tcp/1", 2ms, {"direct", 2, false}},
      {"/ip4/127.0.0.1/tcp/1", std::nullopt, {"lan", 0, false}},
      {"/ip4/169.254.3.4/tcp/1", std::nullopt, {"lan", 0, false}},
      {"/ip6/2001:db8::1/tcp/4001", std::nullopt, {"direct", 0, true}},
      {"/ip6/fe80::1/tcp/4001", std::nullopt, {"lan", 0, true}},
      {"/ip6/fd00::1/udp/1/quic-v1", std::nullopt, {"lan", 0, true}},
      {"/ip4/203.0.113.9/tcp/1", std::nullopt, {"direct", 0, false}},
      {relay, 3ms, {"relay", 3, false}},
  };
  for (const auto& row : rows) EXPECT_EQ(conn_path_of(at(row.addr.c_str()), row.rtt), row.want) << row.addr;
}

TEST(ShareClientLocal, Decoders) {
  auto h = decode_get_header(util::Json{
      {"ok", true}, {"size", 10}, {"mt", 5}, {"etag", "a-b"}, {"offset", 2}, {"length", 8}, {"mime", "text/plain"}});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size, 10);
  EXPECT_EQ(h->length, 8);
  EXPECT_EQ(h->etag, "a-b");
  for (const auto& bad :
       {util::Json::array(), util::Json{{"size", "10"}}, util::Json{{"etag", 1}}, util::Json{{"size", 1.5}}}) {
    EXPECT_FALSE(decode_get_header(bad)) << bad.dump();
  }
  auto ls =
      decode_ls(util::Json{{"entries", {{{"n", "a"}, {"t", "d"}, {"cnt", 0}}, {{"n", "b"}, {"t", "f"}, {"sz", 3}}}},
                           {"next", "2"},
                           {"total", 9}});
  ASSERT_TRUE(ls);
  ASSERT_EQ(ls->entries.size(), 2u);
  EXPECT_EQ(ls->entries[0].cnt, 0);
  EXPECT_EQ(ls->entries[1].cnt, -1);
  EXPECT_EQ(ls->entries[1].sz, 3);
  EXPECT_FALSE(decode_ls(util::Json{{"entries", {1}}}));
  EXPECT_FALSE(decode_share_info(util::Json{{"ports", {"80"}}}));
}

}  // namespace
}  // namespace kb::node
