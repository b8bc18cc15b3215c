// Test helper: a node's inside as tests see it (its services, stores and limits, and the
// peer handlers), which the node's public face keeps to itself. For tests and fuzz
// targets only.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/node/node.hpp"

namespace kb::node::testing {

struct NodeProbe {
  Node& node;

  PairedStore& paired() const { return node.pairing_service_.paired(); }
  PairingWindow& pairing() const { return node.pairing_service_.pairing(); }
  ShareStore& shares() const { return node.share_service_.store(); }
  // The tunnel limits, made on first use.
  TunnelState& tun() const { return node.tunnels_.tun(); }
  WindowLimiter& share_lim() const { return node.gates_.share_lim(); }
  WindowLimiter& stream_limiter() const { return node.gates_.stream_limiter(); }
  FileSlots& file_slots() const { return node.file_slots_; }
  DiskReserve& disk_reserve() const { return node.disk_reserve_; }
  ControlFunc control_func() const { return node.share_service_.control_func(); }
  // Puts other share hooks in place of the node's share store (see PairingService).
  void set_share_hooks(PairingService::ShareHooks h) const { node.pairing_service_.set_share_hooks(std::move(h)); }

  // The server host while it runs, else the client host; null when neither exists.
  std::shared_ptr<p2p::Host> current_host() const { return node.hosts_.current_host(); }
  Task<Result<void>> retry_stale(p2p::PeerId peer, std::function<Task<Result<void>>()> op) const {
    return node.hosts_.retry_stale(std::move(peer), std::move(op));
  }

  // The gate the host puts before the line protocols (msg, file): refusal lines
  // "FERNHOLD_ERR: not paired" and "FERNHOLD_ERR: rate limited", counted by stream_limiter.
  p2p::StreamHandler require_paired(p2p::StreamHandler next) const {
    return node.gates_.require_paired(std::move(next));
  }
  // The peer handlers themselves, without the gates the host puts before msg and file.
  p2p::StreamHandler handle_pair() const { return node.pairing_service_.handle_pair(); }
  Task<void> handle_msg(std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) const {
    return node.transfers_.handle_msg(std::move(s), std::move(info));
  }
  Task<void> handle_file(std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) const {
    return node.transfers_.handle_file(std::move(s), std::move(info));
  }
};

inline NodeProbe probe(Node& n) { return NodeProbe{n}; }

}  // namespace kb::node::testing
