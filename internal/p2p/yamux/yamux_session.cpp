// The I/O side of a yamux session: a reader and a writer coroutine on the secured
// stream's strand, a keep-alive coroutine, and the stream handles users hold. All
// protocol state is in Connection, guarded by the session's mutex. Over a secure channel
// that seals ahead (Noise), a bulk writer seals the frames it stages on its own thread,
// so that the writer coroutine only sends.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "internal/p2p/yamux/yamux.hpp"
#include "internal/p2p/yamux/yamux_connection.hpp"
#include "internal/util/async/signal.hpp"

namespace kb::p2p::yamux {

namespace {

using Signal = util::Signal;

// Channels complete by posting, so poking one under the session mutex is safe.
void poke(Signal& s) { s.set(); }
// Takes a poke that is already there: no wait, and no trip through the scheduler.
bool take_poke(Signal& s) { return s.try_take(); }

// What the reader takes from the secured stream at once while data flows (as much as
// the secured stream reads from the socket at a time), and after a quiet spell (the
// secured stream keeps what does not fit).
constexpr size_t kReadBuffer = 1024 * 1024;
constexpr size_t kIdleReadBuffer = 1024;
// Reads at least this large (or filling the small buffer) mean data is flowing.
constexpr size_t kBusyRead = 16 * 1024;
// Frames gathered into one write of the secured stream.
constexpr size_t kWriteBatch = 256 * 1024;
// Writes smaller than this mean the bulk is over: the writer lets its large buffers go
// when it runs out of work.
constexpr size_t kLightWrite = 16 * 1024;
// A stream's write at least this large frames its bytes itself, into the batch the
// writer takes next, instead of waiting for the writer to take them; the batch grows to
// at most kStagedBatch. The writer then sends one batch while the streams fill the next,
// and a bulk writer is woken once per batch rather than once per write.
constexpr size_t kStagingWrite = kLightWrite;
constexpr size_t kStagedBatch = 1024 * 1024;

// Waits for a poke of `sig`, or until `deadline`. The wait itself is never cancelled:
// the deadline and a cancellation of the caller arrive as pokes instead; `owner` keeps
// `sig` alive for them. False when the caller was cancelled.
template <class Owner>
Task<bool> wait_signal(std::shared_ptr<Owner> owner, Signal& sig, Clock::time_point deadline) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (take_poke(sig)) co_return cs.cancelled() == asio::cancellation_type::none;
  auto slot = cs.slot();
  if (slot.is_connected()) slot.assign([owner, s = &sig](asio::cancellation_type) { poke(*s); });
  std::optional<asio::steady_timer> timer;
  if (deadline != Clock::time_point::max()) {
    auto ex = co_await asio::this_coro::executor;
    timer.emplace(ex, deadline);
    timer->async_wait([owner, s = &sig](boost::system::error_code ec) {
      if (!ec) poke(*s);
    });
  }
  co_await sig.wait();
  if (timer) timer->cancel();
  if (slot.is_connected()) slot.clear();
  co_return cs.cancelled() == asio::cancellation_type::none;
}

// Coroutines waiting for one kind of change (a stream to accept, room to open one); each
// has its own channel, so a wake-up or cancellation reaches the right one. Guarded by
// the session mutex.
class WaitList {
 public:
  std::shared_ptr<Signal> add(const Executor& ex) { return waiters_.emplace_back(std::make_shared<Signal>(ex)); }
  void remove(const std::shared_ptr<Signal>& w) { std::erase(waiters_, w); }
  void wake_all() {
    for (auto& w : waiters_) poke(*w);
  }

 private:
  std::vector<std::shared_ptr<Signal>> waiters_;
};

const Error ErrCancelled = Error("yamux: operation cancelled", std::make_error_code(std::errc::operation_canceled));

}  // namespace

// An absolute deadline that any thread may move.
class Deadline {
 public:
  void set(Clock::time_point t) { at_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point get() const { return Clock::time_point(Clock::duration(at_.load(std::memory_order_relaxed))); }

 private:
  std::atomic<Clock::rep> at_{Clock::time_point::max().time_since_epoch().count()};
};

// Wakes a stream's reader and writer to look at its state again.
struct StreamWaker {
  explicit StreamWaker(const Executor& ex) : readable(ex), writable(ex) {}
  Signal readable, writable;
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(Executor strand, std::shared_ptr<Stream> secured, bool is_client, YamuxConfig cfg)
      : strand_(strand),
        secured_(std::move(secured)),
        sealer_(secured_->sealer()),
        cfg_(cfg),
        conn_(is_client, cfg, [strand] { return std::make_shared<StreamWaker>(strand); }),
        writer_sig_(strand),
        reader_sig_(strand),
        keepalive_sig_(strand) {}

  void start() {
    asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached);
    asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
    asio::co_spawn(strand_, keepalive_loop(shared_from_this()), asio::detached);
  }

  Task<Result<std::shared_ptr<MuxedStream>>> open_stream();
  Task<Result<std::shared_ptr<MuxedStream>>> accept_stream();
  Task<Result<std::chrono::nanoseconds>> ping();

  void close() {
    std::lock_guard lk(mu_);
    Events ev;
    conn_.go_away(GoAwayCode::Normal, ErrClosed, ev);
    apply(ev);
  }

  bool is_closed() const {
    std::lock_guard lk(mu_);
    return conn_.closed();
  }

  std::optional<std::chrono::nanoseconds> rtt() const {
    std::lock_guard lk(mu_);
    return conn_.rtt();
  }

  // Stream operations.
  Task<Result<size_t>> read(StreamCore& s, std::span<uint8_t> buf, const Deadline& dl);
  Task<Result<void>> write(StreamCore& s, BytesView data, const Deadline& dl);

  Result<void> close_write(StreamCore& s) {
    std::lock_guard lk(mu_);
    Events ev;
    auto st = conn_.close_write(s, ev);
    apply(ev);
    if (st == Connection::Status::Reset) return std::unexpected(ErrReset);
    return {};
  }

  // Runs `f` on the protocol state under the mutex, then acts on what it reported.
  template <class F>
  void with_stream(F&& f) {
    std::lock_guard lk(mu_);
    Events ev;
    f(conn_, ev);
    apply(ev);
  }

 private:
  static Task<void> read_loop(std::shared_ptr<SessionCore> self);
  static Task<void> write_loop(std::shared_ptr<SessionCore> self);
  static Task<void> keepalive_loop(std::shared_ptr<SessionCore> self);
  void transport_failed(const Error& e);
  void apply(Events& ev);
  // The staged batch has room again: its waiting writers look once more. Under mu_.
  void wake_stagers() {
    for (auto& w : staging_waiters_) {
      if (w->waker) poke(w->waker->writable);
    }
    staging_waiters_.clear();
  }

  struct PingWaiter {
    explicit PingWaiter(const Executor& ex) : sig(ex) {}
    Signal sig;
    std::optional<std::chrono::nanoseconds> rtt;
  };

  // Frames drained from the protocol state, sealed into `out` when the channel seals;
  // false when sealing failed (the channel has ended). Called with wire_mu_ held when
  // the channel seals.
  bool seal_frames(WireBytes& frames, WireBytes& out);

  Executor strand_;
  std::shared_ptr<Stream> secured_;
  Sealer* const sealer_;  // null: frames go out as plaintext
  const YamuxConfig cfg_;

  // Over a sealing channel, frames are sealed in the order they are drained: whoever
  // drains (the writer, a staging stream) holds this from the drain to the end of the
  // sealing, taken before mu_. It also guards staged_ and sealing_ then.
  std::mutex wire_mu_;
  WireBytes sealing_;  // frames drained and not yet sealed

  mutable std::mutex mu_;
  Connection conn_;
  Error close_error_;
  std::unordered_map<uint32_t, std::shared_ptr<PingWaiter>> ping_waiters_;

  // Frames that writing streams drained for the writer, which sends them next (sealed
  // when the channel seals).
  WireBytes staged_;
  // Bulk writers waiting for the writer to take a full batch of staged frames.
  std::vector<std::shared_ptr<StreamCore>> staging_waiters_;

  WaitList accept_waiters_, open_waiters_;
  Signal writer_sig_;     // frames to write
  Signal reader_sig_;     // the control backlog has room again
  Signal keepalive_sig_;  // the session ended
};

namespace {

class YamuxStream final : public MuxedStream {
 public:
  YamuxStream(std::shared_ptr<SessionCore> session, std::shared_ptr<StreamCore> s)
      : session_(std::move(session)), s_(std::move(s)) {}
  ~YamuxStream() override {
    session_->with_stream([&](Connection& c, Events& ev) { c.release(*s_, ev); });
  }

  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override { return session_->read(*s_, buf, read_dl_); }
  Task<Result<void>> write(BytesView data) override { return session_->write(*s_, data, write_dl_); }
  Task<Result<void>> close_write() override { co_return session_->close_write(*s_); }
  Task<void> close() override {
    (void)session_->close_write(*s_);
    session_->with_stream([&](Connection& c, Events& ev) { c.close_read(*s_, ev); });
    co_return;
  }
  void reset() override {
    session_->with_stream([&](Connection& c, Events& ev) { c.reset(*s_, ev); });
  }

  void set_read_deadline(Clock::time_point t) override {
    read_dl_.set(t);
    poke(s_->waker->readable);
  }
  void set_write_deadline(Clock::time_point t) override {
    write_dl_.set(t);
    poke(s_->waker->writable);
  }

 private:
  std::shared_ptr<SessionCore> session_;
  std::shared_ptr<StreamCore> s_;
  Deadline read_dl_, write_dl_;
};

}  // namespace

void SessionCore::apply(Events& ev) {
  for (auto& w : ev.wakes) {
    if (!w.stream->waker) continue;
    if (w.what & kWakeRead) poke(w.stream->waker->readable);
    if (w.what & kWakeWrite) poke(w.stream->waker->writable);
  }
  for (auto& [id, rtt] : ev.pongs) {
    if (auto it = ping_waiters_.find(id); it != ping_waiters_.end()) {
      it->second->rtt = rtt;
      poke(it->second->sig);
    }
  }
  if (ev.writer) poke(writer_sig_);
  if (ev.reader) poke(reader_sig_);
  if (ev.accept) accept_waiters_.wake_all();
  if (ev.open_slot) open_waiters_.wake_all();
  if (ev.closed) {
    close_error_ = *ev.closed;
    for (auto& [id, w] : ping_waiters_) poke(w->sig);
    poke(keepalive_sig_);
  }
}

Task<Result<std::shared_ptr<MuxedStream>>> SessionCore::open_stream() {
  for (;;) {
    std::shared_ptr<Signal> w;
    {
      std::lock_guard lk(mu_);
      Events ev;
      auto s = conn_.open(Clock::now(), ev);
      apply(ev);
      if (s) co_return std::make_shared<YamuxStream>(shared_from_this(), std::move(*s));
      if (s.error() == Connection::OpenError::Closed) co_return std::unexpected(close_error_);
      if (s.error() == Connection::OpenError::GoAway) co_return std::unexpected(ErrGoAway);
      w = open_waiters_.add(strand_);
    }
    bool go_on = co_await wait_signal(w, *w, Clock::time_point::max());
    std::lock_guard lk(mu_);
    open_waiters_.remove(w);
    if (!go_on) co_return std::unexpected(ErrCancelled);
  }
}

Task<Result<std::shared_ptr<MuxedStream>>> SessionCore::accept_stream() {
  for (;;) {
    std::shared_ptr<Signal> w;
    {
      std::lock_guard lk(mu_);
      if (conn_.closed()) co_return std::unexpected(close_error_);
      Events ev;
      auto s = conn_.accept(ev);
      apply(ev);
      if (s) co_return std::make_shared<YamuxStream>(shared_from_this(), std::move(s));
      w = accept_waiters_.add(strand_);
    }
    bool go_on = co_await wait_signal(w, *w, Clock::time_point::max());
    std::lock_guard lk(mu_);
    accept_waiters_.remove(w);
    if (!go_on) co_return std::unexpected(ErrCancelled);
  }
}

Task<Result<std::chrono::nanoseconds>> SessionCore::ping() {
  auto waiter = std::make_shared<PingWaiter>(strand_);
  uint32_t id;
  {
    std::lock_guard lk(mu_);
    if (conn_.closed()) co_return std::unexpected(close_error_);
    Events ev;
    id = conn_.ping(Clock::now(), ev);
    ping_waiters_[id] = waiter;
    apply(ev);
  }
  auto deadline = cfg_.ping_timeout > std::chrono::milliseconds::zero() ? Clock::now() + cfg_.ping_timeout
                                                                        : Clock::time_point::max();
  bool go_on = true;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      bool timed_out = Clock::now() >= deadline;
      if (waiter->rtt || conn_.closed() || timed_out || !go_on) {
        ping_waiters_.erase(id);
        conn_.forget_ping(id);
        if (waiter->rtt) co_return *waiter->rtt;
        if (conn_.closed()) co_return std::unexpected(close_error_);
        if (!go_on) co_return std::unexpected(ErrCancelled);
        co_return std::unexpected(ErrTimeout);
      }
    }
    go_on = co_await wait_signal(waiter, waiter->sig, deadline);
  }
}

Task<Result<size_t>> SessionCore::read(StreamCore& s, std::span<uint8_t> buf, const Deadline& dl) {
  if (buf.empty()) co_return 0;
  if (Clock::now() >= dl.get()) co_return std::unexpected(ErrTimeout);
  for (;;) {
    Clock::time_point deadline = dl.get();
    {
      std::lock_guard lk(mu_);
      Events ev;
      auto r = conn_.read(s, buf, Clock::now(), ev);
      apply(ev);
      switch (r.status) {
        case Connection::Status::Ok:
          co_return r.n;
        case Connection::Status::Eof:
          co_return std::unexpected(ErrEof);
        case Connection::Status::Reset:
          co_return std::unexpected(ErrReset);
        case Connection::Status::Closed:
          co_return std::unexpected(ErrClosed);
        case Connection::Status::WouldBlock:
          break;
      }
      if (Clock::now() >= deadline) co_return std::unexpected(ErrTimeout);
      conn_.park_read(s, buf);
    }
    bool go_on = co_await wait_signal(s.shared_from_this(), s.waker->readable, deadline);
    if (!go_on) {
      std::lock_guard lk(mu_);
      size_t got = conn_.unpark_read(s);
      if (got > 0) co_return got;
      co_return std::unexpected(ErrCancelled);
    }
  }
}

bool SessionCore::seal_frames(WireBytes& frames, WireBytes& out) {
  if (frames.empty()) return true;
  auto r = sealer_->seal(frames, out);
  frames.clear();
  if (!r) transport_failed(r.error());
  return r.has_value();
}

Task<Result<void>> SessionCore::write(StreamCore& s, BytesView data, const Deadline& dl) {
  if (Clock::now() >= dl.get()) co_return std::unexpected(ErrTimeout);
  bool handed_over = false;  // some of data went to the connection
  for (;;) {
    Clock::time_point deadline = dl.get();
    Connection::IoResult r;
    bool timed_out = false;
    bool went_out = false;  // every byte was framed before a reset came
    {
      // A write large enough to be staged may drain frames, which then must be sealed
      // before anyone drains more.
      std::unique_lock<std::mutex> wire;
      if (sealer_ && data.size() >= kStagingWrite) wire = std::unique_lock(wire_mu_);
      bool poke_writer = false;
      {
        std::lock_guard lk(mu_);
        Events ev;
        r = conn_.write(s, data, ev);
        went_out = r.status == Connection::Status::Reset && handed_over && data.empty() && !s.data_out_dropped;
        const bool staging = r.status == Connection::Status::Ok && r.n >= kStagingWrite;
        if (staging && staged_.size() < kStagedBatch) {
          if (wire) {
            conn_.drain(sealing_, kStagedBatch - staged_.size(), ev);
            // The writer hears of these frames once they are sealed, not before.
            poke_writer = std::exchange(ev.writer, false);
          } else {
            conn_.drain(staged_, kStagedBatch, ev);
          }
        } else if (staging && wire) {
          // The batch is full and the writer still sends the one before. These bytes wait
          // to be staged here once it took the batch: left to the writer, they would be
          // sealed between its sends instead of beside them.
          conn_.cancel_write(s);
          r = {Connection::Status::WouldBlock};
          auto self = s.shared_from_this();
          if (std::find(staging_waiters_.begin(), staging_waiters_.end(), self) == staging_waiters_.end()) {
            staging_waiters_.push_back(std::move(self));
          }
        }
        apply(ev);
        if (r.status == Connection::Status::WouldBlock && Clock::now() >= deadline) {
          conn_.cancel_write(s);
          timed_out = true;
        }
      }
      if (wire) {
        if (!seal_frames(sealing_, staged_)) co_return std::unexpected(ErrReset);
        wire.unlock();
      }
      if (poke_writer) poke(writer_sig_);
    }
    switch (r.status) {
      case Connection::Status::Ok:
        if (r.n == 0) co_return Result<void>{};
        handed_over = true;
        data = data.subspan(r.n);
        continue;
      case Connection::Status::Reset:
        // The bytes were on their way before the reset: this write has done its work (the
        // peer may well have answered them before resetting).
        if (went_out) co_return Result<void>{};
        co_return std::unexpected(ErrReset);
      case Connection::Status::Eof:
      case Connection::Status::Closed:
        co_return std::unexpected(ErrClosed);
      case Connection::Status::WouldBlock:
        break;
    }
    if (timed_out) co_return std::unexpected(ErrTimeout);
    bool go_on = co_await wait_signal(s.shared_from_this(), s.waker->writable, deadline);
    if (!go_on) {
      // The caller gave up: the writer must not touch its bytes any more.
      std::lock_guard lk(mu_);
      conn_.cancel_write(s);
      co_return std::unexpected(ErrCancelled);
    }
  }
}

void SessionCore::transport_failed(const Error& e) {
  std::lock_guard lk(mu_);
  Events ev;
  conn_.abort(Error::wrap("yamux: connection lost", e), ev);
  apply(ev);
  wake_stagers();
}

Task<void> SessionCore::read_loop(std::shared_ptr<SessionCore> self) {
  // Allocated without zeroing and sized to the traffic: an idle session keeps a small one.
  std::unique_ptr<uint8_t[]> buf;
  size_t size = 0;
  bool busy = false;
  Events ev;
  for (;;) {
    size_t want = busy ? kReadBuffer : kIdleReadBuffer;
    if (size != want) {
      buf.reset();  // the old block goes before the new one comes
      buf.reset(new uint8_t[want]);
      size = want;
    }
    auto n = co_await self->secured_->read_some(std::span(buf.get(), size));
    if (!n) {
      self->transport_failed(n.error());
      co_return;
    }
    busy = *n == size || *n >= kBusyRead;
    BytesView got(buf.get(), *n);
    size_t off = 0;
    while (off < *n) {
      bool blocked;
      {
        std::lock_guard lk(self->mu_);
        if (self->conn_.closed()) co_return;
        off += self->conn_.feed(got.subspan(off), Clock::now(), ev);
        blocked = ev.blocked;
        self->apply(ev);
        ev.clear();
        if (self->conn_.closed()) co_return;
      }
      if (blocked) co_await self->reader_sig_.wait();
    }
  }
}

Task<void> SessionCore::write_loop(std::shared_ptr<SessionCore> self) {
  WireBytes out;
  size_t last = 0;  // bytes of the last write
  Events ev;
  for (;;) {
    bool done;
    {
      std::unique_lock<std::mutex> wire;
      if (self->sealer_) wire = std::unique_lock(self->wire_mu_);
      {
        std::lock_guard lk(self->mu_);
        // What the streams framed already goes first; the emptied buffer takes their next.
        out.clear();
        out.swap(self->staged_);
        self->wake_stagers();
        self->conn_.drain(wire ? self->sealing_ : out, kWriteBatch, ev);
        self->apply(ev);
        ev.clear();
        done = out.empty() && self->sealing_.empty() && self->conn_.done_writing();
        // Out of work after light traffic: keep no large buffer while idle.
        if (out.empty() && self->sealing_.size() < kLightWrite && last < kLightWrite) {
          if (out.capacity() > kLightWrite) WireBytes().swap(out);
          if (self->staged_.capacity() > kLightWrite) WireBytes().swap(self->staged_);
        }
      }
      if (wire) {
        if (!self->seal_frames(self->sealing_, out)) {
          self->secured_->reset();
          co_return;
        }
        if (out.size() < kLightWrite && last < kLightWrite && self->sealing_.capacity() > kLightWrite) {
          WireBytes().swap(self->sealing_);
        }
      }
    }
    if (!out.empty()) {
      last = out.size();
      // Each co_await stands alone: g++ 12 compiles a conditional whose two arms both
      // co_await into a double free.
      Result<void> r;
      if (self->sealer_) {
        r = co_await self->sealer_->write_sealed(out);
      } else {
        r = co_await self->secured_->write(out);
      }
      if (!r) {
        self->transport_failed(r.error());
        self->secured_->reset();
        co_return;
      }
      continue;
    }
    if (done) break;
    if (!take_poke(self->writer_sig_)) co_await self->writer_sig_.wait();
  }
  {
    std::lock_guard lk(self->mu_);
    self->wake_stagers();
  }
  co_await self->secured_->close();
}

Task<void> SessionCore::keepalive_loop(std::shared_ptr<SessionCore> self) {
  // The first ping gives the round-trip time that window growth needs.
  auto interval = self->cfg_.keepalive_interval;
  bool keepalive = interval > std::chrono::milliseconds::zero();
  for (;;) {
    auto r = co_await self->ping();
    if (!r) {
      if (keepalive && r.error().is(ErrTimeout)) {
        {
          std::lock_guard lk(self->mu_);
          Events ev;
          self->conn_.abort(Error::wrap("yamux: keep-alive ping unanswered", ErrTimeout), ev);
          self->apply(ev);
        }
        // The writer may be stuck on a peer that reads nothing: abort the channel.
        self->secured_->reset();
      }
      co_return;
    }
    if (!keepalive) co_return;
    auto next = Clock::now() + interval;
    while (!self->is_closed() && Clock::now() < next) co_await wait_signal(self, self->keepalive_sig_, next);
    if (self->is_closed()) co_return;
  }
}

}  // namespace kb::p2p::yamux

namespace kb::p2p {

std::shared_ptr<YamuxSession> YamuxSession::start(Executor strand, std::shared_ptr<Stream> secured, bool is_client,
                                                  YamuxConfig cfg) {
  auto core = std::make_shared<yamux::SessionCore>(strand, std::move(secured), is_client, cfg);
  core->start();
  return std::shared_ptr<YamuxSession>(new YamuxSession(std::move(core)));
}

YamuxSession::~YamuxSession() { core_->close(); }

// The coroutines hold the core, so a session dropped meanwhile stays valid until they end.
Task<Result<std::chrono::nanoseconds>> YamuxSession::ping() {
  auto core = core_;
  co_return co_await core->ping();
}

Task<Result<std::shared_ptr<MuxedStream>>> YamuxSession::open_stream() {
  auto core = core_;
  co_return co_await core->open_stream();
}

Task<Result<std::shared_ptr<MuxedStream>>> YamuxSession::accept_stream() {
  auto core = core_;
  co_return co_await core->accept_stream();
}

void YamuxSession::close() { core_->close(); }
bool YamuxSession::is_closed() const { return core_->is_closed(); }
std::optional<std::chrono::nanoseconds> YamuxSession::rtt() const { return core_->rtt(); }

}  // namespace kb::p2p
