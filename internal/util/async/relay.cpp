#include "internal/util/async/relay.hpp"

#include <algorithm>
#include <array>
#include <memory>

namespace kb::util {
namespace {

// What a chunk holds at first: a quiet connection keeps small chunks.
constexpr std::size_t kFirstChunk = 16 * 1024;

// The two chunks between the reading task and the writing one. Both run on one strand,
// so the counts need no lock, and a side that finds nothing to do sleeps on its own timer
// until the other cancels it. (A pending timer wait belongs to the I/O context, which
// ends it when it shuts down; a waiter kept in the chunks would keep them alive.)
struct RelayChunks {
  RelayChunks(Executor ex, std::size_t most) : most(most), filled(ex), freed(ex) {}
  std::array<std::unique_ptr<std::uint8_t[]>, 2> chunk;
  std::array<std::size_t, 2> size{}, len{};
  const std::size_t most;
  int head = 0;   // the chunk written next
  int count = 0;  // chunks read and not yet written
  bool source_ended = false;
  bool sink_ended = false;
  asio::steady_timer filled;  // the writer's: a chunk came in, or the source ended
  asio::steady_timer freed;   // the reader's: a chunk went out, or the sink ended

  // Makes chunk `i` (not in use) ready for a read: at first small, and twice as large
  // (up to `most`) after a read that filled the chunk before it.
  void ready(int i, bool grow) {
    std::size_t want = std::min(most, kFirstChunk);
    if (grow) want = std::min(most, std::max(size[i], size[i ^ 1]) * 2);
    if (chunk[i] && size[i] >= want) return;
    chunk[i] = std::make_unique_for_overwrite<std::uint8_t[]>(want);
    size[i] = want;
  }
};

// Sleeps until `wake` is cancelled.
Task<void> sleep_on(asio::steady_timer& wake) {
  wake.expires_at(asio::steady_timer::time_point::max());
  (void)co_await wake.async_wait(use_tuple);
}

Task<void> read_chunks(std::shared_ptr<RelayChunks> c, RelayRead read) {
  int next = 0;
  bool filled_up = false;
  for (;;) {
    while (c->count == 2 && !c->sink_ended) co_await sleep_on(c->freed);
    if (c->sink_ended) break;
    c->ready(next, filled_up);
    auto n = co_await read(std::span(c->chunk[next].get(), c->size[next]));
    if (!n || *n == 0 || c->sink_ended) break;
    filled_up = *n == c->size[next];
    c->len[next] = *n;
    next ^= 1;
    ++c->count;
    c->filled.cancel();
  }
  c->source_ended = true;
  c->filled.cancel();
}

}  // namespace

Task<void> relay(RelayRead read, RelayWrite write, std::size_t most) {
  auto c = std::make_shared<RelayChunks>(co_await asio::this_coro::executor, std::max<std::size_t>(most, 1));
  asio::co_spawn(co_await asio::this_coro::executor, read_chunks(c, std::move(read)), asio::detached);
  for (;;) {
    while (c->count == 0 && !c->source_ended) co_await sleep_on(c->filled);
    if (c->count == 0) break;  // the source ended and every chunk went out
    if (!co_await write(std::span<const std::uint8_t>(c->chunk[c->head].get(), c->len[c->head]))) break;
    c->head ^= 1;
    --c->count;
    c->freed.cancel();
  }
  c->sink_ended = true;
  c->freed.cancel();
}

}  // namespace kb::util
