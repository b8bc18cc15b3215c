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
