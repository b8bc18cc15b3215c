#include "internal/node/gate/gates.hpp"
#include "internal/node/wire/refuse.hpp"
#include "internal/node/wire/text.hpp"

namespace kb::node {

namespace {

// A free coroutine with its state in parameters, so the frame never points into the
// handler object the host may drop while the stream is still being served.
Task<void> gate_frame(std::weak_ptr<const void> life, Gates* gates, p2p::StreamHandler next,
                      std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) {
  const auto alive = life.lock();
  if (!alive) {
    s->reset();
    co_return;
  }
  NodeContext* node = &gates->context();
  const p2p::PeerId& peer = info.conn.peer;  // proven by the secure channel
  const std::string id = peer.to_base58();
  if (!gates->paired().has(id)) {
    if (node->deny_log().allow(id)) node->emit(ev::Denied{id, info.protocol, info.conn.remote_addr});
    co_await reject_frame(std::move(s), "not_paired", "not paired");
    co_return;
  }
  if (!gates->share_lim().allow(id)) {
    if (node->deny_log().allow(id)) node->emit(ev::RateLimited{id, info.protocol});
    co_await reject_frame(std::move(s), "rate_limited", "rate limited");
    co_return;
  }
  gates->paired().touch(id);
  co_await next(std::move(s), std::move(info));
}

}  // namespace

p2p::StreamHandler Gates::require_paired_frame(p2p::StreamHandler next) {
  return [life = ctx_.lifetime(), gates = this, next = std::move(next)](std::shared_ptr<p2p::MuxedStream> s,
                                                                        p2p::StreamInfo info) {
    return gate_frame(life, gates, next, std::move(s), std::move(info));
  };
}

}  // namespace kb::node
