// The pairing link's QR image, read back by an independent decoder.
#include <gtest/gtest.h>

#include <cstdio>

#include "app/testing/two_apps.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/testing/prerequisite.hpp"

namespace kb::app {
namespace {

using test_support::Flows;
using util::Json;

TEST_F(Flows, QrImageDecodesBackToThePairingLink) {
  const std::string target = "/api/pairing/qr.png?t=" + home.app->token();
  home_post("/api/host/start");
  const auto off = home_post(target, "", 400);
  EXPECT_EQ(off["code"], "err.pairoff");
  EXPECT_EQ(off["error"], "pairing mode is off");

  const std::string uri = home_post("/api/pairing/start")["pairUri"];
  ASSERT_FALSE(uri.empty());
  const auto a = home.api(target);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("Content-Type"), "image/png");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  ASSERT_GT(a.body.size(), 24u);
  ASSERT_EQ(a.body.substr(1, 3), "PNG");
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(a.body[at + i]);
    return v;
  };
  EXPECT_EQ(be32(16), 360u);
  EXPECT_EQ(be32(20), 360u);

  const std::string zbarimg = util::testing::find_on_path("zbarimg");
  if (zbarimg.empty()) KB_SKIP_OR_FAIL("zbarimg is missing from PATH (scripts/setup installs it)");
  const auto png = dir.path() / "qr.png";
  ASSERT_TRUE(util::write_file(png, a.body));
  const std::string cmd = zbarimg + " --raw -q '" + png.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string decoded;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) decoded.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
  EXPECT_EQ(decoded, uri);
}

}  // namespace
}  // namespace kb::app
