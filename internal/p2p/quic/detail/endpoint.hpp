// One UDP socket and the QUIC connections on it: the receive loop, the routing of
// datagrams by connection id, new inbound connections, and sending.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/p2p/quic/detail/addr.hpp"
#include "internal/p2p/quic/detail/outbox.hpp"
#include "internal/p2p/quic/detail/tls.hpp"
#include "internal/p2p/quic/detail/udp_io.hpp"
#include "internal/p2p/quic/quic.hpp"

namespace kb::p2p::quic {

class ConnCore;
class TransportCore;

// Our connection ids all have this length, so short headers can be routed.
inline constexpr size_t kCidLen = 16;

// What every endpoint and connection of one transport shares; immutable.
struct Shared {
  QuicConfig cfg;
  std::shared_ptr<const TlsContext> tls;
  std::array<uint8_t, 32> reset_secret{};  // keys the stateless reset tokens
  std::weak_ptr<TransportCore> transport;
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Binds a socket on its own strand of `ex`. Only a listening endpoint takes new
  // inbound connections.
  static Result<std::shared_ptr<Endpoint>> open(Executor ex, std::shared_ptr<const Shared> shared,
                                                const Udp::endpoint& bind, bool listening);
  void start();
  // Closes every connection and the socket. Any thread; idempotent.
  void close();

  const Executor& strand() const { return strand_; }
  const Udp::endpoint& local() const { return local_; }
  bool listening() const { return listening_; }
  const Shared& shared() const { return *shared_; }
  const std::shared_ptr<const Shared>& shared_state() const { return shared_; }

  // Any thread. Sends `data` to `to`: one datagram, or, when `segment` is smaller than
  // it, datagrams of `segment` bytes each (the last may be shorter). The bytes are queued
  // for the socket in any case; false asks the sender to wait for notify_writable's call
  // before it sends more.
  bool send(BytesView data, const Udp::endpoint& to, size_t segment = 0) { return outbox_->send(data, to, segment); }
  // The same for the first `size` bytes of `buf`, which the endpoint takes (Outbox::send_buffer).
  bool send_buffer(Bytes& buf, size_t size, const Udp::endpoint& to, size_t segment) {
    return outbox_->send_buffer(buf, size, to, segment);
  }

  // The rest runs on the strand.
  // Lets `conn` write again (ConnCore::room_again) once the queue for the socket has room.
  void notify_writable(std::shared_ptr<ConnCore> conn);
  // Routes datagrams for `cid` to `conn`; an id already taken keeps its connection.
  void add_cid(BytesView cid, std::shared_ptr<ConnCore> conn);
  void remove_cid(BytesView cid, const ConnCore* owner);
  // A connection that ended, after sending `close` (a packet with its CONNECTION_CLOSE)
  // or, when it could not or was not to send one, silently (`close` empty): for as long as
  // the peer may still take it for open, a packet for one of its `cids` is answered with
  // that packet again, should the first one have been lost, or, without one, with a
  // stateless reset.
  void keep_closed(const std::vector<std::string>& cids, Bytes close);
  bool closed() const { return closed_.load(); }

 private:
  Endpoint(Executor strand, Udp::socket socket, std::shared_ptr<Outbox> outbox, std::shared_ptr<const Shared> shared,
           bool listening);
  static Task<void> receive_loop(std::shared_ptr<Endpoint> self);
  // Takes what the socket holds (a bounded number of calls), then lets every connection
  // that got datagrams write.
  void receive_waiting(std::vector<std::shared_ptr<ConnCore>>& touched);
  // Acts on the system's reports about sent datagrams: a port where nothing listens ends
  // the dials to it, and nothing else.
  void take_send_errors();
  void refuse_dials_to(const Udp::endpoint& to);
  void on_datagram(BytesView data, const Udp::endpoint& from, std::vector<std::shared_ptr<ConnCore>>& touched);
  void accept_initial(BytesView data, const Udp::endpoint& from, std::vector<std::shared_ptr<ConnCore>>& touched);
  void version_negotiation(const ngtcp2_version_cid& vc, size_t datagram_size, const Udp::endpoint& from);
  // A short header packet for no connection of ours: the peer's stateless reset of one of
  // our connections to `from`, which then ends; else a packet for a connection we no
  // longer have, which gets a stateless reset, so that the peer ends its side at once
  // instead of waiting out its idle time-out.
  void unknown_short(const ngtcp2_version_cid& vc, BytesView data, const Udp::endpoint& from);
  // A stateless reset for `cid` to `from`, in answer to a datagram of `size` bytes; none
  // to a datagram too small to be answered by a smaller one.
  void send_reset(std::string_view cid, size_t size, const Udp::endpoint& from);
  void close_now();
  // Answers a packet for a connection kept by keep_closed; false when none has `cid`, and
  // for an Initial to one that ended silently, which may start the handshake again.
  bool answer_closed(std::string_view cid, BytesView data, const Udp::endpoint& from);
  Clock::time_point now() const;

  Executor strand_;
  Udp::socket socket_;
  Udp::endpoint local_;
  std::shared_ptr<const Shared> shared_;
  const bool listening_;
  std::atomic<bool> closed_{false};
  const std::shared_ptr<Outbox> outbox_;
  UdpIo io_;  // receives only

  // Found by views of the datagrams' bytes: a connection id of ours is longer than a
  // string holds without allocating.
  struct CidHash {
    using is_transparent = void;
    size_t operator()(std::string_view cid) const { return std::hash<std::string_view>{}(cid); }
  };

  // Strand only.
  std::unordered_map<std::string, std::shared_ptr<ConnCore>, CidHash, std::equal_to<>> cids_;
  std::vector<std::shared_ptr<ConnCore>> blocked_;
  struct Closed {
    Bytes close;  // empty: it ended silently
    Clock::time_point until;
    std::vector<std::string> cids;
    uint64_t packets = 0;  // that came for it since it ended
  };
  std::unordered_map<std::string, std::shared_ptr<Closed>, CidHash, std::equal_to<>> closed_cids_;
  std::deque<std::shared_ptr<Closed>> closed_conns_;  // oldest first
  bool waiting_writable_ = false;
};

}  // namespace kb::p2p::quic
