#include "internal/node/wire/reply.hpp"

#include <gtest/gtest.h>

#include "internal/p2p/multistream/multistream.hpp"
#include "internal/util/async/asio.hpp"
#include "internal/util/text/format.hpp"

namespace kb::node {
namespace {

TEST(ClassifyReply, Kinds) {
  const struct {
    std::string_view line;
    std::string_view kind;  // empty: no refusal
  } rows[] = {
      {"PAIR_ERR wrong code", "wrongcode"},
      {"pair_err Wrong Code", "wrongcode"},
      {"PAIR_ERR code cancelled after too many wrong code attempts", "codecancelled"},
      {"PAIR_ERR code expired", "codeexpired"},
      {"PAIR_ERR pairing mode is off", "pairoff"},
      {"PAIR_ERR too many paired devices", "toomany"},
      {"FILE_ERR: file too large", "toolarge"},
      {"FILE_ERR: not enough free space", "nospace"},
      {"file_err: Busy", "busy"},
      {"FERNHOLD_ERR: busy, try later", "busy"},
      {"FERNHOLD_ERR: not paired", "notpaired"},
      {"FERNHOLD_ERR: rate limited", "ratelimited"},
      {"FERNHOLD_ERR: something else", "hostrefused"},
      {"FILE_ERR: forbidden", "hostrefused"},
      {"FERNHOLD_OK: received 'busy'", ""},
      {"FILE_ERR busy", ""},
      {"FILE_OK: saved a.txt (3 bytes)", ""},
      {"", ""},
      {" PAIR_ERR wrong code", ""},
  };
  for (const auto& row : rows) {
    const auto got = classify_reply(row.line);
    if (row.kind.empty()) {
      EXPECT_FALSE(got) << row.line;
      continue;
    }
    ASSERT_TRUE(got) << row.line;
    EXPECT_EQ(got->kind, row.kind) << row.line;
    EXPECT_EQ(got->raw, row.line);
  }
}

TEST(IsProtocolUnsupported, PhrasesAndIdentity) {
  EXPECT_TRUE(is_protocol_unsupported(Error::wrap("open stream", p2p::ErrProtocolsNotSupported)));
  EXPECT_TRUE(is_protocol_unsupported(Error("failed to negotiate protocol: /fernhold/share/0.4.0")));
  EXPECT_TRUE(is_protocol_unsupported(Error("Protocol Not Supported")));
  EXPECT_TRUE(is_protocol_unsupported(Error("protocols not supported: [/fernhold/pair/0.3.0]")));
  EXPECT_FALSE(is_protocol_unsupported(Error("connection refused")));
  EXPECT_FALSE(is_protocol_unsupported(p2p::ErrReset));
}

TEST(LooksStale, Table) {
  const Error cancelled = Error::from_code("read", boost::system::error_code(asio::error::operation_aborted));
  const struct {
    Error err;
    bool stale;
    std::string_view what;
  } rows[] = {
      {Error::wrap("read reply: stream reset", p2p::ErrReset), true, "stream reset"},
      {p2p::ErrClosed, true, "closed stream"},
      {p2p::ErrEof, true, "end of stream"},
      {Error("something odd"), true, "unknown failure"},
      {util::errorf("send: %w", ReplyError{"FERNHOLD_ERR: busy", "busy"}.to_error()), false, "wrapped ReplyError"},
      {util::errorf("ls: %w", ShareError{"not_found", ""}.to_error()), false, "wrapped ShareError"},
      {util::errorf("%w: %v", ErrConnectFailed, Error("no addresses")), false, "connect failed with cause"},
      {util::errorf("open: %w", ErrSelf), false, "self"},
      {ErrEmptyMessage, false, "empty message"},
      {ErrIdentityMismatch, false, "identity mismatch"},
      {ErrOldPairHost, false, "old pair host"},
      {ErrOldShareHost, false, "old share host"},
      {util::errorf("upload: %w", ErrRelayLimited), false, "relay limited"},
      {ErrNoReply, false, "no reply"},
      {cancelled, false, "cancelled"},
      {Error::wrap("send", cancelled), false, "cancelled, wrapped"},
      {Error::wrap("open", p2p::ErrTimeout), false, "deadline passed"},
  };
  for (const auto& row : rows) EXPECT_EQ(looks_stale(row.err), row.stale) << row.what;
}

}  // namespace
}  // namespace kb::node
