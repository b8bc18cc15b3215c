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

}  // namespace
}  // namespace kb
