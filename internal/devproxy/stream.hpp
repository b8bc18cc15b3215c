// A Conn as a stream that Asio's and Beast's algorithms accept, and a device stream that
// is either that or TLS over it.
#pragma once

#include <array>
#include <memory>

#include <boost/asio/ssl.hpp>

#include "internal/devproxy/devproxy.hpp"

namespace kb::devproxy {

class ConnStream {
 public:
  using executor_type = Executor;
  using lowest_layer_type = ConnStream;

  explicit ConnStream(ConnPtr c) : c_(std::move(c)) {}
  executor_type get_executor() { return c_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  Conn& conn() { return *c_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buf) { c_->read_some(buf, std::move(handler)); }, token,
        first_of<asio::mutable_buffer>(b));
  }
  // Hands the sequence's pieces (the empty ones left out) to one write of the connection.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && n < pieces_.size(); ++it) {
      asio::const_buffer piece(*it);
      if (piece.size() > 0) pieces_[n++] = piece;
    }
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, std::size_t count) {
          c_->write_some(Conn::ConstBuffers(pieces_.data(), count), std::move(handler));
        },
        token, n);
  }

 private:
  // The first buffer of the sequence that is not empty (else an empty one).
  template <class B, class Buffers>
  static B first_of(const Buffers& bufs) {
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      B b(*it);
      if (b.size() > 0) return b;
    }
    return B();
  }
  ConnPtr c_;
  // The pieces of the write in progress (one at a time per stream).
  std::array<asio::const_buffer, Conn::kMaxPieces> pieces_;
};

// A connection to the device as the HTTP transport uses it: plain, or TLS over the
// dialled stream.
class DeviceStream {
 public:
  using executor_type = Executor;
  using Tls = asio::ssl::stream<ConnStream>;

  explicit DeviceStream(ConnPtr c) : plain_(std::make_unique<ConnStream>(std::move(c))) {}
  DeviceStream(ConnPtr c, asio::ssl::context& ctx) : tls_(std::make_unique<Tls>(ConnStream(std::move(c)), ctx)) {}

  executor_type get_executor() { return tls_ ? tls_->next_layer().get_executor() : plain_->get_executor(); }
  Tls* tls() { return tls_.get(); }
  void close() { (tls_ ? tls_->next_layer() : *plain_).conn().close(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          if (tls_) {
            tls_->async_read_some(bufs, std::move(handler));
          } else {
            plain_->async_read_some(bufs, std::move(handler));
          }
        },
        token, b);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          if (tls_) {
            tls_->async_write_some(bufs, std::move(handler));
          } else {
            plain_->async_write_some(bufs, std::move(handler));
          }
        },
        token, b);
  }

 private:
  std::unique_ptr<ConnStream> plain_;
  std::unique_ptr<Tls> tls_;
};

// Copies `from` to `to` until `from` ends or either fails.
template <class From, class To>
Task<void> copy_stream(From& from, To& to) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_tuple);
      if (wec) co_return;
    }
    if (ec) co_return;
  }
}

// Accepts connections on `acceptor` one after another, each on a strand of its own made
// from `ex`, and hands each to `take`, called under `mu`. Stops once `closed` is set
// under `mu` or the acceptor is closed. `owner` holds the three guarded objects alive
// while an accept is pending.
void accept_each(std::shared_ptr<void> owner, std::mutex& mu, const bool& closed, tcp::acceptor& acceptor, Executor ex,
                 std::function<void(tcp::socket)> take);

// The local moment as the proxies count it.
inline std::int64_t ticks(const NowFunc& now) { return now().time_since_epoch().count(); }

}  // namespace kb::devproxy
