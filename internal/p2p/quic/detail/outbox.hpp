// Datagrams on their way to the socket, written on a strand of their own: the connections'
// strand goes on reading and building packets while the system takes the last ones (on
// loopback a send also delivers, so it costs about as much as the packets it carries).
// The outbox writes through a duplicate of the socket's descriptor, which it closes
// itself, so the socket may close while a send is under way; what was queued before the
// outbox's close still leaves.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/p2p/quic/detail/udp_io.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::p2p::quic {

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  // Bytes queued past which senders are told to wait for room.
  static constexpr size_t kDefaultHighWater = 1 << 20;

  // Writes to a duplicate of `fd` on a new strand of `ex`, segmented (UDP_SEGMENT) when
  // `gso` and the socket can.
  static Result<std::shared_ptr<Outbox>> open(const Executor& ex, int fd, bool gso,
                                              size_t high_water = kDefaultHighWater);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Any thread. Queues a copy of `data`, sent as UdpIo::send sends it. False when the
  // queue is past its high water: the datagrams are queued all the same, and the caller
  // should wait for room (when_room) before it sends more. After close the datagrams are
  // dropped, as the network may drop them.
  bool send(BytesView data, const Udp::endpoint& to, size_t segment = 0);
  // The same for the first `size` bytes of `buf`, without a copy: the outbox takes the
  // buffer and leaves one of its spare ones (of any size, maybe empty) in its place.
  bool send_buffer(Bytes& buf, size_t size, const Udp::endpoint& to, size_t segment = 0);
  // Any thread. Calls `f` (on the outbox's strand) once the queue has drained to half its
  // high water, at once when it already has. One call waits at a time: a later one
  // replaces it.
  void when_room(std::function<void()> f);
  // Any thread. Sends what is queued as far as the socket takes it without waiting, then
  // closes the descriptor (at once when nothing is queued); sends after this are dropped.
  void close();

  size_t queued_bytes() const;

 private:
  struct Item {
    Bytes data;  // the datagrams in [begin, end)
    size_t begin, end;
    size_t segment;
    Udp::endpoint to;
  };

  Outbox(const Executor& strand, int fd, bool gso, size_t high_water);
  // Under mu_. Queues `item`; false past the high water. `start`: a drain is to be posted.
  bool queue(Item item, bool& start);
  Bytes spare();
  void post_drain();
  // Strand only.
  void drain();
  // Under mu_, on the strand or while no drain is under way.
  void close_now();

  const size_t high_water_;
  asio::posix::stream_descriptor desc_;  // the duplicate, on the strand
  UdpIo io_;                             // sends only, on the strand

  mutable std::mutex mu_;
  std::deque<Item> queue_;
  std::vector<Bytes> spare_;  // buffers of sent items, kept for their capacity
  size_t queued_ = 0;
  bool draining_ = false;  // a drain is posted or running
  bool closing_ = false;
  bool closed_ = false;
  std::function<void()> room_waiter_;
};

}  // namespace kb::p2p::quic
