// Test fixture: an io_context run by three threads, whose strands give a channel's reads
// a pool behind them, as the program's own threads do.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "internal/util/async/asio.hpp"
#include "internal/util/testing/io_threads.hpp"

namespace kb::p2p::testing {

class PoolFixture : public ::testing::Test {
 protected:
  void TearDown() override { threads_.wind_down(std::chrono::seconds(10)); }

  Executor strand() { return asio::make_strand(io_.get_executor()); }
  // Runs coroutine `f` on `strand` and waits for its result.
  template <class F>
  auto run_on(const Executor& strand, F f) {
    return asio::co_spawn(strand, std::move(f), asio::use_future).get();
  }

  asio::io_context io_;
  util::testing::IoThreads threads_{io_, 3};
};

}  // namespace kb::p2p::testing
