// Datagrams in batches on a non-blocking UDP socket. A run of equal-sized datagrams to one
// address (the last may be shorter) leaves in one system call: segmented by the kernel
// (UDP_SEGMENT) where the socket can, else as one sendmmsg. Arrivals come in with
// recvmmsg, several coalesced into one buffer by the kernel (UDP_GRO) where allowed.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "internal/p2p/quic/detail/addr.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::p2p::quic {

class UdpIo {
 public:
  // Datagrams one send call takes at most.
  static constexpr size_t kMaxSegments = 64;
  // Buffers one receive call fills at most, each as large as any UDP datagram (or the
  // several the kernel coalesced into it).
  static constexpr size_t kReceiveSlots = 16;
  static constexpr size_t kSlotSize = 64 * 1024;

  // `gso`, `gro`: use the offloads when the socket has them.
  UdpIo(int fd, bool gso, bool gro);
  ~UdpIo();
  UdpIo(const UdpIo&) = delete;
  UdpIo& operator=(const UdpIo&) = delete;

  bool gso() const { return gso_; }
  bool gro() const { return gro_; }

  // Sends `data` as datagrams of `segment` bytes each, the last maybe shorter (0: one
  // datagram). Gives the bytes the socket took: all of them, or, when its buffer filled, a
  // whole number of datagrams (maybe none); the rest is still to send. A datagram the
  // system refuses for another reason counts as taken: it is lost, as on the network.
  size_t send(BytesView data, const Udp::endpoint& to, size_t segment = 0);

  // A report the system queued for a datagram sent earlier (IP_RECVERR, IPV6_RECVERR): an
  // ICMP error from the path or the host the datagram went `to`, as an errno value
  // (ECONNREFUSED: nothing listens at `to`).
  struct SendError {
    Udp::endpoint to;
    int error;
  };
  // Asks the system for those reports on the socket; false when it does not give them.
  static bool report_send_errors(int fd, bool v6);
  // The next such report; empty when none is waiting.
  std::optional<SendError> next_send_error();

  // Takes what one system call gives and calls `each(datagram, from)` for every datagram
  // in it, in order. False when nothing was waiting.
  template <class F>
  bool receive(F&& each) {
    size_t n = 0;
    if (!receive_batch(n)) return false;
    for (size_t i = 0; i < n; ++i) {
      const Arrival& a = arrivals_[i];
      BytesView all(a.data, a.size);
      while (!all.empty()) {
        size_t take = std::min(a.segment, all.size());
        each(all.first(take), a.from);
        all = all.subspan(take);
      }
    }
    return true;
  }

 private:
  struct Arrival {
    const uint8_t* data;
    size_t size, segment;
    Udp::endpoint from;
  };
  struct Slots;

  // Fills arrivals_ and gives their count in `count`; false when nothing was waiting.
  bool receive_batch(size_t& count);
  size_t send_segmented(BytesView data, const Udp::endpoint& to, size_t segment);
  size_t send_each(BytesView data, const Udp::endpoint& to, size_t segment);

  const int fd_;
  bool gso_ = false;
  bool gro_ = false;
  std::unique_ptr<Slots> slots_;  // receive buffers, made on the first receive
  std::array<Arrival, kReceiveSlots> arrivals_;
};

}  // namespace kb::p2p::quic
