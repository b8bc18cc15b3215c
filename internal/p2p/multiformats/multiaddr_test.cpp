#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/p2p/testing/values.hpp"

namespace kb::p2p {
namespace {

using testing::hex;

constexpr const char* kQmPeer = "QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN";
constexpr const char* kQmPeerHex = "122006b3608aa000274049eb28ad8e793a26ff6fab281a7d3bd77cd18eb745dfaabb";
constexpr const char* kEdPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

struct RoundTrip {
  std::string text;
  std::string hex;
};

// Canonical texts and their binary forms, covering every protocol of the table.
const RoundTrip kRoundTrips[] = {
    {"/ip4/127.0.0.1/udp/1234", "047f000001910204d2"},
    {"/ip4/1.2.3.4/tcp/4001", "0401020304060fa1"},
    {"/ip6/2001:db8::1/udp/4001/quic-v1", "2920010db800000000000000000000000191020fa1cd03"},
    {"/ip6zone/eth0/ip6/fe80::1/tcp/80", "2a046574683029fe800000000000000000000000000001060050"},
    {"/dns/example.com/tcp/443/tls/sni/example.com/ws",
     "350b6578616d706c652e636f6d0601bbc003c1030b6578616d706c652e636f6ddd03"},
    {"/dns4/a.example/tcp/80/http/http-path/foo%2Fbar", "3609612e6578616d706c65060050e003e10307666f6f2f626172"},
    {"/dns6/b.example/tcp/443/https", "3709622e6578616d706c650601bbbb03"},
    {std::string("/dnsaddr/bootstrap.libp2p.io/p2p/") + kQmPeer,
     std::string("3813626f6f7473747261702e6c69627032702e696fa50322") + kQmPeerHex},
    {std::string("/ip4/1.2.3.4/tcp/4001/p2p/") + kQmPeer + "/p2p-circuit/p2p/" + kEdPeer,
     std::string("0401020304060fa1a50322") + kQmPeerHex +
         "a202a503260024080112202ffa35a99d3a3cfbb17bb7c1dc5561b18a8dcca4df38dc613ea859c37eb1336b"},
    {"/ip4/1.2.3.4/udp/443/quic-v1/webtransport/certhash/uEiCvUz5CcrVesNCactEMA44XRSbzcMqpckzE8Djh5ebn_w"
     "/certhash/uEiCvUz5CcrVesNCactEMA44XRSbzcMqpckzE8Djh5ebn_w",
     "0401020304910201bbcd03d103d203221220af533e4272b55eb0d09a72d10c038e174526f370caa9724cc4f038e1e5e6e7ff"
     "d203221220af533e4272b55eb0d09a72d10c038e174526f370caa9724cc4f038e1e5e6e7ff"},
    {"/ip6/::1/udp/9090/webrtc-direct/certhash/uEiCvUz5CcrVesNCactEMA44XRSbzcMqpckzE8Djh5ebn_w",
     "2900000000000000000000000000000001910223829802d203221220af533e4272b55eb0d09a72d10c038e174526f370caa9724cc4f038e1e"
     "5e6e7ff"},
    {std::string("/ip4/1.2.3.4/tcp/80/ws/p2p/") + kQmPeer + "/p2p-circuit/webrtc",
     std::string("0401020304060050dd03a50322") + kQmPeerHex + "a2029902"},
    {"/ip4/10.0.0.1/ipcidr/24", "040a0000012b18"},
    {"/ip4/1.2.3.4/sctp/5000", "040102030484011388"},
    {"/ip4/1.2.3.4/dccp/33", "0401020304210021"},
    {"/ip4/1.2.3.4/udp/5/udt", "040102030491020005ad02"},
    {"/ip4/1.2.3.4/udp/5/utp", "040102030491020005ae02"},
    {"/ip4/1.2.3.4/tcp/1/noise", "0401020304060001c603"},
    {"/ip4/1.2.3.4/udp/1/quic", "040102030491020001cc03"},
    {"/ip4/1.2.3.4/tcp/1/wss", "0401020304060001de03"},
    {"/ip4/1.2.3.4/tcp/1/ws/p2p-websocket-star", "0401020304060001dd03df03"},
    {"/ip4/1.2.3.4/tcp/1/p2p-stardust", "04010203040600019502"},
    {"/ip4/1.2.3.4/tcp/1/ws/p2p-webrtc-star", "0401020304060001dd039302"},
    {"/ip4/1.2.3.4/tcp/1/http/p2p-webrtc-direct", "0401020304060001e0039402"},
    {"/onion/timaq4ygg2iegci7:1234", "bc039a18087306369043091f04d2"},
    {"/onion3/vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd:1234",
     "bd03adadec040be047f9658668b11a504f3155001f231a37f54c4476c07fb4cc139ed7e30304d2"},
    {"/garlic64/AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJw==",
     "be0328000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627"},
    {"/garlic32/aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq",
     "bf0320000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
    {"/unix/tmp/kb.sock", "90030c2f746d702f6b622e736f636b"},
    {"/memory/test-1", "890606746573742d31"},
    {"/tcp/0", "060000"},
    {"/udp/65535", "9102ffff"},
};

TEST(Multiaddr, RoundTripsTextAndBinary) {
  for (const auto& c : kRoundTrips) {
    SCOPED_TRACE(c.text);
    auto parsed = Multiaddr::parse(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->to_string(), c.text);
    EXPECT_EQ(hex_encode(parsed->encode()), c.hex);
    auto decoded = Multiaddr::decode(hex(c.hex));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, *parsed);
    EXPECT_EQ(decoded->to_string(), c.text);
  }
}

using testing::multiformats_testdata;

// Every protocol of the published table has its code, name and value size, and the
// round-trip table above exercises it.
TEST(Multiaddr, CoversEveryProtocolOfTheTable) {
  std::set<uint64_t> exercised;
  std::vector<Multiaddr> parsed;
  for (const auto& c : kRoundTrips) parsed.push_back(Multiaddr::parse(c.text).value());
  for (const auto& m : parsed) {
    for (const auto& comp : m.components()) exercised.insert(comp.code);
  }
  std::istringstream rows(multiformats_testdata("multiaddr_protocols.csv"));
  std::string line;
  std::getline(rows, line);  // header
  int count = 0;
  while (std::getline(rows, line)) {
    std::istringstream cols(line);
    std::string code_s, size_s, name;
    if (!std::getline(cols, code_s, ',') || !std::getline(cols, size_s, ',') || !std::getline(cols, name, ','))
      continue;
    auto trim = [](std::string& s) {
      s.erase(0, s.find_first_not_of(" \t"));
      s.erase(s.find_last_not_of(" \t\r") + 1);
    };
    trim(code_s), trim(size_s), trim(name);
    const uint64_t code = std::stoull(code_s);
    SCOPED_TRACE(name);
    ++count;
    EXPECT_EQ((MultiaddrComponent{code, {}}.name()), name == "ipfs" ? "p2p" : name);
    EXPECT_TRUE(exercised.contains(code));
    // The binary value size: fixed sizes in bits, "V" for a length prefix.
    for (const auto& m : parsed) {
      for (const auto& comp : m.components()) {
        if (comp.code != code) continue;
        const size_t prefix = size_s == "V" ? varint_size(comp.value.size()) : 0;
        if (size_s != "V") {
          EXPECT_EQ(comp.value.size() * 8, std::stoul(size_s));
        }
        EXPECT_EQ(Multiaddr().with(comp).encode().size(), varint_size(code) + prefix + comp.value.size());
      }
    }
  }
  EXPECT_GE(count, 40);
}

TEST(Multiaddr, ParsesOtherSpellingsIntoCanonicalText) {
  const struct {
    std::string text;
    std::string canonical;
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/80/", "/ip4/1.2.3.4/tcp/80"},
      {"/ip4/1.2.3.4/tcp/0080", "/ip4/1.2.3.4/tcp/80"},
      {"/ip4/1.2.3.4/tcp/1/tls/", "/ip4/1.2.3.4/tcp/1/tls"},
      {"/ip6/2001:0DB8:0000:0000:0000:0000:0000:0001/tcp/1", "/ip6/2001:db8::1/tcp/1"},
      {"/ip6/0:0:0:0:0:0:0:0/tcp/1", "/ip6/::/tcp/1"},
      {"/ip6/2001:db8:0:1:1:1:1:1", "/ip6/2001:db8:0:1:1:1:1:1"},
      {"/ip6/2001:db8:0:0:1:0:0:1", "/ip6/2001:db8::1:0:0:1"},
      {"/ip6/::ffff:1.2.3.4/tcp/1", "/ip6/::ffff:1.2.3.4/tcp/1"},
      {"/ip6/::ffff:0102:0304/tcp/1", "/ip6/::ffff:1.2.3.4/tcp/1"},
      {std::string("/ipfs/") + kQmPeer, std::string("/p2p/") + kQmPeer},
      {"/p2p/bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",
       "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
      {"/certhash/zQma93gEsosUqbkb21XRoeu4SfgaF2S93nwXFPbo1vo7Zoc",
       "/certhash/uEiCvUz5CcrVesNCactEMA44XRSbzcMqpckzE8Djh5ebn_w"},
      {"/onion/TIMAQ4YGG2IEGCI7:1234", "/onion/timaq4ygg2iegci7:1234"},
      {"/http-path/a b%2f%7e", "/http-path/a%20b%2F~"},
      {"/unix/", "/unix/"},
      {"/unix/a/p2p/x", "/unix/a/p2p/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = Multiaddr::parse(c.text);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->to_string(), c.canonical);
    EXPECT_EQ(Multiaddr::parse(c.canonical).value(), *m);
  }
}

TEST(Multiaddr, UnixPathKeepsItsSlashes) {
  auto m = Multiaddr::parse("/unix/run/a b/kb.sock").value();
  ASSERT_EQ(m.components().size(), 1u);
  const Bytes want{'/', 'r', 'u', 'n', '/', 'a', ' ', 'b', '/', 'k', 'b', '.', 's', 'o', 'c', 'k'};
  EXPECT_EQ(m.components()[0].value, want);
}

TEST(Multiaddr, RejectsMalformedText) {
  const char* cases[] = {
      "",
      "/",
      "//",
      "ip4/1.2.3.4",
      " /ip4/1.2.3.4",
      "/ip4",
      "/ip4/",
      "/ip4//tcp/1",
      "/ip4/1.2.3.4//tcp/1",
      "/ip4/1.2.3.4/tcp/1//",
      "/ip4/256.0.0.1",
      "/ip4/1.2.3",
      "/ip4/01.2.3.4",
      "/ip4/1.2.3.4 ",
      "/ip4/::1",
      "/ip6/1::2::3",
      "/ip6/fe80::1%eth0",
      "/ip6/1.2.3.4",
      "/ip6zone//ip6/fe80::1",
      "/tcp/65536",
      "/tcp/-1",
      "/tcp/+1",
      "/tcp/1a",
      "/tcp/ 1",
      "/tcp/99999999999999999999",
      "/ipcidr/256",
      "/foo/1",
      "/IP4/1.2.3.4",
      "/dns4",
      "/dns4/",
      "/sni//tls",
      "/p2p/",
      "/p2p/notbase58!",
      "/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJ",
      "/p2p/Qm",
      "/p2p/bafkreidon73zkcrwdb5iafqtijxildoonbwnpv7dyd6ef3qdgads2jc4su",
      "/p2p/xyz",
      "/certhash/",
      "/certhash/xyz",
      "/certhash/uAA",
      "/certhash/uEiCvUz5CcrVesNCactEMA44XRSbzcMqpckzE8Djh5ebn",
      "/onion/abc:80",
      "/onion/timaq4ygg2iegci7",
      "/onion/timaq4ygg2iegci7:",
      "/onion/timaq4ygg2iegci7:0",
      "/onion/timaq4ygg2iegci7:65536",
      "/onion/timaq4ygg2iegci8:80",
      "/onion3/timaq4ygg2iegci7:80",
      "/garlic64/!!!!",
      "/garlic64/AAECAw",
      "/garlic32/1",
      "/garlic32/",
      "/http-path/%zz",
      "/http-path/%4",
      "/http-path/%",
      "/unix",
      "/memory/",
      "/tls/1.2.3.4",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto m = Multiaddr::parse(text);
    ASSERT_FALSE(m) << m->to_string();
    EXPECT_TRUE(m.error().message().starts_with("invalid multiaddr")) << m.error().message();
  }
}

TEST(Multiaddr, RejectsMalformedBinary) {
  const struct {
    std::string hex;
    const char* what;
  } cases[] = {
      {"", "empty"},
      {"04", "ip4 without value"},
      {"047f0000", "ip4 short"},
      {"0401020304"
       "06",
       "tcp without value"},
      {"0401020304"
       "0600",
       "tcp short"},
      {"0401020304"
       "060050"
       "ff",
       "trailing garbage"},
      {"0401020304"
       "060050"
       "80",
       "trailing truncated varint"},
      {"80", "truncated code"},
      {"8000", "non-minimal code"},
      {"8080808080808080808001", "code longer than 9 bytes"},
      {"ff01", "unknown code 255"},
      {"00", "unknown code 0"},
      {"2c00", "unknown code 44"},
      {"35", "dns without length"},
      {"3505616263", "dns length past the end"},
      {"35"
       "ffffffffffffffff7f"
       "61",
       "dns length near 2^63"},
      {"35"
       "8100"
       "61",
       "dns non-minimal length"},
      {"3500", "dns empty"},
      {"35032f6162", "dns with a slash"},
      {"2a00", "ip6zone empty"},
      {"c10161"
       "c103"
       "00",
       "sni empty"},
      {"a50300", "p2p empty"},
      {"a503021201", "p2p multihash short"},
      {"a50303120100ff", "p2p multihash long"},
      {"a50304130200ff", "p2p sha2-512 multihash"},
      {"a50304120200ff", "p2p truncated sha2-256 multihash"},
      {"d20302aabb", "certhash not a multihash"},
      {"9003036162", "unix path cut"},
      {"900303616263", "unix path not absolute"},
      {"9003 00", "unix empty"},
      {"bc03"
       "9a18087306369043091f"
       "0000",
       "onion port 0"},
      {"bc03"
       "9a18087306369043091f",
       "onion without port"},
      {"bd03"
       "adadec04",
       "onion3 short"},
      {"be0300", "garlic64 empty"},
      {"bf0300", "garlic32 empty"},
      {"e10300", "http-path empty"},
      {"890600", "memory empty"},
      {"2b", "ipcidr without value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string h = c.hex;
    std::erase(h, ' ');
    auto m = Multiaddr::decode(hex(h));
    ASSERT_FALSE(m) << m->to_string();
    EXPECT_TRUE(m.error().message().starts_with("invalid multiaddr")) << m.error().message();
  }
}

// A peer's address list is decoded one address at a time; one bad entry spoils only itself.
TEST(Multiaddr, BadEntryInAListSpoilsOnlyItself) {
  const std::vector<Bytes> list = {hex("0401020304060fa1"), hex("ff01ff"), hex("2900"), hex("0401020304910201bbcd03")};
  std::vector<std::string> good;
  for (const auto& raw : list) {
    if (auto m = Multiaddr::decode(raw)) good.push_back(m->to_string());
  }
  EXPECT_EQ(good, (std::vector<std::string>{"/ip4/1.2.3.4/tcp/4001", "/ip4/1.2.3.4/udp/443/quic-v1"}));
}

TEST(Multiaddr, LooksUpValues) {
  auto m =
      Multiaddr::parse(std::string("/ip4/1.2.3.4/tcp/4001/p2p/") + kQmPeer + "/p2p-circuit/p2p/" + kEdPeer).value();
  EXPECT_TRUE(m.has(ma::P2P_CIRCUIT));
  EXPECT_FALSE(m.has(ma::UDP));
  EXPECT_EQ(m.value_for(ma::TCP), (Bytes{0x0f, 0xa1}));
  EXPECT_EQ(m.value_for(ma::P2P), hex(kQmPeerHex));  // the first one: the relay
  EXPECT_EQ(m.value_for(ma::UDP), std::nullopt);
  EXPECT_EQ(m.value_for(ma::P2P_CIRCUIT), Bytes{});
  EXPECT_EQ(m.components()[2].name(), "p2p");
  EXPECT_EQ(m.components()[2].value_text().value(), kQmPeer);
  EXPECT_EQ(m.components()[0].value_text().value(), "1.2.3.4");
  EXPECT_EQ(m.components()[3].value_text().value(), "");
}

TEST(Multiaddr, SplitsTrailingPeer) {
  const auto relay = Multiaddr::parse(std::string("/ip4/1.2.3.4/tcp/4001/p2p/") + kQmPeer).value();
  const auto circuit = Multiaddr::parse(relay.to_string() + "/p2p-circuit/p2p/" + kEdPeer).value();

  auto [addr, id] = relay.split_peer();
  EXPECT_EQ(addr.to_string(), "/ip4/1.2.3.4/tcp/4001");
  EXPECT_EQ(id, hex(kQmPeerHex));

  auto [caddr, cid] = circuit.split_peer();
  EXPECT_EQ(caddr.to_string(), relay.to_string() + "/p2p-circuit");
  ASSERT_TRUE(cid);
  EXPECT_EQ(base58_encode(*cid), kEdPeer);

  auto [plain, none] = addr.split_peer();
  EXPECT_EQ(plain, addr);
  EXPECT_FALSE(none);

  auto [empty, nothing] = Multiaddr().split_peer();
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(nothing);
}

TEST(Multiaddr, BuildsByAppending) {
  const auto base = Multiaddr::parse("/ip4/1.2.3.4/tcp/4001").value();
  const auto tail = Multiaddr::parse("/p2p-circuit").value();
  auto with_peer = base.with({ma::P2P, hex(kQmPeerHex)});
  EXPECT_EQ(with_peer.to_string(), std::string("/ip4/1.2.3.4/tcp/4001/p2p/") + kQmPeer);
  EXPECT_EQ(base.to_string(), "/ip4/1.2.3.4/tcp/4001");  // unchanged
  EXPECT_EQ(with_peer.concat(tail).to_string(), with_peer.to_string() + "/p2p-circuit");
  EXPECT_EQ(Multiaddr().concat(base), base);
  EXPECT_EQ(Multiaddr::decode(with_peer.concat(tail).encode()).value(), with_peer.concat(tail));
}

TEST(Multiaddr, HandBuiltBadComponentsPrintVisibly) {
  EXPECT_EQ(Multiaddr().with({ma::IP4, {1, 2, 3}}).to_string(), "/ip4/<invalid>");
  EXPECT_EQ(Multiaddr().with({ma::TLS, {1}}).to_string(), "/tls/<invalid>");
  EXPECT_EQ(Multiaddr().with({9999, {}}).to_string(), "/9999/<invalid>");
  EXPECT_EQ((MultiaddrComponent{9999, {}}.name()), "");
  EXPECT_FALSE((MultiaddrComponent{9999, {}}.value_text()));
  EXPECT_FALSE((MultiaddrComponent{ma::TCP, {1}}.value_text()));
}

}  // namespace
}  // namespace kb::p2p
