// The gates in front of the node's protocols: paired peers only (on the client host,
// this device's saved homes only), each at its rate, and files only from devices whose
// inbox is open. A refused peer gets at most one event in 10 s (the context's deny_log).
#pragma once

#include "internal/node/context.hpp"
#include "internal/node/gate/limiter.hpp"
#include "internal/node/pairing/pairing_store.hpp"

namespace kb::node {

class Gates {
 public:
  Gates(NodeContext& ctx, PairedStore& paired, const Options& opt);

  // The framed protocols: an unpaired peer gets the error frame "not_paired", a paired
  // one over its rate the frame "rate_limited"; otherwise the peer counts as seen and
  // `next` runs.
  p2p::StreamHandler require_paired_frame(p2p::StreamHandler next);
  // The line protocols (msg, file): refusal lines "FERNHOLD_ERR: not paired" and
  // "FERNHOLD_ERR: rate limited", counted by stream_limiter.
  p2p::StreamHandler require_paired(p2p::StreamHandler next);
  // The same on the client host, for the homes this device saved (is_saved_home): anyone
  // else, a device paired with it included, gets "FERNHOLD_ERR: not paired".
  p2p::StreamHandler require_saved_home(p2p::StreamHandler next);
  // Refuses a device whose inbox is switched off with "FILE_ERR: forbidden".
  p2p::StreamHandler require_inbox(p2p::StreamHandler next);

  WindowLimiter& stream_limiter() { return stream_limiter_; }
  WindowLimiter& share_lim() { return share_lim_; }
  NodeContext& context() { return ctx_; }
  PairedStore& paired() { return paired_; }

 private:
  NodeContext& ctx_;
  PairedStore& paired_;
  WindowLimiter stream_limiter_;  // the line protocols
  WindowLimiter share_lim_;       // the framed protocols
};

}  // namespace kb::node
