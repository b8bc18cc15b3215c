#include "internal/p2p/quic/detail/outbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kb::p2p::quic {

namespace {

// Sent buffers kept for reuse, about as many as the high water holds of full runs;
// beyond these they are freed.
constexpr size_t kSpareBuffers = 16;

}  // namespace

Result<std::shared_ptr<Outbox>> Outbox::open(const Executor& ex, int fd, bool gso, size_t high_water) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0)
    return fail(Error::from_code("quic: duplicate the socket", std::error_code(errno, std::system_category())));
  return std::shared_ptr<Outbox>(new Outbox(asio::make_strand(ex), dup, gso, high_water));
}

Outbox::Outbox(const Executor& strand, int fd, bool gso, size_t high_water)
    : high_water_(high_water), desc_(strand, fd), io_(fd, gso, false) {}

bool Outbox::send(BytesView data, const Udp::endpoint& to, size_t segment) {
  bool start, room;
  {
    std::lock_guard lk(mu_);
    if (closing_ || closed_) return true;
    Bytes b = spare();
    if (b.size() < data.size()) b.resize(data.size());
    if (!data.empty()) std::memcpy(b.data(), data.data(), data.size());
    room = queue(Item{std::move(b), 0, data.size(), segment, to}, start);
  }
  if (start) post_drain();
  return room;
}

bool Outbox::send_buffer(Bytes& buf, size_t size, const Udp::endpoint& to, size_t segment) {
  bool start, room;
  {
    std::lock_guard lk(mu_);
    if (closing_ || closed_) return true;
    room = queue(Item{std::exchange(buf, spare()), 0, size, segment, to}, start);
  }
  if (start) post_drain();
  return room;
}

bool Outbox::queue(Item item, bool& start) {
  queued_ += item.end - item.begin;
  queue_.push_back(std::move(item));
  start = !draining_;
  draining_ = true;
  return queued_ < high_water_;
}

void Outbox::post_drain() {
  asio::post(desc_.get_executor(), [self = shared_from_this()] { self->drain(); });
}

Bytes Outbox::spare() {
  if (spare_.empty()) return Bytes();
  Bytes b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

void Outbox::when_room(std::function<void()> f) {
  {
    std::lock_guard lk(mu_);
    if (queued_ > high_water_ / 2 && !closed_) {
      room_waiter_ = std::move(f);
      return;
    }
  }
  asio::post(desc_.get_executor(), std::move(f));
}

void Outbox::close() {
  std::lock_guard lk(mu_);
  if (closing_ || closed_) return;
  if (!draining_) {
    // Nothing is queued, and nothing on the strand touches the descriptor: it closes now,
    // so that the port is free as soon as the socket's own descriptor is.
    close_now();
    return;
  }
  closing_ = true;
  // The drain closes when it is done; a wait of its for room in the socket ends now.
  asio::post(desc_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->desc_.cancel(ec);
  });
}

size_t Outbox::queued_bytes() const {
  std::lock_guard lk(mu_);
  return queued_;
}

void Outbox::drain() {
  for (;;) {
    Item item;
    {
      std::lock_guard lk(mu_);
      if (queue_.empty()) {
        draining_ = false;
        if (closing_) close_now();
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    const size_t size = item.end - item.begin;
    const size_t sent = io_.send(BytesView(item.data).subspan(item.begin, size), item.to, item.segment);
    bool full = false;
    std::function<void()> room;
    {
      std::lock_guard lk(mu_);
      if (sent < size && !closing_) {
        // The socket's buffer is full: the rest waits at the front for room there.
        full = true;
        queued_ -= sent;
        item.begin += sent;
        queue_.push_front(std::move(item));
      } else {
        queued_ -= size;  // sent, or dropped by a closing outbox
        if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(item.data));
      }
      if (room_waiter_ && queued_ <= high_water_ / 2) room = std::exchange(room_waiter_, nullptr);
    }
    if (room) room();
    if (full) {
      // Woken with an error (the outbox closing) it drains as a closing outbox does.
      desc_.async_wait(asio::posix::descriptor_base::wait_write,
                       [self = shared_from_this()](boost::system::error_code ec) {
                         if (ec) {
                           std::lock_guard lk(self->mu_);
                           if (!self->closed_) self->closing_ = true;
                         }
                         self->drain();
                       });
      return;
    }
  }
}

void Outbox::close_now() {
  // Under mu_.
  closing_ = false;
  closed_ = true;
  queue_.clear();
  queued_ = 0;
  spare_.clear();
  boost::system::error_code ec;
  desc_.close(ec);
  if (room_waiter_) asio::post(desc_.get_executor(), std::exchange(room_waiter_, nullptr));
}

}  // namespace kb::p2p::quic
