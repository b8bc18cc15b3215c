// Streams: the handles users hold, and the operations behind them. Users' threads change
// stream state under the mutex and kick the strand, which alone talks to ngtcp2.
#include <fmt/format.h>

#include <utility>

#include "internal/p2p/quic/detail/connection.hpp"

namespace kb::p2p::quic {

namespace {

// What the strand still has to tell QUIC about a stream.
constexpr int kStopReading = 1;  // STOP_SENDING
constexpr int kStopWriting = 2;  // RESET_STREAM

Error cancelled() { return Error("quic: operation cancelled"); }

class QuicStream final : public MuxedStream {
 public:
  QuicStream(std::shared_ptr<ConnCore> conn, std::shared_ptr<StreamState> s)
      : conn_(std::move(conn)), s_(std::move(s)) {}
  ~QuicStream() override { conn_->release_stream(s_); }

  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override { return conn_->read(s_, buf, read_dl_); }
  Task<Result<void>> write(BytesView data) override { return conn_->write(s_, data, write_dl_); }
  Task<Result<void>> close_write() override { co_return conn_->close_write(s_); }
  Task<void> close() override {
    conn_->close_stream(s_);
    co_return;
  }
  void reset() override { conn_->reset_stream(s_); }

  void set_read_deadline(Clock::time_point t) override {
    read_dl_.set(t);
    poke(s_->readable);
  }
  void set_write_deadline(Clock::time_point t) override {
    write_dl_.set(t);
    poke(s_->writable);
  }

 private:
  std::shared_ptr<ConnCore> conn_;
  std::shared_ptr<StreamState> s_;
  Deadline read_dl_, write_dl_;
};

class QuicConnection final : public MuxedConn {
 public:
  explicit QuicConnection(std::shared_ptr<ConnCore> core) : core_(std::move(core)) {}
  ~QuicConnection() override { core_->close(); }

  Task<Result<std::shared_ptr<MuxedStream>>> open_stream() override { return core_->open_stream(); }
  Task<Result<std::shared_ptr<MuxedStream>>> accept_stream() override { return core_->accept_stream(); }
  void close() override { core_->close(); }
  bool is_closed() const override { return core_->is_closed(); }
  std::optional<std::chrono::nanoseconds> rtt() const override { return core_->rtt(); }

 private:
  std::shared_ptr<ConnCore> core_;
};

}  // namespace

struct ConnCore::OpenOutcome {
  std::shared_ptr<StreamState> stream;
  std::optional<Error> error;
  std::shared_ptr<Signal> wait;  // no stream id left yet: wait for more
};

QuicConnResult ConnCore::result() {
  QuicConnResult r;
  r.conn = std::make_shared<QuicConnection>(shared_from_this());
  r.local_addr = quic_multiaddr(local_);
  r.remote_addr = quic_multiaddr(remote_);
  std::lock_guard lk(mu_);
  r.peer = peer_;
  r.remote_key = remote_key_;
  return r;
}

// ---- opening and accepting ----

Task<ConnCore::OpenOutcome> ConnCore::try_open(std::shared_ptr<ConnCore> self) {
  OpenOutcome out;
  {
    std::lock_guard lk(self->mu_);
    if (self->closed_ || self->ended_) {
      out.error = self->closed_error();
      co_return out;
    }
  }
  int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(self->conn_, &id, nullptr);
  if (rv == 0) {
    out.stream = std::make_shared<StreamState>(self->strand_, id);
    self->streams_[id] = out.stream;
  } else if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
    std::lock_guard lk(self->mu_);
    out.wait = self->open_waiters_.add(self->strand_);
  } else {
    out.error = Error(fmt::format("quic: open stream: {}", ngtcp2_strerror(rv)));
  }
  co_return out;
}

Task<Result<std::shared_ptr<MuxedStream>>> ConnCore::open_stream() {
  auto self = shared_from_this();
  for (;;) {
    auto out = co_await asio::co_spawn(strand_, try_open(self), asio::use_awaitable);
    if (out.stream) co_return std::make_shared<QuicStream>(self, std::move(out.stream));
    if (out.error) co_return std::unexpected(*out.error);
    bool go_on = co_await wait_for(out.wait, *out.wait, Clock::time_point::max());
    {
      std::lock_guard lk(mu_);
      open_waiters_.remove(out.wait);
    }
    if (!go_on) co_return std::unexpected(cancelled());
  }
}

Task<Result<std::shared_ptr<MuxedStream>>> ConnCore::accept_stream() {
  auto self = shared_from_this();
  for (;;) {
    std::shared_ptr<Signal> w;
    {
      std::lock_guard lk(mu_);
      if (!accept_queue_.empty()) {
        auto s = std::move(accept_queue_.front());
        accept_queue_.pop_front();
        co_return std::make_shared<QuicStream>(self, std::move(s));
      }
      if (closed_) co_return std::unexpected(closed_error());
      w = accept_waiters_.add(strand_);
    }
    bool go_on = co_await wait_for(w, *w, Clock::time_point::max());
    {
      std::lock_guard lk(mu_);
      accept_waiters_.remove(w);
    }
    if (!go_on) co_return std::unexpected(cancelled());
  }
}

std::shared_ptr<StreamState> ConnCore::stream_for(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<StreamState> ConnCore::adopt_remote(int64_t id) {
  auto s = std::make_shared<StreamState>(strand_, id);
  streams_[id] = s;
  std::lock_guard lk(mu_);
  accept_queue_.push_back(s);
  accept_waiters_.wake_all();
  return s;
}

void ConnCore::forget_stream(int64_t id) { streams_.erase(id); }

// ---- reading and writing ----

std::optional<Error> ConnCore::read_end(const StreamState& s) const {
  if (s.local_reset) return ErrReset;
  if (s.reset_received) return Error::wrap("quic: stream reset by the peer", ErrReset);
  if (s.read_stopped) return ErrClosed;
  if (s.fin_received) return ErrEof;
  if (closed_) return closed_stream_error();
  return std::nullopt;
}

std::optional<Error> ConnCore::write_end(const StreamState& s) const {
  if (s.local_reset) return ErrReset;
  if (s.write_reset) return Error::wrap("quic: the peer stopped reading the stream", ErrReset);
  if (s.fin_queued) return ErrClosed;
  if (closed_) return closed_stream_error();
  return std::nullopt;
}

Error ConnCore::closed_stream_error() const {
  if (close_error_.is(ErrReset)) return close_error_;
  return Error::wrap(close_error_.message(), ErrReset);
}

Task<Result<size_t>> ConnCore::read(std::shared_ptr<StreamState> s, std::span<uint8_t> buf, const Deadline& dl) {
  if (buf.empty()) co_return 0;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!s->local_reset && !s->read_stopped && !s->recv.empty()) {
        size_t n = s->recv.read(buf);
        queue_credit(s, n, false);
        co_return n;
      }
      if (auto e = read_end(*s)) co_return std::unexpected(std::move(*e));
      if (Clock::now() >= dl.get()) co_return std::unexpected(ErrTimeout);
      s->reader_waiting = true;
    }
    if (!co_await wait_for(s, s->readable, dl.get())) co_return std::unexpected(cancelled());
  }
}

Task<Result<void>> ConnCore::write(std::shared_ptr<StreamState> s, BytesView data, const Deadline& dl) {
  const size_t cap = shared_.cfg.send_buffer;
  for (;;) {
    size_t n = 0;
    std::vector<Bytes> spares;
    {
      std::lock_guard lk(mu_);
      if (auto e = write_end(*s)) co_return std::unexpected(std::move(*e));
      if (data.empty()) co_return Result<void>{};
      if (Clock::now() >= dl.get()) co_return std::unexpected(ErrTimeout);
      size_t held = s->send.held();
      if (held < cap) {
        n = std::min(data.size(), cap - held);
        spares = s->send.take_spares(n);
      } else {
        s->writer_waiting = true;
      }
    }
    if (n == 0) {
      if (!co_await wait_for(s, s->writable, dl.get())) co_return std::unexpected(cancelled());
      continue;
    }
    // The copy runs unlocked: the strand keeps sending meanwhile. Only one write is
    // outstanding on a stream, so nothing else appends to its queue.
    auto pieces = SendQueue::copy_pieces(data.first(n), std::move(spares));
    std::lock_guard lk(mu_);
    if (auto e = write_end(*s)) co_return std::unexpected(std::move(*e));  // reset while copying
    s->send.append(std::move(pieces));
    data = data.subspan(n);
    queue_send(s);
    // Every byte is queued: the write is done, even if the peer stops reading right after.
    if (data.empty()) co_return Result<void>{};
  }
}

Result<void> ConnCore::close_write(const std::shared_ptr<StreamState>& s) {
  std::lock_guard lk(mu_);
  if (s->fin_queued && !s->local_reset && !s->write_reset) return {};
  if (auto e = write_end(*s)) return std::unexpected(std::move(*e));
  s->fin_queued = true;
  queue_send(s);
  return {};
}

void ConnCore::close_stream(const std::shared_ptr<StreamState>& s) {
  std::lock_guard lk(mu_);
  if (!s->local_reset && !s->write_reset && !s->fin_queued && !closed_) {
    s->fin_queued = true;
    queue_send(s);
  }
  bool stop = !s->fin_received && !s->reset_received && !s->read_stopped && !s->local_reset;
  s->read_stopped = true;
  queue_credit(s, s->recv.clear(), true);
  poke(s->readable);
  if (stop) queue_command(s, kStopReading);
}

void ConnCore::reset_stream(const std::shared_ptr<StreamState>& s) {
  std::lock_guard lk(mu_);
  if (s->local_reset) return;
  s->local_reset = true;
  queue_credit(s, s->recv.clear(), true);
  poke(s->readable);
  poke(s->writable);
  queue_command(s, kStopReading | kStopWriting);
}

void ConnCore::release_stream(const std::shared_ptr<StreamState>& s) {
  std::lock_guard lk(mu_);
  int cmd = 0;
  if (!s->fin_queued && !s->local_reset && !s->write_reset) cmd |= kStopWriting;
  if (!s->fin_received && !s->reset_received && !s->read_stopped && !s->local_reset) cmd |= kStopReading;
  s->read_stopped = true;
  if (cmd & kStopWriting) s->local_reset = true;
  queue_credit(s, s->recv.clear(), true);
  if (cmd != 0) queue_command(s, cmd);
}

// ---- what the strand owes QUIC ----

void ConnCore::queue_send(const std::shared_ptr<StreamState>& s) {
  if (!s->send_queued) {
    s->send_queued = true;
    sendable_.push_back(s);
  }
  kick();
}

uint64_t ConnCore::hold(size_t n) {
  const uint64_t budget = shared_.cfg.max_conn_window;
  const uint64_t back = held_ < budget ? std::min<uint64_t>(n, budget - held_) : 0;
  held_ += n;
  owed_ += n - back;
  return back;
}

uint64_t ConnCore::unhold(size_t n) {
  held_ -= n;
  const uint64_t back = std::min<uint64_t>(owed_, n);
  owed_ -= back;
  return back;
}

void ConnCore::queue_credit(const std::shared_ptr<StreamState>& s, size_t n, bool now) {
  if (const uint64_t back = unhold(n); back > 0) {
    conn_credit_ += back;
    kick();
  }
  // Report taken bytes in steps well below the window, so a sender never waits on us.
  const uint64_t step = std::min<uint64_t>(64 * 1024, shared_.cfg.stream_window / 4);
  s->unreported += n;
  if (s->unreported == 0 || s->credit_queued) return;
  if (!now && s->unreported < step) return;
  s->credit_queued = true;
  credits_.push_back(s);
  kick();
}

void ConnCore::queue_command(std::shared_ptr<StreamState> s, int command) {
  commands_.emplace_back(std::move(s), command);
  kick();
}

void ConnCore::apply_credits() {
  std::vector<std::pair<std::shared_ptr<StreamState>, uint64_t>> todo;
  uint64_t conn_credit = 0;
  {
    std::lock_guard lk(mu_);
    conn_credit = std::exchange(conn_credit_, 0);
    for (auto& s : credits_) {
      todo.emplace_back(s, s->unreported);
      s->unreported = 0;
      s->credit_queued = false;
    }
    credits_.clear();
  }
  for (auto& [s, n] : todo) {
    if (streams_.contains(s->id)) ngtcp2_conn_extend_max_stream_offset(conn_, s->id, n);
  }
  if (conn_credit > 0) ngtcp2_conn_extend_max_offset(conn_, conn_credit);
}

void ConnCore::apply_stream_commands() {
  std::vector<std::pair<std::shared_ptr<StreamState>, int>> todo;
  {
    std::lock_guard lk(mu_);
    todo.swap(commands_);
  }
  for (auto& [s, cmd] : todo) {
    if (!streams_.contains(s->id)) continue;  // QUIC is done with it already
    if (cmd == (kStopReading | kStopWriting)) {
      ngtcp2_conn_shutdown_stream(conn_, s->id, 0);
    } else if (cmd & kStopWriting) {
      ngtcp2_conn_shutdown_stream_write(conn_, s->id, 0);
    } else {
      ngtcp2_conn_shutdown_stream_read(conn_, s->id, 0);
    }
    if (cmd & kStopWriting) {
      std::lock_guard lk(mu_);
      s->send.abandon();  // nothing more of it is sent; its bytes go when the stream closes
    }
  }
}

}  // namespace kb::p2p::quic
