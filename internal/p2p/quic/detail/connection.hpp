// One QUIC connection: the ngtcp2 state and its TLS session, touched only on the
// endpoint's strand, and the streams its users hold, guarded by a mutex. The endpoint
// owns the connections routed to it, so a connection only refers to its endpoint: when
// the io_context stops before the closes it was given ran, dropping the transport still
// frees the socket and every connection on it.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "internal/p2p/quic/detail/endpoint.hpp"
#include "internal/p2p/quic/detail/send_batch.hpp"
#include "internal/p2p/quic/detail/stream_state.hpp"

namespace kb::p2p::quic {

// An absolute deadline that any thread may move.
class Deadline {
 public:
  void set(Clock::time_point t) { at_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point get() const { return Clock::time_point(Clock::duration(at_.load(std::memory_order_relaxed))); }

 private:
  std::atomic<Clock::rep> at_{Clock::time_point::max().time_since_epoch().count()};
};

class ConnCore final : public std::enable_shared_from_this<ConnCore>, public TlsPeer {
 public:
  // On the endpoint's strand. A dial: sends the first flight. `expected` may be empty.
  static Result<std::shared_ptr<ConnCore>> client(std::shared_ptr<Endpoint> ep, const Udp::endpoint& remote,
                                                  PeerId expected, std::chrono::milliseconds handshake_timeout);
  // On the endpoint's strand, for a client's first Initial packet (already checked).
  static Result<std::shared_ptr<ConnCore>> server(std::shared_ptr<Endpoint> ep, const Udp::endpoint& remote,
                                                  const ngtcp2_pkt_hd& initial);
  ~ConnCore();
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  // Strand only.
  // The connection holds one of the transport's inbound handshake slots until it ends or
  // its handshake is done.
  void hold_handshake_slot() { counted_pending_ = true; }
  // ... and the admission's `token` (QuicConfig::admit_inbound) as long.
  void hold_admission(std::shared_ptr<void> token) { admission_ = std::move(token); }
  void on_datagram(BytesView data, const Udp::endpoint& from);
  void flush();
  // The endpoint's queue for the socket has room again after send_run found it full.
  void room_again();
  // Sends CONNECTION_CLOSE (an application close when `app`) and ends the connection.
  void abort(const Error& why, bool app);
  // True while this is our dial to `to` whose handshake has not ended.
  bool dialing(const Udp::endpoint& to) const { return !server_ && !handshake_reported_ && !ended_ && remote_ == to; }
  // The system reported that nothing listens where the dial goes: it ends refused, as a
  // TCP connect would, and sends nothing more there.
  void refused();
  const Udp::endpoint& remote() const { return remote_; }
  // `data`, a datagram from the peer for none of our ids, is the peer's stateless reset
  // of this connection: the peer no longer has it. The connection then ends, and true.
  bool reset_by(BytesView data);

  // Any thread.
  // Waits for the handshake; its failure, or ErrTimeout past the deadline.
  Task<Result<void>> wait_handshake(Clock::time_point deadline);
  // The handshaken connection as the transport hands it out.
  QuicConnResult result();
  void close();
  bool is_closed() const;
  std::optional<std::chrono::nanoseconds> rtt() const;

  Task<Result<std::shared_ptr<MuxedStream>>> open_stream();
  Task<Result<std::shared_ptr<MuxedStream>>> accept_stream();

  // Stream operations, for the stream handles.
  Task<Result<size_t>> read(std::shared_ptr<StreamState> s, std::span<uint8_t> buf, const Deadline& dl);
  Task<Result<void>> write(std::shared_ptr<StreamState> s, BytesView data, const Deadline& dl);
  Result<void> close_write(const std::shared_ptr<StreamState>& s);
  void close_stream(const std::shared_ptr<StreamState>& s);
  void reset_stream(const std::shared_ptr<StreamState>& s);
  // The handle was dropped: whatever direction is still open is aborted.
  void release_stream(const std::shared_ptr<StreamState>& s);

  // TlsPeer.
  ngtcp2_conn* quic_conn() override { return conn_; }
  int check_peer(gnutls_session_t session) override;

 private:
  friend struct Callbacks;
  enum class Handshake { pending, done, failed };
  struct OpenOutcome;

  ConnCore(const std::shared_ptr<Endpoint>& ep, const Udp::endpoint& remote, bool server, PeerId expected);
  Result<void> init_tls();
  void register_cid(const ngtcp2_cid& cid);

  // Strand only.
  ngtcp2_tstamp now_ts() const;  // QUIC's time (QuicConfig::clock)
  void after_read();
  void sample_rtt();
  void on_handshake_done();
  void handle_error(int liberr);
  void send_close(const ngtcp2_connection_close_error& ce);
  void finish(const Error& why);
  // The handshake ended: gives back the transport's slot and the admission's token.
  void end_pending();
  void deregister();
  // Hands a run of datagrams (`segment` bytes each, see SendBatch) to the endpoint, which
  // takes `buf`. When its queue for the socket is full the connection writes no more until
  // room_again.
  void send_run(Bytes& buf, size_t size, size_t segment, const Udp::endpoint& to);
  // Writes one send quantum at most; true when the quantum, not a lack of data or
  // congestion window, ended it.
  bool write_streams();
  void arm_timer();
  void on_timer();
  // Serves a deadline that has passed (loss recovery, acknowledgements, idle); false when
  // that ended the connection.
  bool serve_expiry();
  void apply_credits();
  void apply_stream_commands();
  std::shared_ptr<StreamState> stream_for(int64_t id);
  std::shared_ptr<StreamState> adopt_remote(int64_t id);
  void forget_stream(int64_t id);
  static Task<OpenOutcome> try_open(std::shared_ptr<ConnCore> self);

  // Under mu_.
  void kick();
  void queue_send(const std::shared_ptr<StreamState>& s);
  // Credit for `n` bytes that left a stream's buffer, taken or dropped. `now`: report the
  // stream's at once (the bytes were dropped, not read).
  void queue_credit(const std::shared_ptr<StreamState>& s, size_t n, bool now);
  // Bytes that streams hold unread count against their own windows only, not against the
  // connection's, up to max_conn_window of them: so a few streams whose readers are slow
  // cannot take the whole connection window, and no other stream stalls for them, not even
  // to negotiate its protocol. Beyond that the connection window counts them again, which
  // bounds what one connection makes us hold. hold: `n` bytes arrived for a reader; gives
  // the connection credit they return at once. unhold: `n` held bytes left their stream;
  // gives the connection credit still owed for them.
  uint64_t hold(size_t n);
  uint64_t unhold(size_t n);
  void queue_command(std::shared_ptr<StreamState> s, int command);
  std::optional<Error> read_end(const StreamState& s) const;
  std::optional<Error> write_end(const StreamState& s) const;
  Error closed_error() const;
  Error closed_stream_error() const;  // the same, recognisable as ErrReset

  const std::weak_ptr<Endpoint> ep_;
  const Executor strand_;
  const Udp::endpoint local_;  // the endpoint's address
  const std::shared_ptr<const Shared> shared_owner_;
  const Shared& shared_;
  const bool server_;
  const PeerId expected_;
  const Udp::endpoint remote_;

  // Strand only.
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  asio::steady_timer timer_;
  ngtcp2_tstamp armed_ = UINT64_MAX;
  std::vector<std::string> cids_;
  Bytes close_packet_;  // the CONNECTION_CLOSE we sent, kept for the endpoint's answers
  std::unordered_map<int64_t, std::shared_ptr<StreamState>> streams_;
  bool waiting_room_ = false;  // the endpoint's queue for the socket was full
  SendBatch batch_;
  bool handshake_reported_ = false;
  bool counted_pending_ = false;  // holds one of the transport's inbound handshake slots
  std::shared_ptr<void> admission_;
  bool ended_ = false;
  bool rtt_sampled_ = false;                                // pacing starts with the first round-trip time
  uint64_t remote_streams_closed_ = 0;                      // to hand back to the peer as new stream credit
  std::optional<Error> tls_error_;                          // why our certificate check refused the peer
  std::vector<std::shared_ptr<StreamState>> wake_readers_;  // got data while their reader slept

  // Under mu_.
  mutable std::mutex mu_;
  Handshake handshake_ = Handshake::pending;
  bool closed_ = false;
  Error close_error_;
  PeerId peer_;
  PublicKey remote_key_;
  std::deque<std::shared_ptr<StreamState>> accept_queue_;
  std::deque<std::shared_ptr<StreamState>> sendable_;
  std::vector<std::shared_ptr<StreamState>> credits_;
  uint64_t held_ = 0;         // bytes the streams hold for their readers
  uint64_t owed_ = 0;         // of those, the ones the connection window still counts
  uint64_t conn_credit_ = 0;  // connection credit for apply_credits to report
  std::vector<std::pair<std::shared_ptr<StreamState>, int>> commands_;
  WaitList accept_waiters_, open_waiters_;
  Signal handshake_sig_;

  std::atomic<bool> kicked_{false};
  std::atomic<int64_t> rtt_ns_{-1};
};

}  // namespace kb::p2p::quic
