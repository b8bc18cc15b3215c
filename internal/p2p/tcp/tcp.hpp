// The TCP transport: raw byte streams to and from "/ip4|ip6|dns|dns4|dns6/<host>/tcp/<port>".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::p2p {

// A connected TCP socket as a Stream. Not thread-safe: use it from the executor (strand)
// it was made on. close_write sends FIN; reset aborts with RST. Reads fail with ErrEof at
// the end of the peer's data and with ErrReset after a reset from either side.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket);

  Multiaddr local_addr() const { return local_; }
  Multiaddr remote_addr() const { return remote_; }
  asio::ip::tcp::socket& socket() { return socket_; }

  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override;
  Task<Result<void>> write(BytesView data) override;
  Task<Result<void>> close_write() override;
  Task<void> close() override;
  void reset() override;

 private:
  enum class State { open, closed, reset };
  Error io_error(std::string_view op, const boost::system::error_code& ec) const;

  asio::ip::tcp::socket socket_;
  Multiaddr local_, remote_;
  std::atomic<State> state_{State::open};
  std::atomic<bool> write_closed_{false};
};

// A listening TCP socket. Accept from a coroutine on `ex` (the executor given to listen);
// close may be called from anywhere.
class TcpListener {
 public:
  // "/ip4/<ip>/tcp/<port>" or "/ip6/<ip>/tcp/<port>"; port 0 takes any free port. IPv6
  // sockets are IPv6 only. The socket has SO_REUSEPORT so that dials can leave from the
  // listening port, yet a port that anyone holds already fails with its errno code.
  static Result<std::unique_ptr<TcpListener>> listen(Executor ex, const Multiaddr& addr);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The listening address, with the real port.
  Multiaddr local_addr() const { return local_; }
  // Accepts the next connection; its socket lives on `conn_ex` (a fresh strand per
  // connection). Fails with ErrClosed once the listener is closed.
  Task<Result<std::shared_ptr<TcpStream>>> accept(Executor conn_ex);
  void close();

 private:
  struct State;
  TcpListener(std::shared_ptr<State> state, Multiaddr local);

  std::shared_ptr<State> state_;
  Multiaddr local_;
};

struct TcpDialOptions {
  // The whole dial, name resolution included; past it the dial fails with ErrTimeout.
  std::chrono::milliseconds timeout{30000};
  // Leave from this local port (bound with SO_REUSEPORT, e.g. the listening port).
  std::optional<uint16_t> reuse_port;
};

// Connects to "/ip4|ip6|dns|dns4|dns6/<host>/tcp/<port>[/p2p/<id>]". Names are resolved
// (dns4 to IPv4, dns6 to IPv6 only) and their addresses tried in turn. The socket lives on
// `conn_ex`, a strand of its own.
Task<Result<std::shared_ptr<TcpStream>>> tcp_dial(Executor conn_ex, const Multiaddr& addr, TcpDialOptions opts = {});

// Whether tcp_dial takes `addr`.
bool tcp_can_dial(const Multiaddr& addr);

}  // namespace kb::p2p
