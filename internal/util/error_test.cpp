#include "internal/util/error.hpp"

#include <gtest/gtest.h>

namespace kb {
namespace {

const Error ErrConnect = Error::sentinel("connect failed");

TEST(Error, SentinelFoundThroughCauseChain) {
  Error inner = Error::wrap("connect failed: dial", ErrConnect);
  Error outer = Error::wrap("send: " + inner.message(), inner);
  EXPECT_TRUE(outer.is(ErrConnect));
  EXPECT_TRUE(inner.is(ErrConnect));
  EXPECT_FALSE(Error("connect failed").is(ErrConnect)) << "same text is not the same identity";
  EXPECT_EQ(outer.message(), "send: connect failed: dial");
}

TEST(Error, CodeFoundThroughCauseChain) {
  auto ec = std::make_error_code(std::errc::connection_refused);
  Error e = Error::wrap("dial", Error::from_code("connect", ec));
  EXPECT_EQ(e.code(), ec);
  EXPECT_TRUE(e.is(ec));
  EXPECT_FALSE(Error("x").code());
}

TEST(Error, WrapCarriesIdentityAndCode) {
  auto ec = std::make_error_code(std::errc::connection_reset);
  Error e = Error::wrap("read: connection reset", ErrConnect, ec);
  EXPECT_TRUE(e.is(ErrConnect));
  EXPECT_EQ(e.code(), ec);
}

struct Refusal {
  std::string code;
};

// A text from outside is cut to its limit; the error it came in keeps its identity and
// code, and a short one comes back as it was.
TEST(Error, OutsideErrorsAreCutAndKeepWhatTheyCarry) {
  const std::string long_text = "bad answer: " + std::string(1 << 20, 'x');
  const Error cut = util::outside_error(Error::wrap(long_text, ErrConnect, std::make_error_code(std::errc::timed_out)));
  EXPECT_EQ(cut.message(), util::outside_text(long_text));
  EXPECT_EQ(cut.message().size(), util::kOutsideTextLimit);
  EXPECT_TRUE(cut.message().starts_with("bad answer: xxx"));
  EXPECT_TRUE(cut.message().ends_with("\u2026"));
  EXPECT_TRUE(cut.is(ErrConnect));
  EXPECT_EQ(cut.code(), std::errc::timed_out);

  const Error short_one = util::outside_error(ErrConnect);
  EXPECT_EQ(short_one.message(), "connect failed");
  EXPECT_TRUE(short_one.is(ErrConnect));
  EXPECT_EQ(short_one.cause(), nullptr);
  EXPECT_EQ(util::outside_text(std::string(util::kOutsideTextLimit, 'y')), std::string(util::kOutsideTextLimit, 'y'));
}

TEST(Error, DetailFoundThroughCauseChain) {
  Error refusal = Error("busy").with_detail(Refusal{"busy"});
  Error outer = Error::wrap("upload: busy", Error::wrap("share: busy", refusal));
  ASSERT_NE(outer.find_detail<Refusal>(), nullptr);
  EXPECT_EQ(outer.find_detail<Refusal>()->code, "busy");
  EXPECT_EQ(outer.find_detail<std::string>(), nullptr) << "another type is not found";
  EXPECT_EQ(Error("busy").find_detail<Refusal>(), nullptr);
  Error copy = outer;
  EXPECT_EQ(copy.find_detail<Refusal>(), outer.find_detail<Refusal>()) << "copies share the value";
}

}  // namespace
}  // namespace kb
