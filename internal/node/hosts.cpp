// The node's two hosts and its outbound streams.
#include <array>
#include <optional>
#include <utility>

#include "internal/node/errors.hpp"
#include "internal/node/filename.hpp"
#include "internal/node/node.hpp"
#include "internal/node/protocols.hpp"
#include "internal/node/refuse.hpp"
#include "internal/node/reply.hpp"
#include "internal/node/share_addrs.hpp"
#include "internal/p2p/host/connmgr.hpp"
#include "internal/util/files.hpp"
#include "internal/util/timeout.hpp"

namespace kb::node {

using namespace std::chrono_literals;

namespace {

constexpr std::array<std::string_view, 4> kServerListen{"/ip4/0.0.0.0/tcp/%d", "/ip4/0.0.0.0/udp/%d/quic-v1",
                                                        "/ip6/::/tcp/%d", "/ip6/::/udp/%d/quic-v1"};
constexpr std::array<std::string_view, 4> kClientListen{"/ip6/::/udp/0/quic-v1", "/ip6/::/tcp/0",
                                                        "/ip4/0.0.0.0/udp/0/quic-v1", "/ip4/0.0.0.0/tcp/0"};

// What the connection manager and resource manager of a home allow.
void hardeningOptions(p2p::HostOptions& o) {
  o.limits = std::make_shared<p2p::ResourceLimits>(p2p::hardened_limits());
  o.connmgr = std::make_shared<p2p::ConnManagerConfig>(p2p::ConnManagerConfig{
      .low_water = 32,
      .high_water = 96,
      .grace_period = 60s,
  });
}

// `port` fills the formats' %d; without it the texts are used as they are.
Result<void> addListen(p2p::HostOptions& o, std::span<const std::string_view> formats, std::optional<int> port) {
  for (auto f : formats) {
    auto a = p2p::Multiaddr::parse(port ? util::sprintf(f, *port) : std::string(f));
    if (!a) return fail(a.error());
    o.listen_addrs.push_back(std::move(*a));
  }
  return {};
}

// Until their own handlers land, a peer asking for these gets a clear refusal instead of
// a protocol it could take for an old home.
Task<void> answerUnsupported(std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo) {
  co_await rejectFrame(std::move(s), "unsupported", "");
}

Error deadlineExceeded() { return Error::wrap("context deadline exceeded", p2p::ErrTimeout); }

// Connecting and opening the stream, the part of `open` bounded by its time-out.
// `connected` tells the caller which part a time-out cut short.
Task<Result<std::shared_ptr<p2p::MuxedStream>>> connectAndOpen(std::shared_ptr<p2p::Host> host,
                                                               std::shared_ptr<node::Dialer> dialer,
                                                               PeerAddrInfo target, std::string protocol,
                                                               std::shared_ptr<bool> connected) {
  const p2p::StreamOptions limited{.allow_limited = true};
  const p2p::PeerId peer = target.ID;
  // No dial strategy of our own yet: the dialer connects.
  if (auto r = co_await dialer->Connect(*host, std::move(target), limited); !r) {
    co_return fail(util::errorf("%w: %v", ErrConnectFailed, r.error()));
  }
  *connected = true;
  std::vector<std::string> protocols{std::move(protocol)};
  auto s = co_await host->new_stream(peer, std::move(protocols), limited);
  if (!s) co_return fail(s.error());
  co_return std::move(s->first);
}

}  // namespace

std::function<void(std::string)> Node::hostLog() const {
  return [weak = weak_from_this()](std::string text) {
    if (auto n = weak.lock()) n->emit(ev::HostWarning, {}, text);
  };
}

Result<p2p::HostOptions> Node::serverOptions() const {
  p2p::HostOptions o;
  hardeningOptions(o);
  o.identity = priv_;
  if (auto r = addListen(o, kServerListen, opt_.Port); !r) return fail(r.error());
  o.log = hostLog();
  for (const auto& extra : opt_.ExtraOptions) extra(o);
  return o;
}

p2p::HostOptions Node::clientOptions() const {
  p2p::HostOptions o;
  o.identity = priv_;
  o.log = hostLog();
  for (const auto& extra : opt_.ExtraOptions) extra(o);
  (void)addListen(o, kClientListen, std::nullopt);  // fixed texts, always valid
  return o;
}

void Node::registerHandlers(p2p::Host& host) {
  host.set_stream_handler(std::string(proto::Pair), handlePair());
  // The msg and file protocols are registered here by their own handlers when those
  // land; until then a peer asking for them is told the protocol is not spoken.
  for (auto id : {proto::Info, proto::Share, proto::Tunnel}) {
    host.set_stream_handler(std::string(id), requirePairedFrame(answerUnsupported));
  }
}

Result<void> Node::StartHost() {
  std::lock_guard lk(mu_);
  if (srv_) return {};
  if (cli_) std::exchange(cli_, nullptr)->close();

  auto opts = serverOptions();
  if (!opts) return fail(opts.error());
  auto host = p2p::Host::create(ex_, std::move(*opts));
  if (!host) return fail(util::errorf("start host on port %d: %w", opt_.Port, host.error()));

  if (opt_.RecvDir) {
    const auto dir = opt_.RecvDir();
    if (!dir.empty()) {
      (void)util::make_dir_all(dir, 0700);
      cleanupPartFiles(dir);
    }
  }
  registerHandlers(**host);
  srv_ = std::move(*host);
  emit(ev::HostStart, {}, kCoreVersion, id_.to_base58(), opt_.Port, paired_.count());
  return {};
}

void Node::StopHost() {
  std::shared_ptr<p2p::Host> srv;
  {
    std::lock_guard lk(mu_);
    srv = std::exchange(srv_, nullptr);
  }
  // A code never outlives the server host; its pending expiry timers are moot now.
  EndPairing();
  advert_.stopAdvert();
  cancelTimers();
  if (!srv) return;
  srv->close();
  emit(ev::HostStop, {});
}

void Node::Close() {
  StopHost();
  std::lock_guard lk(mu_);
  if (cli_) std::exchange(cli_, nullptr)->close();
}

bool Node::Running() const {
  std::lock_guard lk(mu_);
  return srv_ != nullptr;
}

Result<std::shared_ptr<p2p::Host>> Node::dialHost() {
  std::lock_guard lk(mu_);
  if (srv_) return srv_;
  if (cli_) return cli_;
  auto host = p2p::Host::create(ex_, clientOptions());
  if (!host) return fail(host.error());
  cli_ = std::move(*host);
  return cli_;
}

Task<Result<std::shared_ptr<p2p::MuxedStream>>> Node::open(p2p::PeerId peer, std::vector<p2p::Multiaddr> addrs,
                                                             std::string protocol) {
  auto host = dialHost();
  if (!host) co_return fail(util::errorf("%w: start node: %v", ErrConnectFailed, host.error()));
  if (peer == (*host)->id()) co_return fail(ErrSelf);

  auto connected = std::make_shared<bool>(false);
  PeerAddrInfo target{std::move(peer), std::move(addrs)};
  auto attempt = connectAndOpen(*host, opt_.Dialer, std::move(target), std::move(protocol), connected);
  auto s = co_await util::with_timeout(std::move(attempt), kOpenTimeout, deadlineExceeded());
  if (!s && !*connected && !s.error().is(ErrConnectFailed)) {
    co_return fail(util::errorf("%w: %v", ErrConnectFailed, s.error()));
  }
  co_return s;
}

Task<Result<void>> Node::retryStale(p2p::PeerId peer, std::function<Task<Result<void>>()> op) {
  auto r = co_await op();
  if (r || !looksStale(r.error())) co_return r;
  if (auto host = dialHost()) (*host)->close_peer(peer);
  co_return co_await op();
}

std::vector<std::string> Node::ShareAddrs() const {
  std::shared_ptr<p2p::Host> srv;
  {
    std::lock_guard lk(mu_);
    srv = srv_;
  }
  if (!srv) return {};
  // No port mapping yet, so no stable addresses to add.
  return rankShareAddrs(srv->addrs(), virtualIPs(), {});
}

}  // namespace kb::node
