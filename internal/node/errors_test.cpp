#include "internal/node/errors.hpp"

#include <gtest/gtest.h>

#include "internal/util/text/format.hpp"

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

// A peer's refusal may be as long as its frame or line allows; the error made of it
// reaches answers and the event log, so its texts are cut short there, and what the
// refusal means (its code, its kind) stays.
TEST(NodeErrors, LongRefusalsFromPeersAreCutShort) {
  const std::string long_text(60000, 'm');
  const std::string cut = util::outside_text(long_text);
  const struct {
    const char* name;
    Error err;
    std::string code_or_kind;
    std::string text;
  } rows[] = {
      {"a share refusal's message", ShareError{"io_error", long_text}.to_error(), "io_error",
       util::outside_text("io_error: " + long_text)},
      {"a share refusal's code", ShareError{long_text, ""}.to_error(), cut, cut},
      {"a reply line", ReplyError{"FERNHOLD_ERR: busy " + long_text, "busy"}.to_error(), "busy",
       util::outside_text("FERNHOLD_ERR: busy " + long_text)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.err.message(), row.text);
    EXPECT_LE(row.err.message().size(), util::kOutsideTextLimit);
    if (const auto s = as_share_error(row.err)) {
      EXPECT_EQ(s->code, row.code_or_kind);
      EXPECT_LE(s->msg.size(), util::kOutsideTextLimit);
      EXPECT_TRUE(row.err.is(ErrShareErrorKind));
    } else {
      const auto r = as_reply_error(row.err);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->kind, row.code_or_kind);
      EXPECT_EQ(r->raw, row.text);
      EXPECT_TRUE(row.err.is(ErrReplyErrorKind));
    }
  }
}

}  // namespace
}  // namespace kb::node
