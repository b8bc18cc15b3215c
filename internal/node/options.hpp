// The node's construction record. New fills every zero field with its default.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/node/events.hpp"
#include "internal/node/reach/dialer.hpp"
#include "internal/p2p/host/host.hpp"
#include "internal/p2p/kad/kad.hpp"
#include "internal/util/async/worker_pool.hpp"

namespace kb::node {

class WanClock;       // the clock of the reachability tasks
class StableMapper;   // the router's port mapping
class WanShared;      // what the reachability of the node's hosts shares
struct PairedDevice;  // a remote device paired with this home, defined with the paired-device store

// Connects to a home device at "addr:port" ("[addr]:port" for IPv6) for a tunnel;
// cancelling the call ends the attempt.
using DeviceDialer = std::function<Task<Result<asio::ip::tcp::socket>>(std::string address)>;

// Adjusts the options of a host; applied to both hosts, after the node's own settings.
using ExtraOption = std::function<void(p2p::HostOptions&)>;

inline constexpr int kDefaultPort = 4001;
inline constexpr std::int64_t kDefaultMaxFileSize = 2147483648;  // 2 GiB
inline constexpr std::int64_t kDefaultReserveBytes = 524288000;  // 500 MiB
inline constexpr std::string_view kDefaultAppVersion = "0.4.0";
inline constexpr std::chrono::seconds kDefaultHeaderTimeout{30};
inline constexpr std::chrono::seconds kDefaultIdleTimeout{60};

struct Options {
  std::filesystem::path key_file;                   // the identity key file
  std::filesystem::path data_dir;                   // default: the folder of key_file
  int port = 0;                                     // P2P port for TCP and QUIC; default kDefaultPort
  std::function<std::filesystem::path()> recv_dir;  // the receive folder; empty path: none
  std::function<std::int64_t()> max_file_size;      // largest accepted file in bytes
  std::int64_t reserve_bytes = 0;                   // free space that must stay after a received file
  std::vector<ExtraOption> extra_options;
  std::shared_ptr<node::Dialer> dialer;                // default: DirectDialer
  std::function<void(const Event&)> on_event;          // called on the emitting task, from any thread
  std::function<void(const PairedDevice&)> on_paired;  // not called when empty
  // Whether the peer (base58 id) is a home this device saved. While the device does not
  // share, such a home's replies reach it through the client host; nobody else's do.
  // Empty: no peer is.
  std::function<bool(const std::string& peer)> is_saved_home;
  std::function<std::string()> device_name;  // default: the computer's host name
  std::string app_version;
  Clock::duration header_timeout{};  // deadline for the request that opens a stream
  Clock::duration idle_timeout{};    // idle deadline on file-transfer streams
  // The node's wall clock: the pairing code's validity and when paired devices were added
  // and last seen; a seam for tests (default: system clock).
  std::function<std::chrono::system_clock::time_point()> now;
  // The monotonic clock of the per-peer rate limits; a seam for tests (default: Clock::now).
  std::function<Clock::time_point()> steady_now;
  // The user's own relays (peer id and transport addresses) as they are now; default:
  // the relay list of wan_shared.
  std::function<std::vector<PeerAddrInfo>()> static_relays;
  // The DHT the dial strategy asks last; default: the running host's own DHT.
  std::shared_ptr<PeerRouting> routing;
  // The DHT bootstrap peers of both hosts; unset: the public libp2p ones.
  std::optional<std::vector<p2p::PeerAddrs>> bootstrap;
  // Resolves "/dnsaddr" bootstrap addresses; null: the system resolver.
  p2p::TxtResolver txt_resolver;
  // The clock of the reachability tasks and of the pauses between DHT lookup rounds;
  // null: the system clock.
  std::shared_ptr<node::WanClock> wan_clock;
  // The switches, the own relays, the stable addresses and the direct-path counters of
  // the node's reachability; null: a list of the node's own, with the switches of the
  // environment as the node is made.
  std::shared_ptr<node::WanShared> wan_shared;
  // The router's UPnP and NAT-PMP mapping for the stable port; null: no mapping kept.
  std::shared_ptr<node::StableMapper> port_mapper;
  // Free bytes for this user on the volume of a path, -1 when unknown; default free_bytes.
  std::function<std::int64_t(const std::filesystem::path&)> free_bytes;
  // Connects tunnels to home devices; a seam for tests (default: a plain TCP connect).
  DeviceDialer device_dialer;
  // The wait of a tunnel for its second direction after the first ended; null: the
  // system clock.
  std::shared_ptr<node::WanClock> tunnel_clock;
  // Where the node's blocking work runs (the sync of a received file, the DHT's DNS
  // look-ups); required, and it outlives the node.
  util::WorkerPool* workers = nullptr;
};

// The computer's host name, or the empty text when it cannot be read.
std::string host_name();

}  // namespace kb::node
