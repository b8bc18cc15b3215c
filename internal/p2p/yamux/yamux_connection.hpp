// The yamux protocol state of one session, apart from any I/O: frames are fed in as
// bytes, stream operations change state, and each step reports what the I/O side must
// do next (wake a reader or writer, hand out an inbound stream, write frames, close).
// Time is passed in. Not thread-safe: the session guards it with its mutex.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/p2p/stream.hpp"
#include "internal/p2p/yamux/flow_control.hpp"
#include "internal/p2p/yamux/recv_buffer.hpp"
#include "internal/p2p/yamux/yamux.hpp"
#include "internal/p2p/yamux/yamux_frame.hpp"

namespace kb::p2p::yamux {

// At most this many of our streams may wait for the peer's acknowledgement.
inline constexpr uint32_t kMaxAckBacklog = 256;
// Outgoing data frames carry at most this much (and never more than the peer's window).
inline constexpr uint32_t kMaxDataFrame = 256 * 1024;
// Replies the peer's frames made us queue (pongs, refusals) before we stop reading.
inline constexpr size_t kMaxControlBacklog = 1024;

// The I/O side's wake-ups for one stream; opaque here.
struct StreamWaker;

enum class State {
  Open,
  SendClosed,  // we sent FIN
  RecvClosed,  // the peer sent FIN
  Closed,      // both did
  Reset,       // either side reset, or the session ended
};

struct StreamCore : std::enable_shared_from_this<StreamCore> {
  StreamCore(uint32_t id, bool outbound, uint32_t max_window, Clock::time_point now,
             std::shared_ptr<StreamWaker> waker);

  const uint32_t id;
  const bool outbound;
  const std::shared_ptr<StreamWaker> waker;

  State state = State::Open;
  bool acked = false;        // outbound: the peer acknowledged it; inbound: we did
  bool read_closed = false;  // our side stopped reading: what arrives is dropped
  bool listed = true;        // still in the session's stream table
  RecvWindow recv;
  SendWindow send;
  RecvBuffer buf;

  // Waiting to go out.
  uint16_t flags_out = 0;         // SYN, ACK, FIN, RST for the next control frame
  uint32_t update_out = 0;        // window delta for the next control frame
  bool dirty = false;             // listed for a control frame
  BytesView data_out;             // writer's bytes whose window is taken, not yet framed
  bool data_out_dropped = false;  // a reset came while data_out held bytes
  bool queued = false;            // listed in the data queue

  // A reader waiting for data: what arrives meanwhile goes straight into its buffer.
  std::span<uint8_t> parked;
  size_t parked_n = 0;  // bytes already in `parked`, taken by the next read

  bool remote_open() const { return state == State::Open || state == State::SendClosed; }
  bool local_open() const { return state == State::Open || state == State::RecvClosed; }
};

inline constexpr uint8_t kWakeRead = 1;
inline constexpr uint8_t kWakeWrite = 2;

// What one step asks of the I/O side.
struct Events {
  struct Wake {
    std::shared_ptr<StreamCore> stream;
    uint8_t what;  // kWakeRead | kWakeWrite
  };
  std::vector<Wake> wakes;
  std::vector<std::pair<uint32_t, std::chrono::nanoseconds>> pongs;  // our pings answered, with rtt
  bool writer = false;                                               // frames wait to be written
  bool accept = false;                                               // an inbound stream waits to be accepted
  bool open_slot = false;                                            // opening may succeed again (or fail for good)
  bool reader = false;                                               // the control backlog has room again
  bool blocked = false;                                              // input stopped: the control backlog is full
  bool go_away = false;                                              // the peer sent go-away
  std::optional<Error> closed;                                       // the session ended in this step, for this reason

  void wake(StreamCore& s, uint8_t what);
  void clear();
};

class Connection {
 public:
  using WakerFactory = std::function<std::shared_ptr<StreamWaker>()>;

  Connection(bool is_client, const YamuxConfig& cfg, WakerFactory make_waker = {});

  // Bytes from the secured stream. Returns how many were taken: all of them unless the
  // session ended or the control backlog is full (then `blocked` is set; feed the rest
  // once `reader` is reported).
  size_t feed(BytesView in, Clock::time_point now, Events& ev);

  enum class OpenError { Busy, GoAway, Closed };
  std::expected<std::shared_ptr<StreamCore>, OpenError> open(Clock::time_point now, Events& ev);
  // The next inbound stream, acknowledged now; null when none waits.
  std::shared_ptr<StreamCore> accept(Events& ev);

  enum class Status { Ok, WouldBlock, Eof, Reset, Closed };
  struct IoResult {
    Status status;
    size_t n = 0;
  };
  // Bytes that arrived while the reader was parked are already in `out` (the buffer it
  // parked with) and come first. Any call ends the parking.
  IoResult read(StreamCore& s, std::span<uint8_t> out, Clock::time_point now, Events& ev);
  // The reader waits with `out` after a read answered WouldBlock: payload that arrives
  // now is copied straight into it, once, instead of through the stream's buffer. `out`
  // must stay valid until the next read or unpark_read.
  void park_read(StreamCore& s, std::span<uint8_t> out);
  // The parked reader gives up; returns how many bytes are in its buffer already.
  size_t unpark_read(StreamCore& s);
  // Reserves window for a prefix of `data` and queues it; the bytes must stay valid until
  // the writer took them (a later write answers Ok with n = 0) or cancel_write.
  // WouldBlock while earlier bytes wait or the window is empty.
  IoResult write(StreamCore& s, BytesView data, Events& ev);
  void cancel_write(StreamCore& s);
  Status close_write(StreamCore& s, Events& ev);
  void close_read(StreamCore& s, Events& ev);
  void reset(StreamCore& s, Events& ev);
  // The user dropped its handle.
  void release(StreamCore& s, Events& ev);

  uint32_t ping(Clock::time_point now, Events& ev);
  void forget_ping(uint32_t id) { pings_.erase(id); }
  std::optional<std::chrono::nanoseconds> rtt() const { return rtt_; }

  // Ends the session: every stream is reset. go_away also tells the peer.
  void go_away(GoAwayCode code, Error why, Events& ev);
  void abort(Error why, Events& ev);
  bool closed() const { return closed_; }
  bool remote_go_away() const { return remote_go_away_; }
  // True when opening would not be refused for being busy.
  bool can_open() const;
  bool has_pending_accept() const { return !backlog_.empty(); }

  // Appends the frames that wait, up to about `cap` bytes (control frames first).
  void drain(Bytes& out, size_t cap, Events& ev);
  void drain(WireBytes& out, size_t cap, Events& ev);
  // The session ended and nothing is left to write.
  bool done_writing() const { return closed_ && !go_away_out_; }

  size_t stream_count() const { return streams_.size(); }

 private:
  template <class Buffer>
  void drain_into(Buffer& out, size_t cap, Events& ev);
  void on_header(const FrameHeader& h, Clock::time_point now, Events& ev);
  void on_stream_frame(const FrameHeader& h, Clock::time_point now, Events& ev);
  bool on_syn(const FrameHeader& h, Clock::time_point now, Events& ev);
  void on_payload(BytesView bytes, Clock::time_point now, Events& ev);
  void end_frame(Events& ev);
  void remote_fin(StreamCore& s, Events& ev);
  void remote_reset(StreamCore& s, Events& ev);
  void violation(std::string what, Events& ev);
  void end(std::optional<GoAwayCode> code, Error why, Events& ev);

  void grant(StreamCore& s, uint32_t delta, Events& ev);
  void mark_dirty(StreamCore& s, Events& ev);
  void settle(StreamCore& s, Events& ev);
  std::shared_ptr<StreamCore> make_stream(uint32_t id, bool outbound, Clock::time_point now);
  size_t control_backlog() const { return pongs_out_.size() + refused_out_.size(); }
  void discard(uint32_t n) { payload_left_ = n; }

  const bool is_client_;
  const YamuxConfig cfg_;
  WakerFactory make_waker_;

  std::unordered_map<uint32_t, std::shared_ptr<StreamCore>> streams_;
  // Lists rather than deques: an empty list allocates nothing, which idle sessions notice.
  std::list<std::shared_ptr<StreamCore>> backlog_;  // inbound, not yet accepted
  uint32_t inbound_ = 0;                            // inbound streams in the table
  uint32_t unacked_ = 0;                            // our streams the peer has not acknowledged
  uint64_t next_id_;

  // Input position.
  std::array<uint8_t, kHeaderSize> hdr_{};
  size_t hdr_len_ = 0;
  uint32_t payload_left_ = 0;
  std::shared_ptr<StreamCore> payload_to_;  // null: the payload is dropped
  bool payload_fin_ = false;
  bool payload_drop_ = false;  // the stream's reader is gone: drop but grant again

  // Output.
  std::vector<std::shared_ptr<StreamCore>> dirty_;
  std::list<std::shared_ptr<StreamCore>> data_q_;
  std::vector<uint32_t> pings_out_, pongs_out_, refused_out_;
  std::optional<GoAwayCode> go_away_out_;
  bool was_blocked_ = false;

  std::unordered_map<uint32_t, Clock::time_point> pings_;  // our pings awaiting a pong
  uint32_t next_ping_ = 1;
  std::optional<std::chrono::nanoseconds> rtt_;

  bool closed_ = false;
  bool remote_go_away_ = false;
};

}  // namespace kb::p2p::yamux
