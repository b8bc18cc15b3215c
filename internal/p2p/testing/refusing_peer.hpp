// A peer that speaks no protocol but identify and refuses every other stream the way some
// peers do: "na" to the proposal, then a reset at once, without waiting for the next
// proposal. Its identify lists the protocols a test chooses, so that a dialler may
// propose one of them optimistically. Listens on TCP on IPv4 loopback (over QUIC a reset
// abandons what its sender has not sent yet, so there "na, then a reset" may arrive as a
// reset alone); run it inside a network namespace.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/p2p/stream.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::p2p {
class TcpListener;
}  // namespace kb::p2p

namespace kb::p2p::testing {

class RefusingPeer : public std::enable_shared_from_this<RefusingPeer> {
 public:
  static Result<std::shared_ptr<RefusingPeer>> start(Executor ex, std::vector<std::string> listed);
  ~RefusingPeer();

  const PeerId& id() const { return id_; }
  const Multiaddr& addr() const { return addr_; }
  // Streams refused so far.
  size_t refused() const { return refused_; }

  // Closes the listeners and every connection. Idempotent.
  void stop();

 private:
  RefusingPeer(Executor ex, std::vector<std::string> listed);
  Task<void> accept();
  Task<void> serve_conn(std::shared_ptr<MuxedConn> conn, Multiaddr observed);
  Task<void> serve_stream(std::shared_ptr<MuxedStream> s, Multiaddr observed);
  void keep(std::shared_ptr<MuxedConn> conn);

  Executor ex_;
  PrivateKey key_;
  PeerId id_;
  std::vector<std::string> listed_;
  std::unique_ptr<TcpListener> listener_;
  Multiaddr addr_;
  std::atomic<size_t> refused_{0};
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<MuxedConn>> conns_;
};

}  // namespace kb::p2p::testing
