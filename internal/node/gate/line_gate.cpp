// The gates in front of the line protocols: paired peers only (on the client host, this
// device's saved homes only), at their rate, and files only from devices whose inbox is
// open.
#include "internal/node/gate/gates.hpp"
#include "internal/node/wire/refuse.hpp"
#include "internal/node/wire/text.hpp"

namespace kb::node {

using namespace std::chrono_literals;

namespace {

// The one place where these gates read the paired-device store.
struct PairedView {
  PairedStore& store;
  bool has(const std::string& id) const { return store.has(id); }
  void touch(const std::string& id) const { store.touch(id); }
  bool inbox_off(const std::string& id) const {
    const auto d = store.get(id);
    return d && !d->inbox_allowed();
  }
};

// Whom a line gate lets in: the devices paired with this home, or the homes this device
// saved, which answer it while it does not share.
enum class Admits { paired_devices, saved_homes };

bool admitted(const NodeContext& node, const PairedView& paired, Admits who, const std::string& id) {
  if (who == Admits::paired_devices) return paired.has(id);
  return node.opt().is_saved_home && node.opt().is_saved_home(id);
}

// Free coroutines with their state in parameters, so the frame never points into the
// handler object the host may drop while the stream is still being served.
Task<void> gate_line(std::weak_ptr<const void> life, Gates* gates, Admits who, p2p::StreamHandler next,
                     std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) {
  const auto alive = life.lock();
  if (!alive) {
    s->reset();
    co_return;
  }
  NodeContext* node = &gates->context();
  const PairedView paired{gates->paired()};
  const p2p::PeerId& peer = info.conn.peer;  // proven by the secure channel
  const std::string id = peer.to_base58();
  if (!admitted(*node, paired, who, id)) {
    if (node->deny_log().allow(id)) node->emit(ev::Denied{id, info.protocol, info.conn.remote_addr});
    co_await reject_stream(std::move(s), "FERNHOLD_ERR: not paired");
    co_return;
  }
  if (!gates->stream_limiter().allow(id)) {
    if (node->deny_log().allow(id)) node->emit(ev::RateLimited{id, info.protocol});
    co_await reject_stream(std::move(s), "FERNHOLD_ERR: rate limited");
    co_return;
  }
  if (who == Admits::paired_devices) paired.touch(id);  // a saved home has no paired record
  co_await next(std::move(s), std::move(info));
}

Task<void> gate_inbox(std::weak_ptr<const void> life, Gates* gates, p2p::StreamHandler next,
                      std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) {
  const auto alive = life.lock();
  if (!alive) {
    s->reset();
    co_return;
  }
  if (PairedView{gates->paired()}.inbox_off(info.conn.peer.to_base58())) {
    co_await reject_stream(std::move(s), "FILE_ERR: forbidden");
    co_return;
  }
  co_await next(std::move(s), std::move(info));
}

}  // namespace

Gates::Gates(NodeContext& ctx, PairedStore& paired, const Options& opt)
    : ctx_(ctx), paired_(paired), stream_limiter_(60, 60s, opt.steady_now), share_lim_(1200, 60s, opt.steady_now) {}

p2p::StreamHandler Gates::require_paired(p2p::StreamHandler next) {
  return [life = ctx_.lifetime(), gates = this, next = std::move(next)](std::shared_ptr<p2p::MuxedStream> s,
                                                                        p2p::StreamInfo info) {
    return gate_line(life, gates, Admits::paired_devices, next, std::move(s), std::move(info));
  };
}

p2p::StreamHandler Gates::require_saved_home(p2p::StreamHandler next) {
  return [life = ctx_.lifetime(), gates = this, next = std::move(next)](std::shared_ptr<p2p::MuxedStream> s,
                                                                        p2p::StreamInfo info) {
    return gate_line(life, gates, Admits::saved_homes, next, std::move(s), std::move(info));
  };
}

p2p::StreamHandler Gates::require_inbox(p2p::StreamHandler next) {
  return [life = ctx_.lifetime(), gates = this, next = std::move(next)](std::shared_ptr<p2p::MuxedStream> s,
                                                                        p2p::StreamInfo info) {
    return gate_inbox(life, gates, next, std::move(s), std::move(info));
  };
}

}  // namespace kb::node
