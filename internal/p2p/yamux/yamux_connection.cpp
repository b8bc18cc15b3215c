#include "internal/p2p/yamux/yamux_connection.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace kb::p2p::yamux {

StreamCore::StreamCore(uint32_t id, bool outbound, uint32_t max_window, Clock::time_point now,
                       std::shared_ptr<StreamWaker> waker)
    : id(id), outbound(outbound), waker(std::move(waker)), recv(max_window, now) {}

void Events::wake(StreamCore& s, uint8_t what) {
  if (!wakes.empty() && wakes.back().stream.get() == &s) {
    wakes.back().what |= what;
    return;
  }
  wakes.push_back({s.shared_from_this(), what});
}

void Events::clear() {
  wakes.clear();
  pongs.clear();
  writer = accept = open_slot = reader = blocked = go_away = false;
  closed.reset();
}

namespace {

template <class Buffer>
void put_header(Buffer& out, FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
  size_t at = out.size();
  out.resize(at + kHeaderSize);
  encode_header({type, flags, id, length}, std::span<uint8_t, kHeaderSize>(out.data() + at, kHeaderSize));
}

}  // namespace

Connection::Connection(bool is_client, const YamuxConfig& cfg, WakerFactory make_waker)
    : is_client_(is_client), cfg_(cfg), make_waker_(std::move(make_waker)), next_id_(is_client ? 1 : 2) {}

std::shared_ptr<StreamCore> Connection::make_stream(uint32_t id, bool outbound, Clock::time_point now) {
  auto s =
      std::make_shared<StreamCore>(id, outbound, cfg_.max_stream_window, now, make_waker_ ? make_waker_() : nullptr);
  streams_.emplace(id, s);
  if (outbound) {
    ++unacked_;
  } else {
    ++inbound_;
  }
  return s;
}

// ---- input ----

size_t Connection::feed(BytesView in, Clock::time_point now, Events& ev) {
  size_t used = 0;
  while (used < in.size() && !closed_) {
    if (payload_left_ > 0) {
      size_t n = std::min<size_t>(payload_left_, in.size() - used);
      on_payload(in.subspan(used, n), now, ev);
      used += n;
      payload_left_ -= uint32_t(n);
      if (payload_left_ == 0) end_frame(ev);
      continue;
    }
    if (hdr_len_ == 0 && control_backlog() >= kMaxControlBacklog) {
      was_blocked_ = ev.blocked = true;
      break;
    }
    size_t n = std::min(kHeaderSize - hdr_len_, in.size() - used);
    std::memcpy(hdr_.data() + hdr_len_, in.data() + used, n);
    hdr_len_ += n;
    used += n;
    if (hdr_len_ < kHeaderSize) break;
    hdr_len_ = 0;
    auto h = decode_header(hdr_);
    if (!h) {
      violation(std::string(describe(h.error())), ev);
      break;
    }
    on_header(*h, now, ev);
    if (h->type == FrameType::Data && payload_left_ == 0) end_frame(ev);
  }
  return used;
}

void Connection::on_header(const FrameHeader& h, Clock::time_point now, Events& ev) {
  payload_to_.reset();
  payload_fin_ = payload_drop_ = false;
  switch (h.type) {
    case FrameType::Ping:
      if (h.has(kSyn)) {
        pongs_out_.push_back(h.length);
        ev.writer = true;
      } else if (h.has(kAck)) {
        auto it = pings_.find(h.length);
        if (it == pings_.end()) return;
        auto rtt = std::max<std::chrono::nanoseconds>(now - it->second, std::chrono::nanoseconds(1));
        pings_.erase(it);
        rtt_ = rtt;
        ev.pongs.emplace_back(h.length, rtt);
      }
      return;
    case FrameType::GoAway:
      remote_go_away_ = true;
      ev.go_away = ev.open_slot = true;
      return;
    case FrameType::Data:
    case FrameType::WindowUpdate:
      on_stream_frame(h, now, ev);
      return;
  }
}

void Connection::on_stream_frame(const FrameHeader& h, Clock::time_point now, Events& ev) {
  bool data = h.type == FrameType::Data;
  if (h.stream_id == 0) return violation("frame for stream 0", ev);
  if (h.has(kSyn) && !on_syn(h, now, ev)) return;
  auto it = streams_.find(h.stream_id);
  if (it == streams_.end()) {
    // A stream that is gone (we reset it, or refused it): what was in flight is dropped.
    if (data) {
      if (h.length > std::max(cfg_.max_stream_window, kInitialWindow)) return violation("data frame too large", ev);
      discard(h.length);
    }
    return;
  }
  StreamCore& s = *it->second;
  if (h.has(kAck) && s.outbound && !s.acked) {
    s.acked = true;
    --unacked_;
    ev.open_slot = true;
  }
  if (h.has(kRst)) {
    remote_reset(s, ev);
    if (data) discard(h.length);
    return;
  }
  if (!data) {
    if (h.length > 0) {
      if (!s.send.grow(h.length)) return violation("window overflow", ev);
      ev.wake(s, kWakeWrite);
    }
    if (h.has(kFin)) remote_fin(s, ev);
    return;
  }
  if (h.length > 0 && !s.remote_open()) {
    // Data after the peer's FIN: that stream is broken, the session is not.
    discard(h.length);
    reset(s, ev);
    return;
  }
  if (!s.recv.on_data(h.length)) return violation("data beyond the stream window", ev);
  payload_to_ = s.shared_from_this();
  payload_drop_ = s.read_closed;
  payload_fin_ = h.has(kFin);
  payload_left_ = h.length;
}

// A SYN: the peer opens a stream. False when the rest of the frame is to be ignored.
bool Connection::on_syn(const FrameHeader& h, Clock::time_point now, Events& ev) {
  bool ours = (h.stream_id % 2 == 1) == is_client_;
  if (ours) return violation("peer opened a stream with our id", ev), false;
  if (streams_.contains(h.stream_id)) return violation("stream opened twice", ev), false;
  if (inbound_ >= cfg_.max_inbound_streams || backlog_.size() >= cfg_.max_pending_accept) {
    refused_out_.push_back(h.stream_id);
    ev.writer = true;
    if (h.type == FrameType::Data) {
      if (h.length > std::max(cfg_.max_stream_window, kInitialWindow))
        return violation("data frame too large", ev), false;
      discard(h.length);
    }
    return false;
  }
  backlog_.push_back(make_stream(h.stream_id, false, now));
  ev.accept = true;
  return true;
}

void Connection::on_payload(BytesView bytes, Clock::time_point now, Events& ev) {
  if (!payload_to_) return;
  StreamCore& s = *payload_to_;
  if (s.state == State::Reset) return;
  if (payload_drop_ || s.read_closed) {
    grant(s, s.recv.on_consumed(uint32_t(bytes.size()), {}, std::nullopt), ev);
    return;
  }
  if (s.buf.empty() && s.parked_n < s.parked.size()) {
    // Behind nothing buffered: this is read now.
    size_t n = std::min(bytes.size(), s.parked.size() - s.parked_n);
    std::memcpy(s.parked.data() + s.parked_n, bytes.data(), n);
    s.parked_n += n;
    bytes = bytes.subspan(n);
    grant(s, s.recv.on_consumed(uint32_t(n), now, rtt_), ev);
  }
  if (!bytes.empty()) s.buf.append(bytes);
  ev.wake(s, kWakeRead);
}

void Connection::end_frame(Events& ev) {
  if (payload_to_ && payload_fin_ && payload_to_->state != State::Reset) remote_fin(*payload_to_, ev);
  payload_to_.reset();
}

void Connection::remote_fin(StreamCore& s, Events& ev) {
  if (s.state == State::Open) {
    s.state = State::RecvClosed;
  } else if (s.state == State::SendClosed) {
    s.state = State::Closed;
  } else {
    return;
  }
  ev.wake(s, kWakeRead);
  settle(s, ev);
}

// What the peer sent before its reset stays readable: an answer it wrote just before
// resetting (a refusal, say) reaches the reader whenever the reset arrives.
void Connection::remote_reset(StreamCore& s, Events& ev) {
  s.state = State::Reset;
  s.data_out_dropped |= !s.data_out.empty();
  s.data_out = {};
  s.flags_out = 0;
  s.update_out = 0;
  s.parked = {};
  ev.wake(s, kWakeRead | kWakeWrite);
  settle(s, ev);
}

void Connection::violation(std::string what, Events& ev) {
  end(GoAwayCode::ProtocolError, Error::wrap("yamux: " + what, ErrProtocol), ev);
}

// ---- streams ----

std::expected<std::shared_ptr<StreamCore>, Connection::OpenError> Connection::open(Clock::time_point now, Events& ev) {
  if (closed_) return std::unexpected(OpenError::Closed);
  if (remote_go_away_ || next_id_ > 0xffffffffu) return std::unexpected(OpenError::GoAway);
  if (unacked_ >= kMaxAckBacklog) return std::unexpected(OpenError::Busy);
  auto s = make_stream(uint32_t(next_id_), true, now);
  next_id_ += 2;
  s->flags_out |= kSyn;
  mark_dirty(*s, ev);
  return s;
}

bool Connection::can_open() const { return closed_ || remote_go_away_ || unacked_ < kMaxAckBacklog; }

std::shared_ptr<StreamCore> Connection::accept(Events& ev) {
  while (!backlog_.empty()) {
    auto s = std::move(backlog_.front());
    backlog_.pop_front();
    if (s->state == State::Reset) continue;
    s->acked = true;
    s->flags_out |= kAck;
    mark_dirty(*s, ev);
    return s;
  }
  return nullptr;
}

Connection::IoResult Connection::read(StreamCore& s, std::span<uint8_t> out, Clock::time_point now, Events& ev) {
  size_t parked = unpark_read(s);
  if (s.state == State::Reset && parked == 0 && s.buf.empty()) return {Status::Reset};
  if (s.read_closed) return {Status::Closed};
  if (parked > 0) {
    // Already granted again when it arrived.
    settle(s, ev);
    return {Status::Ok, parked};
  }
  if (!s.buf.empty()) {
    size_t n = s.buf.read(out);
    if (s.remote_open()) grant(s, s.recv.on_consumed(uint32_t(n), now, rtt_), ev);
    settle(s, ev);
    return {Status::Ok, n};
  }
  if (!s.remote_open()) return {Status::Eof};
  return {Status::WouldBlock};
}

void Connection::park_read(StreamCore& s, std::span<uint8_t> out) {
  s.parked = out;
  s.parked_n = 0;
}

size_t Connection::unpark_read(StreamCore& s) {
  s.parked = {};
  return std::exchange(s.parked_n, 0);
}

Connection::IoResult Connection::write(StreamCore& s, BytesView data, Events& ev) {
  if (s.state == State::Reset) return {Status::Reset};
  if (!s.local_open()) return {Status::Closed};
  if (!s.data_out.empty()) return {Status::WouldBlock};
  if (data.empty()) return {Status::Ok, 0};
  uint32_t n = s.send.take(std::min<size_t>(data.size(), 0xffffffffu));
  if (n == 0) return {Status::WouldBlock};
  s.data_out = data.first(n);
  if (!s.queued) {
    s.queued = true;
    data_q_.push_back(s.shared_from_this());
  }
  ev.writer = true;
  return {Status::Ok, n};
}

void Connection::cancel_write(StreamCore& s) {
  s.send.refund(uint32_t(s.data_out.size()));
  s.data_out = {};
}

Connection::Status Connection::close_write(StreamCore& s, Events& ev) {
  if (s.state == State::Reset) return Status::Reset;
  if (!s.local_open()) return Status::Ok;
  s.state = s.state == State::Open ? State::SendClosed : State::Closed;
  s.flags_out |= kFin;
  mark_dirty(s, ev);
  settle(s, ev);
  return Status::Ok;
}

void Connection::close_read(StreamCore& s, Events& ev) {
  if (s.read_closed) return;
  s.read_closed = true;
  s.parked = {};
  s.parked_n = 0;
  uint32_t dropped = uint32_t(s.buf.size());
  s.buf.clear();
  // Dropped bytes are granted again as if read, so the peer never stalls on them.
  if (s.remote_open()) grant(s, s.recv.on_consumed(dropped, {}, std::nullopt), ev);
  ev.wake(s, kWakeRead);
  settle(s, ev);
}

void Connection::reset(StreamCore& s, Events& ev) {
  // Our own reset drops what was not read yet, also after the peer's reset.
  s.buf.clear();
  s.parked = {};
  s.parked_n = 0;
  if (s.state == State::Reset) {
    ev.wake(s, kWakeRead);
    return;
  }
  s.state = State::Reset;
  s.data_out_dropped |= !s.data_out.empty();
  s.data_out = {};
  s.update_out = 0;
  if (!closed_) {
    s.flags_out |= kRst;
    mark_dirty(s, ev);
  }
  ev.wake(s, kWakeRead | kWakeWrite);
  settle(s, ev);
}

void Connection::release(StreamCore& s, Events& ev) {
  if (s.local_open()) {
    reset(s, ev);
  } else {
    close_read(s, ev);
  }
}

void Connection::grant(StreamCore& s, uint32_t delta, Events& ev) {
  if (delta == 0) return;
  s.update_out += delta;
  mark_dirty(s, ev);
}

void Connection::mark_dirty(StreamCore& s, Events& ev) {
  if (!s.dirty) {
    s.dirty = true;
    dirty_.push_back(s.shared_from_this());
  }
  ev.writer = true;
}

// Drops a finished stream from the table; its holder may still read its final state.
void Connection::settle(StreamCore& s, Events& ev) {
  if (!s.listed) return;
  bool done = s.state == State::Reset || (s.state == State::Closed && (s.buf.empty() || s.read_closed));
  if (!done) return;
  s.listed = false;
  if (s.outbound) {
    if (!s.acked) {
      --unacked_;
      ev.open_slot = true;
    }
  } else {
    --inbound_;
  }
  streams_.erase(s.id);
}

// ---- session ----

uint32_t Connection::ping(Clock::time_point now, Events& ev) {
  uint32_t id = next_ping_++;
  if (closed_) return id;
  pings_[id] = now;
  pings_out_.push_back(id);
  ev.writer = true;
  return id;
}

void Connection::go_away(GoAwayCode code, Error why, Events& ev) { end(code, std::move(why), ev); }

void Connection::abort(Error why, Events& ev) { end(std::nullopt, std::move(why), ev); }

void Connection::end(std::optional<GoAwayCode> code, Error why, Events& ev) {
  if (closed_) return;
  closed_ = true;
  go_away_out_ = code;
  for (auto& [id, s] : streams_) {
    s->state = State::Reset;
    s->data_out_dropped |= !s->data_out.empty();
    s->data_out = {};
    s->buf.clear();
    s->parked = {};
    s->parked_n = 0;
    s->listed = false;
    ev.wake(*s, kWakeRead | kWakeWrite);
  }
  streams_.clear();
  backlog_.clear();
  dirty_.clear();
  data_q_.clear();
  pings_out_.clear();
  pongs_out_.clear();
  refused_out_.clear();
  pings_.clear();
  payload_to_.reset();
  inbound_ = unacked_ = 0;
  ev.writer = ev.accept = ev.open_slot = ev.reader = true;
  ev.closed = std::move(why);
}

// ---- output ----

void Connection::drain(Bytes& out, size_t cap, Events& ev) { drain_into(out, cap, ev); }

void Connection::drain(WireBytes& out, size_t cap, Events& ev) { drain_into(out, cap, ev); }

template <class Buffer>
void Connection::drain_into(Buffer& out, size_t cap, Events& ev) {
  if (go_away_out_) {
    put_header(out, FrameType::GoAway, 0, 0, uint32_t(*go_away_out_));
    go_away_out_.reset();
  }
  for (uint32_t id : pings_out_) put_header(out, FrameType::Ping, kSyn, 0, id);
  for (uint32_t v : pongs_out_) put_header(out, FrameType::Ping, kAck, 0, v);
  for (uint32_t id : refused_out_) put_header(out, FrameType::WindowUpdate, kRst, id, 0);
  pings_out_.clear();
  pongs_out_.clear();
  refused_out_.clear();
  if (was_blocked_) {
    was_blocked_ = false;
    ev.reader = true;
  }

  size_t keep = 0;
  for (auto& s : dirty_) {
    uint16_t flags = s->flags_out;
    if ((flags & kFin) && !s->data_out.empty()) flags &= ~kFin;  // FIN goes after the data
    if (flags != 0 || s->update_out != 0) put_header(out, FrameType::WindowUpdate, flags, s->id, s->update_out);
    s->flags_out &= ~flags;
    s->update_out = 0;
    if (s->flags_out != 0) {
      dirty_[keep++] = std::move(s);
    } else {
      s->dirty = false;
    }
  }
  dirty_.resize(keep);

  // Data round robin, one frame per stream in turn.
  while (out.size() < cap && !data_q_.empty()) {
    auto s = std::move(data_q_.front());
    data_q_.pop_front();
    if (s->data_out.empty()) {
      s->queued = false;
      continue;
    }
    uint32_t n = uint32_t(std::min<size_t>(s->data_out.size(), kMaxDataFrame));
    put_header(out, FrameType::Data, 0, s->id, n);
    const size_t at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, s->data_out.data(), n);
    s->data_out = s->data_out.subspan(n);
    if (s->data_out.empty()) {
      s->queued = false;
      ev.wake(*s, kWakeWrite);
    } else {
      data_q_.push_back(std::move(s));
    }
  }
}

}  // namespace kb::p2p::yamux
