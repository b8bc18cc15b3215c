// The gates in front of the line protocols: paired peers only, at their rate, and files
// only from devices whose inbox is open.
#include "internal/node/node.hpp"
#include "internal/node/wire/refuse.hpp"
#include "internal/node/wire/text.hpp"

namespace kb::node {

namespace {

// The one place where these gates read the paired-device store.
struct PairedView {
  Node& node;
  bool has(const std::string& id) const { return node.paired().has(id); }
  void touch(const std::string& id) const { node.paired().touch(id); }
  bool inboxOff(const std::string& id) const {
    const auto d = node.paired().get(id);
    return d && !d->InboxAllowed();
  }
};

// Free coroutines with their state in parameters, so the frame never points into the
// handler object the host may drop while the stream is still being served.
Task<void> gateLine(std::weak_ptr<Node> weak, p2p::StreamHandler next, std::shared_ptr<p2p::MuxedStream> s,
                    p2p::StreamInfo info) {
  const auto node = weak.lock();
  if (!node) {
    s->reset();
    co_return;
  }
  const PairedView paired{*node};
  const p2p::PeerId& peer = info.conn.peer;  // proven by the secure channel
  const std::string id = peer.to_base58();
  if (!paired.has(id)) {
    if (node->denyLog().allow(id)) node->emit(ev::Denied, idVars(peer), id, info.protocol, info.conn.remote_addr);
    co_await rejectStream(std::move(s), "FERNHOLD_ERR: not paired");
    co_return;
  }
  if (!node->streamLimiter().allow(id)) {
    if (node->denyLog().allow(id)) {
      node->emit(ev::RateLimited, Vars{{"id", shortId(id)}}, shortId(id), info.protocol);
    }
    co_await rejectStream(std::move(s), "FERNHOLD_ERR: rate limited");
    co_return;
  }
  paired.touch(id);
  co_await next(std::move(s), std::move(info));
}

Task<void> gateInbox(std::weak_ptr<Node> weak, p2p::StreamHandler next, std::shared_ptr<p2p::MuxedStream> s,
                     p2p::StreamInfo info) {
  const auto node = weak.lock();
  if (!node) {
    s->reset();
    co_return;
  }
  if (PairedView{*node}.inboxOff(info.conn.peer.to_base58())) {
    co_await rejectStream(std::move(s), "FILE_ERR: forbidden");
    co_return;
  }
  co_await next(std::move(s), std::move(info));
}

}  // namespace

p2p::StreamHandler Node::requirePaired(p2p::StreamHandler next) {
  return [weak = weak_from_this(), next = std::move(next)](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) {
    return gateLine(weak, next, std::move(s), std::move(info));
  };
}

p2p::StreamHandler Node::requireInbox(p2p::StreamHandler next) {
  return [weak = weak_from_this(), next = std::move(next)](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) {
    return gateInbox(weak, next, std::move(s), std::move(info));
  };
}

}  // namespace kb::node
