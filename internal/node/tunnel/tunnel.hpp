// Device tunnels: one stream of "/fernhold/tunnel/0.5.0" carries one TCP connection to a
// port of a home's device share. The home checks the grant, the port and the device's
// address, connects, answers {"ok": true} and copies raw bytes both ways; the remote side
// gets the stream back as a byte stream of its own (TunnelConn).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/node/gate/limiter.hpp"
#include "internal/node/options.hpp"
#include "internal/node/wire/bufreader.hpp"
#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::node {

class NodeContext;

// "host does not support device access (old version)": the home does not speak the
// tunnel protocol.
extern const Error ErrOldTunnelHost;

// The per-peer limits of the tunnels, made once per node.
struct TunnelState {
  static constexpr std::size_t kSlots = 64;  // open tunnels per peer
  // Open tunnels per peer to one device share: half of the peer's, so a device that hangs
  // on its connections leaves the other half to the home's other devices. One device's
  // page or stream needs far fewer (the proxies keep at most 16 idle connections).
  static constexpr std::size_t kDeviceSlots = kSlots / 2;
  explicit TunnelState(std::function<Clock::time_point()> clock);
  PeerSlots slots{kSlots};
  PeerSlots device_slots{kDeviceSlots};  // keyed by device_slot_key
  WindowLimiter lim;                     // 900 opens per 60 s per peer
  WindowLimiter seen;                    // one use line per 10 minutes per peer and share
};

// The key of a peer's tunnels to one device share in TunnelState::device_slots.
std::string device_slot_key(std::string_view peer, std::string_view share_id);

// The device dialer of a node that was given none: a TCP connect to the IP literal.
DeviceDialer plain_device_dialer();

// "addr:port", or "[addr]:port" when the address holds a ":".
std::string device_address(std::string_view addr, std::int64_t port);

// The remote end of a tunnel: the stream, read through the reader that read the home's
// answer, so bytes the device sent right behind it are kept. Writes, half-closes,
// resets and deadlines are the stream's own.
class TunnelConn final : public p2p::MuxedStream {
 public:
  TunnelConn(std::shared_ptr<p2p::MuxedStream> s, std::unique_ptr<BufReader> r) : s_(std::move(s)), r_(std::move(r)) {}

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override { return r_->read_some(buf); }
  Task<Result<void>> write(p2p::BytesView data) override { return s_->write(data); }
  Task<Result<void>> close_write() override { return s_->close_write(); }
  Task<void> close() override { return s_->close(); }
  void reset() override { s_->reset(); }
  void set_read_deadline(Clock::time_point t) override { s_->set_read_deadline(t); }
  void set_write_deadline(Clock::time_point t) override { s_->set_write_deadline(t); }

  // "local" and "device": a tunnel has no network addresses of its own.
  static std::string_view local_addr() { return "local"; }
  static std::string_view remote_addr() { return "device"; }

 private:
  std::shared_ptr<p2p::MuxedStream> s_;
  std::unique_ptr<BufReader> r_;
};

// Opens a tunnel to `port` of the device share `share_id` of the home `home` (reached at
// `addrs`, which may be empty). The caller owns the connection and closes it. A refusal
// is a ShareError ("forbidden", "unsupported", "busy", "io_error", ...), a home without
// the protocol ErrOldTunnelHost, a connection failure the error of Node::open. A stale
// connection is retried once over a fresh one. Cancelling the call ends the attempt.
Task<Result<std::shared_ptr<TunnelConn>>> open_tunnel(NodeContext& node, p2p::PeerId home,
                                                      std::vector<p2p::Multiaddr> addrs, std::string share_id,
                                                      std::int64_t port);

}  // namespace kb::node
