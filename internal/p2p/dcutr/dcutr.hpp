// Direct connection upgrade through relay ("/libp2p/dcutr"): two peers on a relayed
// connection swap their addresses (CONNECT), time the round trip, and dial each other at
// the same moment (SYNC) so their NATs let the direct connection through; the direct
// connection then replaces the relayed one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/p2p/host/host.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/p2p/relay/relay.hpp"

namespace kb::p2p {

inline constexpr std::string_view kDcutrProtocol = "/libp2p/dcutr";
inline constexpr size_t kDcutrMaxMessage = 4096;

struct HolePunchMessage {
  enum class Type { Connect = 100, Sync = 300 } type = Type::Connect;
  std::vector<Multiaddr> addrs;  // addresses that do not decode are skipped
  friend bool operator==(const HolePunchMessage&, const HolePunchMessage&) = default;
};

Bytes encode_holepunch(const HolePunchMessage& m);
Result<HolePunchMessage> decode_holepunch(BytesView body);

struct DcutrOptions {
  bool enabled = true;  // off: no handler, no attempts
  int attempts = 3;     // by the side that starts the exchange
  std::chrono::milliseconds stream_timeout{60000};
  std::chrono::milliseconds dial_timeout{15000};
  // How long a relayed connection stays after a direct one came up, for streams in flight.
  std::chrono::milliseconds relay_close_grace{5000};
};

// The outcome of one upgrade, as the service reports it.
struct DcutrResult {
  PeerId peer;
  bool initiator = false;  // we opened the stream (we received the relayed connection)
  bool success = false;
  int attempt = 0;
  std::chrono::nanoseconds rtt{0};  // measured over the relayed connection (initiator only)
  std::string error;
};

class Dcutr {
 public:
  // Serves the protocol on the host and starts an upgrade for every relayed connection the
  // relay client hands us. Returns null when the options switch it off.
  static std::shared_ptr<Dcutr> attach(std::shared_ptr<Host> host, std::shared_ptr<RelayClient> relay,
                                       DcutrOptions opts = {});
  void on_result(std::function<void(const DcutrResult&)> fn);

  // Runs the initiating side once over the relayed connection to `peer`.
  Task<DcutrResult> upgrade(PeerId peer);

  struct Impl;
  explicit Dcutr(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kb::p2p
