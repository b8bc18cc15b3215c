#include "app/devices/device_tunnel.hpp"

#include <vector>

#include "internal/node/node.hpp"
#include "internal/node/tunnel/tunnel.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::app {
namespace {

// The tunnel's stream behind the proxies' connection interface. Each read and write
// runs as a task of its own on the connection's strand and completes its handler
// through the handler's executor.
class TunnelDeviceConn final : public devproxy::Conn {
 public:
  TunnelDeviceConn(Executor ex, std::shared_ptr<node::TunnelConn> s)
      : strand_(asio::make_strand(ex)), s_(std::move(s)) {}
  ~TunnelDeviceConn() override { close(); }

  Executor get_executor() override { return strand_; }
  void read_some(asio::mutable_buffer b, IoHandler h) override {
    asio::co_spawn(strand_, read_task(s_, b, std::move(h), strand_), asio::detached);
  }
  // Each write is one frame of the stream: small pieces (a request head's lines) are
  // joined first, a large piece goes out alone and is never copied.
  void write_some(ConstBuffers b, IoHandler h) override {
    asio::const_buffer one = b.empty() ? asio::const_buffer() : b.front();
    if (b.size() > 1 && one.size() < kJoinLimit) {
      joined_.clear();
      for (const auto& piece : b) {
        if (!joined_.empty() && joined_.size() + piece.size() > kJoinLimit) break;
        const auto* p = static_cast<const std::uint8_t*>(piece.data());
        joined_.insert(joined_.end(), p, p + piece.size());
      }
      one = asio::buffer(joined_);
    }
    asio::co_spawn(strand_, write_task(s_, one, std::move(h), strand_), asio::detached);
  }
  void close_write() override {
    asio::co_spawn(
        strand_, [s = s_]() -> Task<void> { (void)co_await s->close_write(); }, asio::detached);
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    s_->reset();
  }

 private:
  static devproxy::ErrorCode code_of(const Error& e) {
    return e.is(p2p::ErrEof) ? devproxy::ErrorCode(asio::error::eof)
                             : devproxy::ErrorCode(asio::error::connection_reset);
  }
  static void complete(IoHandler h, Executor fallback, devproxy::ErrorCode ec, std::size_t n) {
    auto ex = asio::get_associated_executor(h, fallback);
    asio::dispatch(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }
  static Task<void> read_task(std::shared_ptr<node::TunnelConn> s, asio::mutable_buffer b, IoHandler h, Executor ex) {
    if (b.size() == 0) {
      complete(std::move(h), ex, {}, 0);
      co_return;
    }
    auto n = co_await s->read_some(std::span<std::uint8_t>(static_cast<std::uint8_t*>(b.data()), b.size()));
    complete(std::move(h), ex, n ? devproxy::ErrorCode() : code_of(n.error()), n ? *n : 0);
  }
  static Task<void> write_task(std::shared_ptr<node::TunnelConn> s, asio::const_buffer b, IoHandler h, Executor ex) {
    auto w = co_await s->write(p2p::BytesView(static_cast<const std::uint8_t*>(b.data()), b.size()));
    complete(std::move(h), ex, w ? devproxy::ErrorCode() : code_of(w.error()), w ? b.size() : 0);
  }

  static constexpr std::size_t kJoinLimit = 16 * 1024;

  Executor strand_;
  std::shared_ptr<node::TunnelConn> s_;
  // The joined pieces of the write in progress (one at a time).
  std::vector<std::uint8_t> joined_;
  bool closed_ = false;
};

}  // namespace

DeviceTunnel node_device_tunnel(node::Node& n) {
  return [&n](util::Cancel* c, node::PeerAddrs home, int port, std::string share) -> Task<Result<devproxy::ConnPtr>> {
    const Executor ex = co_await asio::this_coro::executor;
    const Executor strand = asio::make_strand(ex);
    // The caller's cancel reaches the attempt on its own strand.
    auto signal = std::make_shared<asio::cancellation_signal>();
    util::OnCancel stop(
        c, [strand, signal] { asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); }); });
    if (c && c->cancelled()) co_return fail(util::Cancel::error());
    auto t = co_await asio::co_spawn(strand, n.open_tunnel(home.id, home.addrs, std::move(share), port),
                                     asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    if (!t) co_return fail(t.error());
    co_return std::make_unique<TunnelDeviceConn>(ex, std::move(*t));
  };
}

}  // namespace kb::app
