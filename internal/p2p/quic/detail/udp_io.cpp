#include "internal/p2p/quic/detail/udp_io.hpp"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>

namespace kb::p2p::quic {

// With reports of ICMP errors on (report_send_errors), the system hands the error of an
// earlier datagram to the socket's next call, a send as well as a receive, once. A send
// that fails is therefore made once more for its own outcome.

namespace {

// One segmented send carries at most this many bytes (a UDP length is 16 bits).
constexpr size_t kMaxSegmentedBytes = 65000;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

msghdr message_to(const Udp::endpoint& to, iovec* iov) {
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = iov;
  msg.msg_iovlen = 1;
  return msg;
}

}  // namespace

struct UdpIo::Slots {
  std::unique_ptr<uint8_t[]> data = std::make_unique_for_overwrite<uint8_t[]>(kReceiveSlots * kSlotSize);
  std::array<mmsghdr, kReceiveSlots> msgs;
  std::array<iovec, kReceiveSlots> iovs;
  std::array<sockaddr_storage, kReceiveSlots> from;
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kReceiveSlots> control;
};

UdpIo::UdpIo(int fd, bool gso, bool gro) : fd_(fd) {
  if (gso) {
    int value = 0;
    socklen_t len = sizeof(value);
    gso_ = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &len) == 0;
  }
  if (gro) {
    int one = 1;
    gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
  }
}

UdpIo::~UdpIo() = default;

size_t UdpIo::send(BytesView data, const Udp::endpoint& to, size_t segment) {
  if (segment == 0 || segment > data.size()) segment = data.size();
  size_t done = 0;
  while (done < data.size()) {
    BytesView rest = data.subspan(done);
    size_t n = gso_ && rest.size() > segment ? send_segmented(rest, to, segment) : send_each(rest, to, segment);
    if (n == 0) break;
    done += n;
  }
  return done;
}

size_t UdpIo::send_segmented(BytesView data, const Udp::endpoint& to, size_t segment) {
  size_t count = std::clamp<size_t>(kMaxSegmentedBytes / segment, 1, kMaxSegments);
  BytesView part = data.first(std::min(data.size(), count * segment));
  iovec iov{const_cast<uint8_t*>(part.data()), part.size()};
  msghdr msg = message_to(to, &iov);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  if (part.size() > segment) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    auto size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof(size));
  }
  ssize_t n = -1;
  for (int tries = 0; tries < 2 && n < 0;) {
    n = ::sendmsg(fd_, &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) break;
    ++tries;  // once more after an error that may be an earlier datagram's report
  }
  if (n >= 0) return part.size();
  if (would_block(errno)) return 0;
  if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
    gso_ = false;  // the path cannot segment after all: sendmmsg from now on
    return send_each(data, to, segment);
  }
  return part.size();
}

size_t UdpIo::send_each(BytesView data, const Udp::endpoint& to, size_t segment) {
  std::array<mmsghdr, kMaxSegments> msgs;
  std::array<iovec, kMaxSegments> iovs;
  size_t count = 0;
  for (size_t at = 0; at < data.size() && count < kMaxSegments; at += segment, ++count) {
    size_t len = std::min(segment, data.size() - at);
    iovs[count] = iovec{const_cast<uint8_t*>(data.data() + at), len};
    msgs[count] = mmsghdr{message_to(to, &iovs[count]), 0};
  }
  size_t sent = 0;
  bool tried_again = false;
  while (sent < count) {
    int n = ::sendmmsg(fd_, msgs.data() + sent, static_cast<unsigned>(count - sent), 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      tried_again = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) break;
    if (!tried_again) {  // the error may be an earlier datagram's report
      tried_again = true;
      continue;
    }
    tried_again = false;
    ++sent;  // refused: this datagram is lost
  }
  return std::min(data.size(), sent * segment);
}

bool UdpIo::report_send_errors(int fd, bool v6) {
  int one = 1;
  return v6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof(one)) == 0
            : ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof(one)) == 0;
}

std::optional<UdpIo::SendError> UdpIo::next_send_error() {
  for (;;) {
    sockaddr_storage to{};
    uint8_t head[64];  // the start of the datagram the report is about; not needed
    iovec iov{head, sizeof(head)};
    alignas(cmsghdr) char control[512];
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
      n = ::recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
      bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof(ee));
      if (ee.ee_origin != SO_EE_ORIGIN_ICMP && ee.ee_origin != SO_EE_ORIGIN_ICMP6) break;
      SendError e{Udp::endpoint(), static_cast<int>(ee.ee_errno)};
      std::memcpy(e.to.data(), &to, std::min<size_t>(msg.msg_namelen, sizeof(to)));
      e.to.resize(msg.msg_namelen);
      return e;
    }
    // A report of another kind (a local one, say): nothing to act on; the next.
  }
}

bool UdpIo::receive_batch(size_t& count) {
  if (!slots_) slots_ = std::make_unique<Slots>();
  Slots& s = *slots_;
  for (size_t i = 0; i < kReceiveSlots; ++i) {
    s.iovs[i] = iovec{s.data.get() + i * kSlotSize, kSlotSize};
    msghdr& m = s.msgs[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &s.from[i];
    m.msg_namelen = sizeof(sockaddr_storage);
    m.msg_iov = &s.iovs[i];
    m.msg_iovlen = 1;
    if (gro_) {
      m.msg_control = s.control[i].bytes;
      m.msg_controllen = sizeof(s.control[i].bytes);
    }
    s.msgs[i].msg_len = 0;
  }
  // Errors other than an empty socket are mostly ICMP reports for earlier sends, each
  // given once: the datagrams behind them are worth another call, a few times.
  int n = -1;
  for (int tries = 0; tries < 8 && n < 0; ++tries) {
    n = ::recvmmsg(fd_, s.msgs.data(), kReceiveSlots, 0, nullptr);
    if (n < 0 && would_block(errno)) return false;
  }
  if (n < 0) return false;
  count = 0;
  for (int i = 0; i < n; ++i) {
    msghdr& m = s.msgs[i].msg_hdr;
    if (m.msg_flags & MSG_TRUNC) continue;  // larger than any datagram of ours: not QUIC
    Arrival& a = arrivals_[count++];
    a.data = static_cast<const uint8_t*>(s.iovs[i].iov_base);
    a.size = s.msgs[i].msg_len;
    a.segment = a.size;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof(size));
        if (size > 0) a.segment = static_cast<size_t>(size);
      }
    }
    std::memcpy(a.from.data(), &s.from[i], std::min<size_t>(m.msg_namelen, sizeof(sockaddr_storage)));
    a.from.resize(m.msg_namelen);
  }
  return true;
}

}  // namespace kb::p2p::quic
