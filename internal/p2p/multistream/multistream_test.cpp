#include "internal/p2p/multistream/multistream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/p2p/testing/memory_pipe.hpp"

namespace kb::p2p {
namespace {

using ::testing::HasSubstr;
using Protocols = std::vector<std::string>;

// One message with a one-byte length, built by hand so the tests do not lean on the codec.
Bytes line(std::string_view text) {
  EXPECT_LT(text.size() + 1, 128u);
  Bytes b{uint8_t(text.size() + 1)};
  b.insert(b.end(), text.begin(), text.end());
  b.push_back('\n');
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

const Bytes kHeader = line("/multistream/1.0.0");

// A multiplexed-stream face for a pipe end; deadlines are not needed here.
class PipeMuxed final : public MuxedStream {
 public:
  explicit PipeMuxed(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override { return s_->read_some(buf); }
  Task<Result<void>> write(BytesView data) override { return s_->write(data); }
  Task<Result<void>> close_write() override { return s_->close_write(); }
  Task<void> close() override { return s_->close(); }
  void reset() override { s_->reset(); }
  void set_read_deadline(Clock::time_point) override {}
  void set_write_deadline(Clock::time_point) override {}

 private:
  std::shared_ptr<Stream> s_;
};

class Multistream : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<Stream> client, server;

  void SetUp() override { std::tie(client, server) = memory_pipe(io.get_executor()); }
  void pipe_with_capacity(size_t cap) { std::tie(client, server) = memory_pipe(io.get_executor(), cap); }

  void spawn(Task<void> t) {
    asio::co_spawn(io, std::move(t), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  void run() {
    io.run();
    io.restart();
  }

  // Each gives up (closes its end) when the negotiation fails, so the peer sees the end.
  static Task<void> select(Stream& s, Protocols protos, std::optional<Result<std::string>>& out) {
    out = co_await ms_select(s, protos);
    if (!*out) co_await s.close();
  }
  static Task<void> handle(Stream& s, Protocols supported, std::optional<Result<std::string>>& out) {
    out = co_await ms_handle(s, supported);
    if (!*out) co_await s.close();
  }
  static Task<void> send(Stream& s, Bytes data, bool then_close) {
    EXPECT_TRUE(co_await s.write(data));
    if (then_close) co_await s.close_write();
  }
  // Everything until the peer half-closes (or the stream fails).
  static Task<void> drain(Stream& s, Bytes& into) {
    uint8_t buf[256];
    for (;;) {
      auto n = co_await s.read_some(buf);
      if (!n) co_return;
      into.insert(into.end(), buf, buf + *n);
    }
  }
  static Task<void> read_n(Stream& s, size_t n, Bytes& into) {
    into.resize(n);
    EXPECT_TRUE(co_await read_exact(s, into));
  }
};

TEST_F(Multistream, SelectAgainstHandle) {
  struct Case {
    const char* name;
    Protocols proposed, supported;
    std::optional<std::string> agreed;  // none: the initiator runs out of proposals
  };
  const Case cases[] = {
      {"first proposal accepted", {"/noise"}, {"/noise"}, "/noise"},
      {"na, then the next one", {"/tls/1.0.0", "/noise"}, {"/noise"}, "/noise"},
      {"initiator's order wins", {"/yamux/1.0.0", "/mplex/6.7.0"}, {"/mplex/6.7.0", "/yamux/1.0.0"}, "/yamux/1.0.0"},
      {"nothing in common", {"/a/1", "/b/1"}, {"/c/1"}, std::nullopt},
      {"responder supports nothing", {"/a/1"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::optional<Result<std::string>> sel, hnd;
    spawn(handle(*server, c.supported, hnd));
    spawn([](Stream& s, Protocols p, auto& out) -> Task<void> {
      out = co_await ms_select(s, p);
      co_await s.close();  // a refused initiator gives up; the responder then sees the end
    }(*client, c.proposed, sel));
    run();
    ASSERT_TRUE(sel && hnd);
    if (c.agreed) {
      ASSERT_TRUE(*sel) << sel->error().message();
      ASSERT_TRUE(*hnd) << hnd->error().message();
      EXPECT_EQ(**sel, *c.agreed);
      EXPECT_EQ(**hnd, *c.agreed);
    } else {
      ASSERT_FALSE(*sel);
      EXPECT_TRUE(sel->error().is(ErrProtocolsNotSupported));
      EXPECT_THAT(sel->error().message(), HasSubstr("protocols not supported"));
      ASSERT_FALSE(*hnd);
      EXPECT_TRUE(hnd->error().is(ErrEof)) << hnd->error().message();
    }
  }
}

TEST_F(Multistream, SelectRefusesBadProposalsWithoutTalking) {
  struct Case {
    const char* name;
    Protocols proposed;
    bool not_supported;
  };
  const Case cases[] = {
      {"empty list", {}, true},
      {"empty id", {""}, false},
      {"newline inside", {"/a\n/b"}, false},
      {"longer than a message may be", {std::string(1024, 'x')}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::optional<Result<std::string>> sel;
    Bytes wire;
    spawn([](Stream& s, Protocols p, auto& out) -> Task<void> {
      out = co_await ms_select(s, p);
      co_await s.close_write();
    }(*client, c.proposed, sel));
    spawn(drain(*server, wire));
    run();
    ASSERT_TRUE(sel && !*sel);
    EXPECT_EQ(sel->error().is(ErrProtocolsNotSupported), c.not_supported);
    EXPECT_TRUE(wire.empty());
  }
}

TEST_F(Multistream, SelectSendsHeaderWithFirstProposalAndLeavesTrailingBytes) {
  // The responder answers everything in one write and starts its protocol right away.
  std::optional<Result<std::string>> sel;
  Bytes proposals, after;
  spawn(send(*server, cat({kHeader, line("na"), line("/noise"), text_bytes("NOISE")}), false));
  spawn([](Stream& s, auto& sel, auto& after) -> Task<void> {
    const Protocols protos{"/tls/1.0.0", "/noise"};
    sel = co_await ms_select(s, protos);
    after.resize(5);
    EXPECT_TRUE(co_await read_exact(s, after));
    co_await s.close_write();
  }(*client, sel, after));
  spawn(drain(*server, proposals));
  run();
  ASSERT_TRUE(sel && *sel) << sel->error().message();
  EXPECT_EQ(**sel, "/noise");
  EXPECT_EQ(after, text_bytes("NOISE"));
  EXPECT_EQ(proposals, cat({kHeader, line("/tls/1.0.0"), line("/noise")}));
}

TEST_F(Multistream, HandleTakesSeveralMessagesInOneWriteAndLeavesTrailingBytes) {
  // An optimistic initiator: header, a refused proposal, a good one and its data at once.
  std::optional<Result<std::string>> hnd;
  Bytes answers, after;
  spawn(send(*client, cat({kHeader, line("/unknown/1"), line("/yamux/1.0.0"), text_bytes("DATA")}), false));
  spawn([](Stream& s, auto& hnd, auto& after) -> Task<void> {
    const Protocols protos{"/yamux/1.0.0"};
    hnd = co_await ms_handle(s, protos);
    after.resize(4);
    EXPECT_TRUE(co_await read_exact(s, after));
    co_await s.close_write();
  }(*server, hnd, after));
  spawn(drain(*client, answers));
  run();
  ASSERT_TRUE(hnd && *hnd) << hnd->error().message();
  EXPECT_EQ(**hnd, "/yamux/1.0.0");
  EXPECT_EQ(after, text_bytes("DATA"));
  EXPECT_EQ(answers, cat({kHeader, line("na"), line("/yamux/1.0.0")}));
}

TEST_F(Multistream, HandleListsItsProtocols) {
  struct Case {
    const char* name;
    Protocols supported;
    Bytes list;
  };
  const Case cases[] = {
      {"two protocols", {"/a/1", "/bb/2"}, cat({Bytes{14}, line("/a/1"), line("/bb/2"), Bytes{'\n'}})},
      {"none", {}, Bytes{1, '\n'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::optional<Result<std::string>> hnd;
    Bytes answers;
    // "ls" (0x036c730a), then a proposal from the list; the stream stays open meanwhile.
    Bytes request = cat({kHeader, Bytes{0x03, 0x6c, 0x73, 0x0a}});
    if (!c.supported.empty()) request = cat({request, line(c.supported[1])});
    spawn(send(*client, request, c.supported.empty()));
    spawn([](Stream& s, Protocols p, auto& hnd) -> Task<void> {
      hnd = co_await ms_handle(s, p);
      co_await s.close_write();
    }(*server, c.supported, hnd));
    spawn(drain(*client, answers));
    run();
    ASSERT_TRUE(hnd);
    Bytes want = cat({kHeader, c.list});
    if (!c.supported.empty()) {
      ASSERT_TRUE(*hnd) << hnd->error().message();
      EXPECT_EQ(**hnd, c.supported[1]);
      want = cat({want, line(c.supported[1])});
    }
    EXPECT_EQ(answers, want);
  }
}

// What a malformed or vanishing peer sends, and how the negotiation must fail.
struct BadInput {
  const char* name;
  Bytes wire;          // after which the peer half-closes
  const char* phrase;  // in the error text; empty when only the identity is checked
  const Error* is = nullptr;
};

std::vector<BadInput> bad_messages() {
  Bytes too_long = {0x81, 0x08};  // 1025: refused before any of the body is read
  too_long.resize(2 + 1025, 'x');
  return {
      {"too long", too_long, "message too long"},
      {"missing newline", {0x03, 'a', 'b', 'c'}, "does not end with a newline"},
      {"non-minimal varint", {0x84, 0x00, 'a', 'b', 'c', '\n'}, "not minimally encoded"},
      {"varint over 9 bytes", Bytes(10, 0xff), "longer than 9 bytes"},
      {"empty message", {0x00}, "empty message"},
      {"end in the middle of a message", {0x0a, '/', 'a'}, "", &ErrEof},
      {"end in the middle of a varint", {0x81}, "", &ErrEof},
      {"end before anything", {}, "", &ErrEof},
  };
}

void expect_failure(const std::optional<Result<std::string>>& r, const BadInput& c) {
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  if (*c.phrase) {
    EXPECT_THAT(r->error().message(), HasSubstr(c.phrase));
    EXPECT_FALSE(r->error().is(ErrEof)) << "failed on the input itself, not by waiting for more";
  }
  if (c.is) {
    EXPECT_TRUE(r->error().is(*c.is)) << r->error().message();
  }
}

TEST_F(Multistream, HandleRejectsMalformedMessages) {
  auto cases = bad_messages();
  cases.push_back({"wrong header", line("/multistream/2.0.0"), "expected the multistream header"});
  for (const auto& c : cases) {
    for (bool as_header : {true, false}) {
      if (!as_header && std::string_view(c.name) == "wrong header") continue;
      SCOPED_TRACE(std::string(c.name) + (as_header ? " (in place of the header)" : " (as a proposal)"));
      SetUp();
      std::optional<Result<std::string>> hnd;
      Bytes ignored;
      spawn(send(*client, as_header ? c.wire : cat({kHeader, c.wire}), true));
      spawn(handle(*server, {"/a/1"}, hnd));
      spawn(drain(*client, ignored));
      run();
      expect_failure(hnd, c);
    }
  }
}

TEST_F(Multistream, SelectRejectsMalformedAnswers) {
  auto cases = bad_messages();
  cases.push_back({"answer is neither echo nor na", cat({kHeader, line("/b/1")}), "unexpected answer"});
  cases.push_back({"wrong header", line("/a/1"), "expected the multistream header"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::optional<Result<std::string>> sel;
    Bytes ignored;
    bool whole = std::string_view(c.name).starts_with("answer") || std::string_view(c.name) == "wrong header";
    spawn(send(*server, whole ? c.wire : cat({kHeader, c.wire}), true));
    spawn(select(*client, {"/a/1"}, sel));
    spawn(drain(*server, ignored));
    run();
    expect_failure(sel, c);
  }
}

TEST_F(Multistream, LongestMessageIsAccepted) {
  const std::string longest = "/" + std::string(1022, 'p');  // 1023 bytes + newline = 1024
  std::optional<Result<std::string>> sel, hnd;
  spawn(handle(*server, {longest}, hnd));
  spawn(select(*client, {longest}, sel));
  run();
  ASSERT_TRUE(sel && *sel) << sel->error().message();
  ASSERT_TRUE(hnd && *hnd) << hnd->error().message();
  EXPECT_EQ(**hnd, longest);
}

TEST_F(Multistream, HandleFailsOnReset) {
  std::optional<Result<std::string>> hnd;
  spawn(handle(*server, {"/a/1"}, hnd));
  spawn([](Stream& s) -> Task<void> {
    co_await s.write(kHeader);
    s.reset();
  }(*client));
  run();
  ASSERT_TRUE(hnd && !*hnd);
  EXPECT_TRUE(hnd->error().is(ErrReset)) << hnd->error().message();
}

class LazySelect : public Multistream {
 protected:
  std::shared_ptr<MuxedStream> lazy(std::string protocol) {
    return ms_select_lazy(std::make_shared<PipeMuxed>(client), std::move(protocol));
  }
};

TEST_F(LazySelect, WriteFirstCarriesTheProposal) {
  auto s = lazy("/echo/1");
  std::optional<Result<std::string>> hnd;
  Bytes got_by_server, reply;
  spawn([](Stream& s, auto& hnd, auto& got) -> Task<void> {
    const Protocols protos{"/echo/1"};
    hnd = co_await ms_handle(s, protos);
    co_await read_n(s, 4, got);
    EXPECT_TRUE(co_await s.write(text_bytes("pong")));
    co_await s.close_write();
  }(*server, hnd, got_by_server));
  spawn([](MuxedStream& s, auto& reply) -> Task<void> {
    EXPECT_TRUE(co_await s.write(text_bytes("ping")));
    co_await read_n(s, 4, reply);
    uint8_t b;
    auto end = co_await s.read_some(std::span(&b, 1));
    EXPECT_TRUE(!end && end.error().is(ErrEof));
  }(*s, reply));
  run();
  ASSERT_TRUE(hnd && *hnd) << hnd->error().message();
  EXPECT_EQ(got_by_server, text_bytes("ping"));
  EXPECT_EQ(reply, text_bytes("pong")) << "the echoes are taken off before the data";
}

TEST_F(LazySelect, ReadFirstSendsTheProposal) {
  auto s = lazy("/hello/1");
  std::optional<Result<std::string>> hnd;
  Bytes greeting;
  spawn([](Stream& s, auto& hnd) -> Task<void> {
    const Protocols protos{"/hello/1"};
    hnd = co_await ms_handle(s, protos);
    EXPECT_TRUE(co_await s.write(text_bytes("hi")));
  }(*server, hnd));
  spawn(read_n(*s, 2, greeting));
  run();
  ASSERT_TRUE(hnd && *hnd) << hnd->error().message();
  EXPECT_EQ(greeting, text_bytes("hi"));
}

TEST_F(LazySelect, ConcurrentReadAndWriteKeepTheProposalFirst) {
  // A pipe of a few bytes and a peer that takes one byte at a time make the proposal's
  // write pause again and again while the writer is already waiting to send.
  pipe_with_capacity(4);
  auto s = lazy("/duplex/1");
  Bytes wire, from_server;
  spawn(read_n(*s, 3, from_server));
  spawn([](MuxedStream& s) -> Task<void> { EXPECT_TRUE(co_await s.write(text_bytes("abc"))); }(*s));
  spawn([](Stream& s, size_t n, Bytes& wire) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    while (wire.size() < n) {
      uint8_t b;
      if (!co_await s.read_some(std::span(&b, 1))) co_return;
      wire.push_back(b);
      co_await asio::post(ex, asio::use_awaitable);
    }
    const Bytes answer = cat({kHeader, line("/duplex/1"), text_bytes("xyz")});
    EXPECT_TRUE(co_await s.write(answer));
  }(*server, kHeader.size() + line("/duplex/1").size() + 3, wire));
  run();
  EXPECT_EQ(wire, cat({kHeader, line("/duplex/1"), text_bytes("abc")}));
  EXPECT_EQ(from_server, text_bytes("xyz"));
}

TEST_F(LazySelect, RefusalFailsTheFirstReadAndEverythingAfter) {
  auto s = lazy("/wanted/1");
  std::optional<Result<std::string>> hnd;
  std::optional<Result<size_t>> first_read;
  std::optional<Result<void>> first_write, later_write;
  spawn(handle(*server, {"/other/1"}, hnd));
  spawn([](MuxedStream& s, auto& w1, auto& r1, auto& w2) -> Task<void> {
    w1 = co_await s.write(text_bytes("req"));  // optimistic: goes out before the answer
    uint8_t buf[8];
    r1 = co_await s.read_some(buf);
    w2 = co_await s.write(text_bytes("more"));
    s.reset();
  }(*s, first_write, first_read, later_write));
  run();
  ASSERT_TRUE(first_write && *first_write);
  ASSERT_TRUE(first_read && !*first_read);
  EXPECT_TRUE(first_read->error().is(ErrProtocolsNotSupported));
  EXPECT_THAT(first_read->error().message(), HasSubstr("protocols not supported"));
  ASSERT_TRUE(later_write && !*later_write);
  EXPECT_TRUE(later_write->error().is(ErrProtocolsNotSupported));
  ASSERT_TRUE(hnd && !*hnd) << "the responder gets no protocol";
}

TEST_F(LazySelect, CloseWriteAloneStillNegotiates) {
  auto s = lazy("/ask/1");
  std::optional<Result<std::string>> hnd;
  std::optional<Result<size_t>> after;
  spawn([](Stream& s, auto& hnd, auto& after) -> Task<void> {
    const Protocols protos{"/ask/1"};
    hnd = co_await ms_handle(s, protos);
    uint8_t b;
    after = co_await s.read_some(std::span(&b, 1));
  }(*server, hnd, after));
  spawn([](MuxedStream& s) -> Task<void> { EXPECT_TRUE(co_await s.close_write()); }(*s));
  run();
  ASSERT_TRUE(hnd && *hnd) << hnd->error().message();
  ASSERT_TRUE(after && !*after);
  EXPECT_TRUE(after->error().is(ErrEof));
}

TEST_F(LazySelect, UnusableProtocolIdFailsWithoutTalking) {
  auto s = lazy("");
  Bytes wire;
  std::optional<Result<void>> w;
  spawn([](MuxedStream& s, Stream& raw, auto& w) -> Task<void> {
    w = co_await s.write(text_bytes("x"));
    co_await raw.close_write();
  }(*s, *client, w));
  spawn(drain(*server, wire));
  run();
  ASSERT_TRUE(w && !*w);
  EXPECT_THAT(w->error().message(), HasSubstr("invalid protocol id"));
  EXPECT_TRUE(wire.empty());
}

}  // namespace
}  // namespace kb::p2p
