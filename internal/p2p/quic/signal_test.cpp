#include "internal/p2p/quic/detail/signal.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace kb::p2p::quic {
namespace {

// Pokes its signal when it goes, as a connection's close does.
struct PokeWhenGone {
  std::shared_ptr<Signal> sig;
  ~PokeWhenGone() { poke(*sig); }
};

Task<void> wait_on(std::shared_ptr<Signal> sig) {
  PokeWhenGone at_end{sig};
  co_await sig->async_receive(asio::use_awaitable);
}

// A context destroyed while a coroutine waits on a signal: the waiter's frame and a queued
// handler that were never run go with the context, and both poke that signal as they go.
TEST(QuicSignal, PokesWhileTheContextShutsDownAreDropped) {
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "from a queued handler" : "from the waiter's frame");
    auto io = std::make_unique<asio::io_context>();
    auto sig = std::make_shared<Signal>(io->get_executor(), 1);
    watch_shutdown(io->get_executor());
    asio::co_spawn(*io, wait_on(sig), asio::detached);
    io->poll();  // the waiter is now suspended on its receive
    if (queued) asio::post(*io, [p = std::make_shared<PokeWhenGone>(PokeWhenGone{sig})] {});
    sig.reset();  // the frame and the handler hold it, as a coroutine holds its connection
    io.reset();

    // The watch ends with its context: a later context's pokes go through.
    asio::io_context next;
    Signal s(next.get_executor(), 1);
    poke(s);
    EXPECT_TRUE(s.ready());
  }
}

}  // namespace
}  // namespace kb::p2p::quic
