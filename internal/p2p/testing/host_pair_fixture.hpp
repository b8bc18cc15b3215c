// Test support: hosts on one io_context with an echo handler, and helpers to run tasks.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/p2p/host/host.hpp"

namespace kb::p2p::hosttest {

using namespace std::chrono_literals;

inline Multiaddr maddr(const char* text) { return *Multiaddr::parse(text); }

class HostPair : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  void TearDown() override {
    for (auto& h : hosts_) h->close();
    hosts_.clear();
    std::this_thread::sleep_for(50ms);
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<Host> make_host(std::vector<Multiaddr> listen = {maddr("/ip4/127.0.0.1/tcp/0")},
                                  std::function<void(HostOptions&)> tweak = {}) {
    HostOptions opts;
    opts.identity = PrivateKey::generate();
    opts.listen_addrs = std::move(listen);
    if (tweak) tweak(opts);
    auto h = Host::create(ioc_.get_executor(), std::move(opts));
    EXPECT_TRUE(h) << h.error().message();
    if (!h) return nullptr;
    hosts_.push_back(*h);
    (*h)->set_stream_handler("/echo/1.0.0", [](std::shared_ptr<MuxedStream> s, StreamInfo) -> Task<void> {
      std::vector<uint8_t> buf(16 * 1024);
      for (;;) {
        auto n = co_await s->read_some(buf);
        if (!n) break;
        auto w = co_await s->write(BytesView(buf.data(), *n));
        if (!w) co_return;
      }
      co_await s->close();
    });
    return *h;
  }

  template <class T>
  T run(Task<T> task) {
    auto fut = asio::co_spawn(ioc_, std::move(task), asio::use_future);
    if (fut.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      std::abort();
    }
    return fut.get();
  }

  static Task<Result<std::string>> echo(std::shared_ptr<Host> from, PeerId to, std::string text) {
    std::vector<std::string> protos{"/echo/1.0.0"};
    auto s = co_await from->new_stream(to, std::move(protos));
    if (!s) co_return std::unexpected(s.error());
    auto& st = *s->first;
    auto w = co_await st.write(BytesView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!w)
      co_return std::unexpected(w.error());
    co_await st.close_write();
    std::string got;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await st.read_some(buf);
      if (!n) {
        if (n.error().is(ErrEof)) break;
        co_return std::unexpected(n.error());
      }
      got.append(buf.begin(), buf.begin() + *n);
    }
    co_return got;
  }

  static bool wait_until(const std::function<bool()>& cond) {
    for (int i = 0; i < 200; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return cond();
  }

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Host>> hosts_;
};

}  // namespace kb::p2p::hosttest
