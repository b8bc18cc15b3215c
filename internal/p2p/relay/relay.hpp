// Circuit relay v2, client side: reservations on relays ("hop" RESERVE), connections
// through them ("hop" CONNECT), relayed connections the relay hands us ("stop" CONNECT),
// and the automatic relay service that keeps reservations and publishes the circuit
// addresses on the host's event bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/p2p/host/host.hpp"
#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::p2p {

inline constexpr std::string_view kRelayHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kRelayStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
// Largest relay message we accept, without its length prefix.
inline constexpr size_t kRelayMaxMessage = 4096;

// ---- wire ----------------------------------------------------------------------------

enum class RelayStatus : uint32_t {
  Unused = 0,
  Ok = 100,
  ReservationRefused = 200,
  ResourceLimitExceeded = 201,
  PermissionDenied = 202,
  ConnectionFailed = 203,
  NoReservation = 204,
  MalformedMessage = 400,
  UnexpectedMessage = 401,
};
// "OK", "RESERVATION_REFUSED", ...; a code outside the table as its number.
std::string relay_status_name(RelayStatus s);

// Limits of a relayed connection; 0 means no limit of that kind.
struct RelayLimit {
  uint32_t duration_s = 0;
  uint64_t data_bytes = 0;
  bool limits() const { return duration_s != 0 || data_bytes != 0; }
  friend bool operator==(const RelayLimit&, const RelayLimit&) = default;
};

struct RelayPeer {
  Bytes id;                  // peer id multihash, checked by the users of the message
  std::vector<Bytes> addrs;  // binary multiaddrs as sent
  friend bool operator==(const RelayPeer&, const RelayPeer&) = default;
};

struct RelayReservationMsg {
  uint64_t expire = 0;  // Unix seconds, UTC
  std::vector<Bytes> addrs;
  Bytes voucher;
  friend bool operator==(const RelayReservationMsg&, const RelayReservationMsg&) = default;
};

struct HopMessage {
  enum class Type { Reserve = 0, Connect = 1, Status = 2 } type = Type::Reserve;
  std::optional<RelayPeer> peer;
  std::optional<RelayReservationMsg> reservation;
  std::optional<RelayLimit> limit;
  std::optional<RelayStatus> status;
  friend bool operator==(const HopMessage&, const HopMessage&) = default;
};

struct StopMessage {
  enum class Type { Connect = 0, Status = 1 } type = Type::Connect;
  std::optional<RelayPeer> peer;
  std::optional<RelayLimit> limit;
  std::optional<RelayStatus> status;
  friend bool operator==(const StopMessage&, const StopMessage&) = default;
};

// Protobuf bodies without length prefix. A message without a type, or with a type or
// status outside the table, does not decode.
Bytes encode_hop(const HopMessage& m);
Result<HopMessage> decode_hop(BytesView body);
Bytes encode_stop(const StopMessage& m);
Result<StopMessage> decode_stop(BytesView body);

// ---- client --------------------------------------------------------------------------

// A refusal by the relay, attached to the error (Error::find_detail<RelayRefusal>()).
struct RelayRefusal {
  RelayStatus status = RelayStatus::Unused;
};

// A slot held on a relay.
struct Reservation {
  PeerId relay;
  std::chrono::system_clock::time_point expire;
  // The relay's public addresses, each ending in /p2p/<relay>.
  std::vector<Multiaddr> addrs;
  Bytes voucher;  // the signed voucher as sent; advisory, kept as it came
  std::optional<RelayLimit> limit;
  // The addresses others reach us at through this relay: each address + "/p2p-circuit".
  std::vector<Multiaddr> circuit_addrs() const;
};

struct RelayClientOptions {
  std::chrono::milliseconds reserve_timeout{30000};  // one RESERVE exchange
  std::chrono::milliseconds stop_timeout{15000};     // reading the relay's stop CONNECT
};

// The relay transport of one host: dials circuit addresses ("/p2p/R/p2p-circuit/p2p/X",
// optionally with R's address in front), serves "/libp2p/circuit/relay/0.2.0/stop" for
// relays it holds a reservation on, and makes reservations.
class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  // Registers the transport and the stop handler on the host.
  static std::shared_ptr<RelayClient> attach(std::shared_ptr<Host> host, RelayClientOptions opts = {});

  // Connects to the relay (with `addrs` when it is not connected) and reserves a slot.
  // Never over a relayed connection.
  Task<Result<Reservation>> reserve(PeerId relay, std::vector<Multiaddr> addrs = {});
  // The reservations obtained so far that have not expired, by relay.
  std::vector<Reservation> reservations() const;
  void forget_reservation(const PeerId& relay);

  // Called for every relayed connection that a relay handed us and that came up.
  using InboundListener = std::function<void(const ConnectionInfo&)>;
  void on_inbound(InboundListener fn);

  struct Impl;
  explicit RelayClient(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// ---- automatic relay service -------------------------------------------------------------

struct RelayCandidate {
  PeerId id;
  std::vector<Multiaddr> addrs;  // transport addresses, without /p2p/<id>
};

struct AutoRelayOptions {
  // The relays to use; when empty, candidates come from `peer_source`.
  std::vector<RelayCandidate> static_relays;
  // Asked for up to n candidates whenever more relays are wanted.
  std::function<Task<std::vector<RelayCandidate>>(size_t n)> peer_source;
  std::chrono::milliseconds boot_delay{30000};  // from the start of the service to the first search
  size_t min_candidates = 1;                    // fewer candidates than this: wait and search again
  size_t max_reservations = 2;                  // relays to hold
  // Wait for the host's reachability to become Private before using relays (the default);
  // when false the service starts at once.
  bool wait_for_private = true;
  std::chrono::milliseconds retry_interval{60000};  // the next search after a shortfall
  std::chrono::milliseconds connect_timeout{15000};
  // A reservation is renewed when it ends within this time.
  std::chrono::milliseconds refresh_before{std::chrono::minutes(5)};
};

// Keeps reservations on up to max_reservations relays, renews them, replaces relays that
// went away, and publishes RelayAddressesUpdated with the circuit addresses of all relays
// held whenever that list changes.
class AutoRelay {
 public:
  static std::shared_ptr<AutoRelay> start(std::shared_ptr<Host> host, std::shared_ptr<RelayClient> client,
                                          AutoRelayOptions opts);
  ~AutoRelay();
  void stop();
  std::vector<Multiaddr> relay_addrs() const;

  struct Impl;
  explicit AutoRelay(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kb::p2p
