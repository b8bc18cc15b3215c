// Small pieces of the dial strategy: address lists, the connections to a peer, and the
// stream that remembers the connection it runs on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/p2p/host/host.hpp"

namespace kb::node {

inline constexpr std::chrono::seconds kCandidateTimeout{12};
inline constexpr std::chrono::seconds kBootstrapWait{15};
inline constexpr std::chrono::seconds kLookupPause{3};
inline constexpr std::chrono::seconds kDirectWait{12};

bool is_circuit(const p2p::Multiaddr& a);
// Without empty addresses and repeats (same text), first occurrence kept, order kept.
std::vector<p2p::Multiaddr> dedupe_addrs(std::vector<p2p::Multiaddr> addrs);
// With `relay_only`, only the circuit addresses.
std::vector<p2p::Multiaddr> filter_addrs(std::vector<p2p::Multiaddr> addrs, bool relay_only);
// The part before the first line feed, trimmed; a text without one comes back unchanged.
std::string first_line(std::string_view text);
// The base58 id of the relay before the first circuit component, or "".
std::string relay_id_of_circuit(const p2p::Multiaddr& a);

// Whether there is a connection and every one is a relay circuit.
bool only_relayed(const std::vector<p2p::ConnectionInfo>& conns);
// Direct over relayed, then unlimited over limited; the first of equals.
std::optional<p2p::ConnectionInfo> best_conn(const std::vector<p2p::ConnectionInfo>& conns);
// "none", or "direct"/"relayed", ",limited" when limited, a blank and the remote address.
std::string conn_desc(const std::optional<p2p::ConnectionInfo>& c);
// "relay", "tcp", "quic" ("ipv6/" before an IPv6 one) of each connection, joined by ",".
std::string conn_kinds(const std::vector<p2p::ConnectionInfo>& conns);
// "direct " and the direct kinds joined by "+", "relayed (limited)", "relayed" or "".
std::string conn_path(const std::vector<p2p::ConnectionInfo>& conns);

// An outbound stream with the connection it was opened on, so that a transfer can ask
// whether that connection is a limited relay.
class ConnStream final : public p2p::MuxedStream {
 public:
  ConnStream(std::shared_ptr<p2p::MuxedStream> inner, p2p::ConnectionInfo conn)
      : inner_(std::move(inner)), conn_(std::move(conn)) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override { return inner_->read_some(buf); }
  Task<Result<void>> write(p2p::BytesView data) override { return inner_->write(data); }
  Task<Result<void>> close_write() override { return inner_->close_write(); }
  Task<void> close() override { return inner_->close(); }
  void reset() override { inner_->reset(); }
  void set_read_deadline(Clock::time_point t) override { inner_->set_read_deadline(t); }
  void set_write_deadline(Clock::time_point t) override { inner_->set_write_deadline(t); }
  const p2p::ConnectionInfo& conn() const { return conn_; }

 private:
  std::shared_ptr<p2p::MuxedStream> inner_;
  p2p::ConnectionInfo conn_;
};

// The connection of a stream that `open` gave, or null.
const p2p::ConnectionInfo* stream_conn(const p2p::MuxedStream& s);

}  // namespace kb::node
