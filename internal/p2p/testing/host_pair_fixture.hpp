// For tests of hosts on loopback: an io_context served by a few threads, hosts that
// answer "/echo/1.0.0" and close at the end, a way to wait for one coroutine, and waits
// that wake on the hosts' events.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/p2p/host/host.hpp"
#include "internal/util/testing/io_threads.hpp"
#include "internal/util/testing/waiter.hpp"

namespace kb::p2p::testing {

inline Multiaddr maddr(std::string_view text) { return *Multiaddr::parse(text); }

// Loopback addresses nobody listens on: the kernel picked the port for a socket that is
// closed again.
inline Multiaddr closed_tcp_addr() {
  asio::io_context io;
  asio::ip::tcp::socket s(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return maddr("/ip4/127.0.0.1/tcp/" + std::to_string(s.local_endpoint().port()));
}
inline Multiaddr closed_quic_addr() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return maddr("/ip4/127.0.0.1/udp/" + std::to_string(s.local_endpoint().port()) + "/quic-v1");
}

// Serves "/echo/1.0.0": what comes in goes back until the peer half-closes.
inline Task<void> serve_echo(std::shared_ptr<MuxedStream> s, StreamInfo) {
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n) break;
    auto w = co_await s->write(BytesView(buf.data(), *n));
    if (!w) co_return;
  }
  co_await s->close();
}

class LoopbackHosts : public ::testing::Test {
 protected:
  void SetUp() override { threads_.emplace(ioc_, kThreads); }

  // Subclasses close their own services first, then call this. The hosts' coroutines end
  // after their close; what still runs after a while is stopped.
  void TearDown() override {
    for (auto& h : hosts_) h->close();
    hosts_.clear();
    if (threads_) threads_->wind_down(kWindDown);
  }

  // A host listening on `listen` (by default a kernel-picked TCP port on 127.0.0.1) with
  // the echo handler; `tweak` adjusts its options first. Null (and a failure) when it
  // does not start.
  std::shared_ptr<Host> make_host(std::vector<Multiaddr> listen = {maddr("/ip4/127.0.0.1/tcp/0")},
                                  const std::function<void(HostOptions&)>& tweak = {}) {
    HostOptions opts;
    opts.identity = PrivateKey::generate();
    opts.listen_addrs = std::move(listen);
    if (tweak) tweak(opts);
    auto h = Host::create(ioc_.get_executor(), std::move(opts));
    EXPECT_TRUE(h) << h.error().message();
    if (!h) return nullptr;
    hosts_.push_back(*h);
    (*h)->subscribe([this](const HostEvent&) { waiter_.notify(); });
    (*h)->set_stream_handler("/echo/1.0.0", serve_echo);
    return *h;
  }

  // Runs `task` on the io_context and waits for its result; a task that hangs ends the
  // test run.
  template <class T>
  T run(Task<T> task, std::chrono::seconds limit = util::testing::kHangGuard) {
    auto fut = asio::co_spawn(asio::make_strand(ioc_), std::move(task), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      std::abort();
    }
    return fut.get();
  }

  // Sends `text` on a fresh echo stream, half-closes and gives what came back.
  static Task<Result<std::string>> echo(std::shared_ptr<Host> from, PeerId to, std::string text,
                                        StreamOptions so = {}) {
    std::vector<std::string> protos{"/echo/1.0.0"};
    auto s = co_await from->new_stream(to, std::move(protos), so);
    if (!s) co_return std::unexpected(s.error());
    auto& st = *s->first;
    auto w = co_await st.write(BytesView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!w) co_return std::unexpected(w.error());
    co_await st.close_write();
    std::string got;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await st.read_some(buf);
      if (!n) {
        if (n.error().is(ErrEof)) break;
        co_return std::unexpected(n.error());
      }
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_await st.close();
    co_return got;
  }

  // Waits until `cond` holds; it is checked again at each event of the fixture's hosts
  // and at each notify(). False only when the hang guard passed.
  bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds guard = util::testing::kHangGuard) {
    return waiter_.wait_until(cond, guard);
  }
  // For callbacks of the test's own: what a wait_until reads has changed.
  void notify() { waiter_.notify(); }

  static constexpr int kThreads = 4;
  static constexpr std::chrono::seconds kWindDown{5};

  util::testing::Waiter waiter_;  // first in, last out: hosts notify it until they are gone
  asio::io_context ioc_;
  std::optional<util::testing::IoThreads> threads_;
  std::vector<std::shared_ptr<Host>> hosts_;
};

}  // namespace kb::p2p::testing
