// For tests that run hosts on loopback: an io_context with a few threads, hosts that
// close at the end, and a way to wait for one coroutine.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "internal/p2p/host/host.hpp"

namespace kb::p2p::test_support {

class LoopbackHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  // Subclasses close their own services first, then call this.
  void TearDown() override {
    for (auto& h : hosts_) h->close();
    hosts_.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<Host> make_host() {
    HostOptions opts;
    opts.identity = PrivateKey::generate();
    opts.listen_addrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    auto h = Host::create(ioc_.get_executor(), std::move(opts));
    EXPECT_TRUE(h) << h.error().message();
    if (!h) std::abort();
    hosts_.push_back(*h);
    return *h;
  }

  // Runs `task` on the io_context and waits for its result; a task that hangs ends the test run.
  template <class T>
  T run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto fut = asio::co_spawn(ioc_, std::move(task), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      std::abort();
    }
    return fut.get();
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Host>> hosts_;
};

}  // namespace kb::p2p::test_support
