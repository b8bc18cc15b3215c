#include "internal/p2p/quic/detail/endpoint.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/p2p/quic/detail/connection.hpp"
#include "internal/p2p/quic/detail/transport_core.hpp"

namespace kb::p2p::quic {

namespace {

// Datagrams taken from the socket per wake-up before the connections that got them write
// (their acknowledgements among it). Coalesced ones (UDP_GRO) count one by one: a read can
// bring dozens, and a wake-up that took thousands would hold back every acknowledgement
// and timer for as long as they take to process.
constexpr size_t kReceiveBatch = 256;
// Room for the largest datagram, or the several that arrive coalesced (UDP_GRO).
constexpr size_t kReceiveBuffer = 128 * 1024;
// Socket buffers asked for (the system may give less): room for bursts at loopback speed.
constexpr int kSocketBuffer = 4 << 20;

}  // namespace

Endpoint::Endpoint(Executor strand, Udp::socket socket, std::shared_ptr<const Shared> shared, bool listening)
    : strand_(std::move(strand)), socket_(std::move(socket)), shared_(std::move(shared)), listening_(listening) {
  boost::system::error_code ec;
  local_ = socket_.local_endpoint(ec);
  // Segmentation offload both ways, where the system has it; without it every datagram
  // is a system call of its own.
  int fd = socket_.native_handle();
  int value = 0;
  socklen_t len = sizeof(value);
  gso_ = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &len) == 0;
  int one = 1;
  gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
}

Result<std::shared_ptr<Endpoint>> Endpoint::open(Executor ex, std::shared_ptr<const Shared> shared,
                                                 const Udp::endpoint& bind, bool listening) {
  Executor strand = asio::make_strand(ex);
  Udp::socket sock(strand);
  boost::system::error_code ec;
  auto step = [&](std::string_view what) { return fail(Error::from_code(what, ec)); };
  sock.open(bind.protocol(), ec);
  if (ec) return step("open");
  if (bind.address().is_v6()) {
    sock.set_option(asio::ip::v6_only(true), ec);
    if (ec) return step("set IPV6_V6ONLY");
  }
  sock.bind(bind, ec);
  if (ec) return step("bind");
  sock.non_blocking(true, ec);
  if (ec) return step("set non-blocking");
  // Larger buffers are a wish, not a need.
  sock.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  sock.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  return std::shared_ptr<Endpoint>(new Endpoint(strand, std::move(sock), std::move(shared), listening));
}

void Endpoint::start() { asio::co_spawn(strand_, receive_loop(shared_from_this()), asio::detached); }

void Endpoint::close() {
  if (closed_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] { self->close_now(); });
}

void Endpoint::close_now() {
  std::vector<std::shared_ptr<ConnCore>> conns;
  for (auto& [cid, c] : cids_) conns.push_back(c);
  std::sort(conns.begin(), conns.end());
  conns.erase(std::unique(conns.begin(), conns.end()), conns.end());
  for (auto& c : conns) c->abort(Error::wrap("quic: transport closed", ErrReset), true);
  cids_.clear();
  blocked_.clear();
  boost::system::error_code ec;
  socket_.close(ec);
}

Task<void> Endpoint::receive_loop(std::shared_ptr<Endpoint> self) {
  std::vector<uint8_t> buf(kReceiveBuffer);
  std::vector<std::shared_ptr<ConnCore>> touched;
  while (!self->closed_) {
    auto [ec] = co_await self->socket_.async_wait(Udp::socket::wait_read, use_tuple);
    if (self->closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    for (size_t reads = 0; reads < kReceiveBatch && touched.size() < kReceiveBatch && !self->closed_; ++reads) {
      if (!self->receive(buf, touched)) break;
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (auto& c : touched) c->flush();
    touched.clear();
  }
}

bool Endpoint::receive(std::vector<uint8_t>& buf, std::vector<std::shared_ptr<ConnCore>>& touched) {
  sockaddr_storage from{};
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof(from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = ::recvmsg(socket_.native_handle(), &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;  // other errors: a stray ICMP report
  if (msg.msg_flags & MSG_TRUNC) return true;                 // larger than any QUIC datagram: not ours
  size_t segment = static_cast<size_t>(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof(size));
      if (size > 0) segment = static_cast<size_t>(size);
    }
  }
  Udp::endpoint sender;
  std::memcpy(sender.data(), &from, std::min<size_t>(msg.msg_namelen, sizeof(from)));
  sender.resize(msg.msg_namelen);
  BytesView all(buf.data(), static_cast<size_t>(n));
  while (!all.empty()) {
    size_t take = std::min(segment, all.size());
    on_datagram(all.first(take), sender, touched);
    all = all.subspan(take);
  }
  return true;
}

void Endpoint::on_datagram(BytesView data, const Udp::endpoint& from, std::vector<std::shared_ptr<ConnCore>>& touched) {
  if (data.empty()) return;  // the library asserts on an empty datagram
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    version_negotiation(vc, data.size(), from);
    return;
  }
  if (rv != 0) return;  // not QUIC
  auto it = cids_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != cids_.end()) {
    auto c = it->second;
    c->on_datagram(data, from);
    touched.push_back(std::move(c));
    return;
  }
  if ((data[0] & 0x80) == 0) return;  // a short header for no connection of ours
  accept_initial(data, from, touched);
}

void Endpoint::accept_initial(BytesView data, const Udp::endpoint& from,
                              std::vector<std::shared_ptr<ConnCore>>& touched) {
  if (!listening_ || closed_) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;  // not a client's first Initial
  auto t = shared_->transport.lock();
  if (!t || !t->admit_handshake()) return;  // too many handshakes at once: the client retries
  auto c = ConnCore::server(shared_from_this(), from, hd);
  if (!c) {
    t->handshake_ended();
    return;
  }
  (*c)->hold_handshake_slot();
  (*c)->on_datagram(data, from);
  touched.push_back(std::move(*c));
}

void Endpoint::version_negotiation(const ngtcp2_version_cid& vc, size_t datagram_size, const Udp::endpoint& from) {
  // Only to datagrams as large as a client's first flight, so we never amplify.
  if (vc.version == 0 || datagram_size < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
  std::array<uint8_t, 256> out;
  uint32_t supported[] = {NGTCP2_PROTO_VER_V1};
  uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                vc.dcidlen, supported, 1);
  if (n > 0) send(BytesView(out.data(), static_cast<size_t>(n)), from);
}

Endpoint::Sent Endpoint::send(BytesView data, const Udp::endpoint& to, size_t segment) {
  bool segmented = segment > 0 && segment < data.size();
  if (segmented && !gso_) return send_each(data, to, segment);
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (segmented) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    auto size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof(size));
  }
  ssize_t n;
  do {
    n = ::sendmsg(socket_.native_handle(), &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return Sent::ok;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::blocked;
  if (segmented && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
    gso_ = false;  // the path cannot segment after all: one datagram per call from now on
    return send_each(data, to, segment);
  }
  return Sent::ok;  // any other failure loses the datagrams, which QUIC recovers from
}

Endpoint::Sent Endpoint::send_each(BytesView data, const Udp::endpoint& to, size_t segment) {
  while (!data.empty()) {
    size_t take = std::min(segment, data.size());
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(data.data(), take), to, 0, ec);
    // Once some are out the rest cannot wait as a unit; a full buffer loses them.
    if ((ec == asio::error::would_block || ec == asio::error::try_again) && take == data.size()) return Sent::blocked;
    data = data.subspan(take);
  }
  return Sent::ok;
}

void Endpoint::notify_writable(std::shared_ptr<ConnCore> conn) {
  blocked_.push_back(std::move(conn));
  if (waiting_writable_) return;
  waiting_writable_ = true;
  socket_.async_wait(Udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code) {
    self->waiting_writable_ = false;
    auto list = std::move(self->blocked_);
    self->blocked_.clear();
    for (auto& c : list) c->flush();
  });
}

void Endpoint::add_cid(BytesView cid, std::shared_ptr<ConnCore> conn) {
  cids_.try_emplace(std::string(reinterpret_cast<const char*>(cid.data()), cid.size()), std::move(conn));
}

void Endpoint::remove_cid(BytesView cid, const ConnCore* owner) {
  auto it = cids_.find(std::string(reinterpret_cast<const char*>(cid.data()), cid.size()));
  if (it != cids_.end() && it->second.get() == owner) cids_.erase(it);
}

}  // namespace kb::p2p::quic
