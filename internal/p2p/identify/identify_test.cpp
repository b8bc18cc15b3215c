#include "internal/p2p/identify/identify.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/p2p/testing/memory_pipe.hpp"
#include "internal/p2p/testing/values.hpp"

namespace kb::p2p {
namespace {

// Runs the task until it finishes or waits for something that will never come: the
// pipe is in memory, so nothing arrives once no handler is ready.
template <class T>
T run(asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> Task<void> { out = co_await std::move(task); }, asio::detached);
  io.poll();
  io.restart();
  if (!out) throw std::runtime_error("the exchange is stuck");
  return std::move(*out);
}

using testing::ma;

PublicKey test_key() {
  auto k = PrivateKey::from_seed(Bytes(32, 7));
  EXPECT_TRUE(k);
  return k->public_key();
}

std::string text_of(BytesView b) { return {b.begin(), b.end()}; }

// A protobuf length-delimited field.
void field(Bytes& out, int number, BytesView value) {
  out.push_back(static_cast<uint8_t>(number << 3 | 2));
  varint_append(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}
void field(Bytes& out, int number, std::string_view value) {
  field(out, number, BytesView(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

TEST(Identify, RoundTrip) {
  IdentifyInfo full;
  full.protocol_version = "ipfs/0.1.0";
  full.agent_version = "kitebarrow/0.4.8-test";
  full.public_key = test_key();
  full.listen_addrs = {
      ma("/ip4/127.0.0.1/tcp/4001"),
      ma("/ip6/fe80::1/ip6zone/eth0/udp/4001/quic-v1"),  // zone
      ma("/dns4/example.org/tcp/443/tls/sni/example.org/ws"),
      ma("/ip4/1.2.3.4/udp/4001/quic-v1/webtransport/certhash/uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g"),
      ma("/ip4/5.6.7.8/tcp/4001/p2p/" + PeerId::from_public_key(test_key()).to_base58() + "/p2p-circuit"),
  };
  full.observed_addr = ma("/ip6/2001:db8::7/tcp/55001");
  full.protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0", "/fernhold/msg/0.2.0"};

  IdentifyInfo bare;
  bare.protocol_version.clear();

  IdentifyInfo addrs_only = bare;
  addrs_only.listen_addrs = {ma("/ip4/10.0.0.1/tcp/1")};

  for (const auto& [name, info] : {std::pair{"full", full}, {"bare", bare}, {"addrs only", addrs_only}}) {
    auto back = decode_identify(encode_identify(info));
    ASSERT_TRUE(back) << name << ": " << back.error().message();
    EXPECT_EQ(*back, info) << name;
  }
}

TEST(Identify, FieldNumbersOnTheWire) {
  IdentifyInfo info;
  info.protocol_version = "pv";
  info.agent_version = "av";
  info.public_key = test_key();
  info.listen_addrs = {ma("/ip4/1.2.3.4/tcp/80")};
  info.observed_addr = ma("/ip4/5.6.7.8/tcp/81");
  info.protocols = {"/p"};

  Bytes want;  // fields in number order, as protobuf writes them
  field(want, 1, info.public_key->marshal());
  field(want, 2, Bytes{0x04, 1, 2, 3, 4, 0x06, 0x00, 0x50});
  field(want, 3, "/p");
  field(want, 4, Bytes{0x04, 5, 6, 7, 8, 0x06, 0x00, 0x51});
  field(want, 5, "pv");
  field(want, 6, "av");
  EXPECT_EQ(encode_identify(info), want);
  auto back = decode_identify(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, info);
}

TEST(Identify, AbsentFieldsDecodeEmpty) {
  // A push that only carries new addresses: nothing else may look present.
  Bytes body;
  field(body, 2, ma("/ip4/9.9.9.9/tcp/9").encode());
  auto info = decode_identify(body);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->protocol_version, "");
  EXPECT_EQ(info->agent_version, "");
  EXPECT_FALSE(info->public_key);
  EXPECT_FALSE(info->observed_addr);
  EXPECT_TRUE(info->protocols.empty());
  EXPECT_EQ(info->listen_addrs, std::vector{ma("/ip4/9.9.9.9/tcp/9")});
}

TEST(Identify, UndecodableAddressesAreSkipped) {
  Bytes body;
  field(body, 2, ma("/ip4/1.1.1.1/tcp/1").encode());
  field(body, 2, Bytes{0xff, 0xff, 0x03, 0x01});  // a protocol code we do not know
  field(body, 2, Bytes{0x04, 1, 2});              // ip4 cut short
  field(body, 2, ma("/ip6/::1/udp/2/quic-v1").encode());
  field(body, 4, Bytes{0x06});     // tcp without its port
  field(body, 8, Bytes{1, 2, 3});  // signed peer record: ignored
  auto info = decode_identify(body);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->listen_addrs, (std::vector{ma("/ip4/1.1.1.1/tcp/1"), ma("/ip6/::1/udp/2/quic-v1")}));
  EXPECT_FALSE(info->observed_addr);
}

TEST(Identify, MalformedMessagesAreErrors) {
  Bytes bad_key;
  field(bad_key, 1, Bytes{0x08, 0x01, 0x12, 0x03, 1, 2, 3});  // Ed25519 key of 3 bytes
  Bytes garbage_key;
  field(garbage_key, 1, Bytes{0xff, 0xff, 0xff});
  Bytes truncated;
  field(truncated, 6, "agent");
  truncated.pop_back();
  Bytes bad_tag = {0x07};  // field 0, wire type 7

  for (const auto& [name, body] :
       {std::pair{"bad key", bad_key}, {"garbage key", garbage_key}, {"truncated", truncated}, {"bad tag", bad_tag}}) {
    EXPECT_FALSE(decode_identify(body)) << name;
  }
}

class IdentifyStream : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<Stream> a, b;
  void SetUp() override { std::tie(a, b) = memory_pipe(io.get_executor()); }

  // What recv_identify makes of these bytes followed by the end of the stream.
  Result<IdentifyInfo> recv_raw(Bytes raw) {
    return run(io, [](Stream& w, Stream& r, Bytes raw) -> Task<Result<IdentifyInfo>> {
      EXPECT_TRUE(co_await w.write(raw));
      co_await w.close_write();
      co_return co_await recv_identify(r);
    }(*a, *b, std::move(raw)));
  }
};

TEST_F(IdentifyStream, SendThenReceive) {
  IdentifyInfo info;
  info.agent_version = "kitebarrow/test";
  info.public_key = test_key();
  info.listen_addrs = {ma("/ip4/127.0.0.1/tcp/4001")};
  info.protocols = {"/ipfs/ping/1.0.0"};
  auto got = run(io, [](Stream& w, Stream& r, const IdentifyInfo& info) -> Task<Result<IdentifyInfo>> {
    EXPECT_TRUE(co_await send_identify(w, info));
    auto got = co_await recv_identify(r);
    uint8_t byte = 0;
    auto after = co_await r.read_some(std::span(&byte, 1));
    EXPECT_TRUE(!after && after.error().is(ErrEof)) << "the sender closes its side after the message";
    co_return got;
  }(*a, *b, info));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, info);
}

TEST_F(IdentifyStream, ReadsNoFurtherThanTheMessage) {
  IdentifyInfo info;
  info.agent_version = "x";
  Bytes raw = varint_encode(encode_identify(info).size());
  auto body = encode_identify(info);
  raw.insert(raw.end(), body.begin(), body.end());
  raw.insert(raw.end(), {'X', 'Y', 'Z'});
  auto [got, rest] = run(io, [](Stream& w, Stream& r, Bytes raw) -> Task<std::pair<Result<IdentifyInfo>, std::string>> {
    EXPECT_TRUE(co_await w.write(raw));
    co_await w.close_write();
    auto got = co_await recv_identify(r);
    Bytes rest(3);
    EXPECT_TRUE(co_await read_exact(r, rest));
    co_return std::pair{got, text_of(rest)};
  }(*a, *b, std::move(raw)));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->agent_version, "x");
  EXPECT_EQ(rest, "XYZ");
}

TEST_F(IdentifyStream, SizeCap) {
  // An agent text that makes the body exactly kIdentifyMaxSize: tag, 2-byte length, text.
  IdentifyInfo largest;
  largest.protocol_version.clear();
  largest.agent_version = std::string(kIdentifyMaxSize - 3, 'a');
  ASSERT_EQ(encode_identify(largest).size(), kIdentifyMaxSize);
  IdentifyInfo too_large = largest;
  too_large.agent_version += 'a';

  auto ok = run(io, [](Stream& w, Stream& r, const IdentifyInfo& info) -> Task<Result<IdentifyInfo>> {
    EXPECT_TRUE(co_await send_identify(w, info));
    co_return co_await recv_identify(r);
  }(*a, *b, largest));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->agent_version.size(), kIdentifyMaxSize - 3);

  SetUp();
  auto sent = run(io, [](Stream& w, const IdentifyInfo& info) -> Task<Result<void>> {
    co_return co_await send_identify(w, info);
  }(*a, too_large));
  EXPECT_FALSE(sent);

  // A peer announcing more than the cap is refused, whatever follows.
  SetUp();
  Bytes raw = varint_encode(kIdentifyMaxSize + 1);
  raw.resize(raw.size() + kIdentifyMaxSize + 1, 0);
  auto refused = recv_raw(raw);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("too large"), std::string::npos) << refused.error().message();
}

TEST_F(IdentifyStream, BrokenFrames) {
  struct Case {
    const char* name;
    Bytes raw;
  };
  Bytes short_body = varint_encode(10);
  short_body.insert(short_body.end(), {0x32, 0x01});
  const Case cases[] = {
      {"nothing", {}},
      {"body cut short", short_body},
      {"prefix cut short", {0x80}},
      {"prefix not minimal", {0x80, 0x00}},
      {"prefix too long", Bytes(10, 0xff)},
  };
  for (const auto& c : cases) {
    SetUp();
    EXPECT_FALSE(recv_raw(c.raw)) << c.name;
  }
  SetUp();
  auto empty = recv_raw({0x00});
  ASSERT_TRUE(empty) << "an empty message is a valid message";
  EXPECT_EQ(empty->protocol_version, "");
}

}  // namespace
}  // namespace kb::p2p
