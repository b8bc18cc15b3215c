// The tunnel connection's reader and the device addresses a tunnel may reach.
#include <gtest/gtest.h>

#include "internal/node/testing/script_stream.hpp"
#include "internal/node/testing/test_support.hpp"
#include "internal/node/tunnel/tunnel.hpp"
#include "internal/node/wire/frame.hpp"

namespace kb::node {
namespace {

// The remote reads through the reader that read the answer: a banner that came in the
// same read as the answer frame is the first thing the connection gives.
TEST(TunnelConnReader, KeepsBytesBehindTheAnswer) {
  const std::string script = std::string("\x0b") + R"({"ok":true})" + "220 ready";
  auto s = std::make_shared<testing::ScriptStream>(
      p2p::BytesView(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()), script.size());
  asio::io_context io;
  std::string got;
  asio::co_spawn(
      asio::make_strand(io),
      [&]() -> Task<void> {
        auto r = std::make_unique<BufReader>(*s, BufReader::kDefaultSize);
        auto frame = co_await read_frame(*r);
        EXPECT_TRUE(frame);
        TunnelConn c(s, std::move(r));
        got = co_await testing::read_to_end(c);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(s->consumed(), script.size());  // all of it in one read
  EXPECT_EQ(got, "220 ready");
}

TEST(DeviceAddress, AllowedAddressesAndForms) {
  const struct {
    const char* ip;
    bool allowed;
  } rows[] = {
      {"10.0.0.1", true},       {"172.16.0.1", true},   {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.168.1.40", true},   {"169.254.3.4", true},  {"8.8.8.8", false},       {"127.0.0.1", false},
      {"0.0.0.0", false},       {"224.0.0.251", false}, {"fd00::1", true},        {"fe80::1", true},
      {"::1", false},           {"::", false},          {"2001:db8::1", false},   {"ff02::fb", false},
      {"printer.local", false},
  };
  for (const auto& r : rows) EXPECT_EQ(device_ip_allowed(r.ip), r.allowed) << r.ip;
  EXPECT_EQ(device_address("192.168.1.40", 80), "192.168.1.40:80");
  EXPECT_EQ(device_address("fe80::1", 554), "[fe80::1]:554");
}

}  // namespace
}  // namespace kb::node
