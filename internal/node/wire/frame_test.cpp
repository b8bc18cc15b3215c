#include "internal/node/wire/frame.hpp"

#include <gtest/gtest.h>

#include "internal/node/testing/test_support.hpp"
#include "internal/p2p/testing/memory_pipe.hpp"

namespace kb::node {
namespace {

using testing::bytes;
using testing::run;

// A JSON text value whose encoding is exactly `n` bytes.
util::Json text_of_size(std::size_t n) { return std::string(n - 2, 'a'); }

std::string as_text(const p2p::Bytes& b) { return {b.begin(), b.end()}; }

TEST(Frame, LengthPrefixAndLimit) {
  auto small = encode_frame(util::Json{{"op", "ls"}});
  ASSERT_TRUE(small);
  EXPECT_EQ(as_text(*small), std::string("\x0b") + R"({"op":"ls"})");

  auto full = encode_frame(text_of_size(65536));
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 3u + 65536u);
  EXPECT_EQ((p2p::Bytes(full->begin(), full->begin() + 3)), (p2p::Bytes{0x80, 0x80, 0x04}));

  auto over = encode_frame(text_of_size(65537));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "frame too large");
}

TEST(Frame, TooLargeWritesNothing) {
  run([]() -> Task<void> {
    auto [a, b] = p2p::memory_pipe(co_await asio::this_coro::executor);
    auto w = co_await write_frame(*a, text_of_size(65537));
    EXPECT_FALSE(w);
    co_await a->close_write();
    std::uint8_t buf[8];
    auto n = co_await b->read_some(buf);
    EXPECT_TRUE(!n && n.error().is(p2p::ErrEof)) << "the peer sees no bytes at all";
  });
}

TEST(Frame, BackToBackFramesAndTrailingBytesSurvive) {
  run([]() -> Task<void> {
    auto [a, b] = p2p::memory_pipe(co_await asio::this_coro::executor);
    auto one = encode_frame(util::Json{{"ok", true}, {"size", 3}});
    auto two = encode_frame(util::Json{{"ok", true}, {"unknown", "kept"}});
    p2p::Bytes all = *one;
    all.insert(all.end(), two->begin(), two->end());
    all.insert(all.end(), {'r', 'a', 'w'});
    co_await a->write(all);
    co_await a->close_write();

    BufReader r(*b);
    auto f1 = co_await read_frame(r);
    auto f2 = co_await read_frame(r);
    EXPECT_TRUE(f1 && (*f1)["size"] == 3);
    EXPECT_TRUE(f2 && (*f2)["unknown"] == "kept");
    std::uint8_t raw[3];
    EXPECT_TRUE(co_await r.read_full(raw));
    EXPECT_EQ(std::string(raw, raw + 3), "raw");
  });
}

TEST(Frame, ReadErrors) {
  const struct {
    std::string wire;
    std::string_view text;  // expected error text (when no identity is given)
    const Error* identity;  // expected identity
    std::string_view left;  // what the reader still holds afterwards
  } rows[] = {
      {"", "", &p2p::ErrEof, ""},
      {std::string("\x00", 1) + "abc", "bad frame length 0", nullptr, "abc"},
      {"\x81\x80\x04{}", "bad frame length 65537", nullptr, "{}"},
      {"\x80", "", &ErrUnexpectedEof, ""},
      {"\x05{\"a\"", "", &ErrUnexpectedEof, ""},
      {"\x05", "", &ErrUnexpectedEof, ""},
      {std::string(10, '\xff') + "\x01", "varint overflows a 64-bit integer", nullptr, ""},
      {std::string(9, '\xff') + "\x02", "varint overflows a 64-bit integer", nullptr, ""},
      {"\x03{\"a", "parse json", nullptr, ""},
      {"\x04{} x", "parse json", nullptr, ""},
  };
  for (const auto& row : rows) {
    run([&]() -> Task<void> {
      auto [a, b] = p2p::memory_pipe(co_await asio::this_coro::executor);
      co_await a->write(bytes(row.wire));
      co_await a->close_write();
      BufReader r(*b);
      auto f = co_await read_frame(r);
      EXPECT_FALSE(f) << ::testing::PrintToString(row.wire);
      if (f) co_return;
      if (row.identity) {
        EXPECT_TRUE(f.error().is(*row.identity)) << f.error().message();
      } else {
        EXPECT_EQ(f.error().message().substr(0, row.text.size()), row.text);
      }
      std::string left;
      for (;;) {
        std::uint8_t buf[64];
        auto n = co_await r.read_some(buf);
        if (!n) break;
        left.append(buf, buf + *n);
      }
      if (!row.left.empty()) {
        EXPECT_EQ(left, row.left) << "nothing more is read after the length";
      }
    });
  }
}

TEST(Frame, LengthIsAcceptedUpToTheLimit) {
  run([]() -> Task<void> {
    auto [a, b] = p2p::memory_pipe(co_await asio::this_coro::executor);
    co_await write_frame(*a, text_of_size(65536));
    BufReader r(*b);
    auto f = co_await read_frame(r);
    EXPECT_TRUE(f && f->is_string() && f->get<std::string>().size() == 65534);
  });
}

TEST(ErrFrame, KeysInOrderAndMessageOnlyWhenSet) {
  EXPECT_EQ(util::dump_compact(err_frame("busy", "")), R"({"ok":false,"err":"busy"})");
  EXPECT_EQ(util::dump_compact(err_frame("not_paired", "not paired")),
            R"({"ok":false,"err":"not_paired","msg":"not paired"})");
}

}  // namespace
}  // namespace kb::node
