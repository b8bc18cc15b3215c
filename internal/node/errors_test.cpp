#include "internal/node/errors.hpp"

#include <gtest/gtest.h>

#include "internal/util/format.hpp"

namespace kb::node {
namespace {

TEST(NodeErrors, FixedTextsAndIdentity) {
  const struct {
    const Error& err;
    std::string_view text;
  } rows[] = {
      {ErrConnectFailed, "connect failed"},
      {ErrSelf, "cannot send to myself"},
      {ErrEmptyMessage, "empty message"},
      {ErrOldPairHost, "host does not support pairing (0.2 host)"},
      {ErrIdentityMismatch, "host identity mismatch"},
      {ErrNoReply, "no reply from host"},
      {ErrNotRunning, "host not running"},
      {ErrRelayLimited, "relay_limited"},
      {ErrOldShareHost, "host does not support shares (old version)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.err.message(), row.text);
    const Error wrapped = util::errorf("%w: dial /ip4/1.2.3.4/tcp/4001: refused", row.err);
    EXPECT_TRUE(wrapped.is(row.err)) << row.text;
    EXPECT_FALSE(Error(std::string(row.text)).is(row.err)) << row.text << ": the text alone is no identity";
    for (const auto& other : rows) {
      if (&other.err == &row.err) continue;
      EXPECT_FALSE(wrapped.is(other.err)) << row.text << " is not " << other.text;
    }
  }
}

TEST(NodeErrors, IdentityMismatchIsTheSecureChannelsMismatch) {
  EXPECT_TRUE(Error::wrap("dial", p2p::ErrPeerIdMismatch).is(ErrIdentityMismatch));
  EXPECT_TRUE(Error::wrap("pair", ErrIdentityMismatch).is(p2p::ErrPeerIdMismatch));
}

TEST(NodeErrors, ShareErrorText) {
  EXPECT_EQ((ShareError{"busy", ""}).text(), "busy");
  EXPECT_EQ((ShareError{"not_found", "no such file"}).text(), "not_found: no such file");
  EXPECT_EQ((ShareError{"not_found", "no such file"}).to_error().message(), "not_found: no such file");
}

TEST(NodeErrors, RefusalsFoundThroughWrapping) {
  const Error share = util::errorf("download: %w", ShareError{"read_only", "share is read-only"}.to_error());
  ASSERT_TRUE(as_share_error(share));
  EXPECT_EQ(as_share_error(share)->code, "read_only");
  EXPECT_EQ(as_share_error(share)->msg, "share is read-only");
  EXPECT_TRUE(share.is(ErrShareErrorKind));
  EXPECT_FALSE(as_reply_error(share));

  const Error reply = util::errorf("send: %w", ReplyError{"FILE_ERR: too large", "toolarge"}.to_error());
  ASSERT_TRUE(as_reply_error(reply));
  EXPECT_EQ(as_reply_error(reply)->raw, "FILE_ERR: too large");
  EXPECT_EQ(as_reply_error(reply)->kind, "toolarge");
  EXPECT_EQ(reply.cause()->message(), "FILE_ERR: too large") << "a reply error reads as its line";
  EXPECT_TRUE(reply.is(ErrReplyErrorKind));
  EXPECT_FALSE(as_share_error(reply));

  EXPECT_FALSE(as_reply_error(Error("FILE_ERR: too large"))) << "the text alone is no refusal";
}

}  // namespace
}  // namespace kb::node
