#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>

#include "internal/p2p/host/host.hpp"
#include "internal/p2p/host/peerstore.hpp"
#include "internal/p2p/kad/detail/lookup.hpp"
#include "internal/p2p/kad/detail/routing_table.hpp"
#include "internal/p2p/kad/detail/run_all.hpp"
#include "internal/p2p/kad/detail/wire.hpp"
#include "internal/p2p/kad/kad.hpp"
#include "internal/util/async/signal.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::p2p {

using kad::Key;
using kad::Message;
using kad::MessageType;

namespace {

// Bucket refreshes look for a random peer id in the bucket's range by trying random ids;
// past this prefix length that costs too much and such buckets fill by themselves.
constexpr size_t kMaxRefreshCpl = 15;
constexpr size_t kMaxRefreshBuckets = 16;

const Error ErrDhtClosed = Error::sentinel("kad: closed");

// A random sha2-256 peer id whose key shares exactly `cpl` leading bits with `self`.
std::optional<PeerId> random_peer_in_bucket(const Key& self, size_t cpl) {
  for (size_t tries = 0; tries < (size_t{1} << (cpl + 4)); ++tries) {
    uint8_t seed[32];
    RAND_bytes(seed, sizeof seed);
    auto id = PeerId::from_bytes(Multihash::sha256(seed).encode());
    if (id && kad::common_prefix_len(self, kad::key_of(id->bytes())) == cpl) return std::move(*id);
  }
  return std::nullopt;
}

}  // namespace

struct Dht::Impl {
  Executor ex;
  std::shared_ptr<Host> host;
  DhtOptions opts;
  std::vector<PeerAddrs> bootstrap;
  kad::RoutingTable table;
  std::atomic<bool> closed{false};
  std::weak_ptr<Dht> owner;  // spawned requests keep the DHT alive through it

  Impl(Executor e, std::shared_ptr<Host> h, DhtOptions o)
      : ex(std::move(e)),
        host(std::move(h)),
        opts(std::move(o)),
        bootstrap(opts.bootstrap_peers ? *opts.bootstrap_peers : default_bootstrap_peers()),
        table(host->id(), opts.k) {
    if (!opts.txt_resolver) opts.txt_resolver = system_txt_lookup;
  }

  void log(const std::string& text) const {
    if (opts.log) opts.log(text);
  }

  // Peers named in an answer: their addresses go to the peer store for a short while,
  // so the lookup can dial them.
  void remember(const std::vector<PeerAddrs>& peers) {
    auto now = Clock::now();
    for (const auto& p : peers) {
      if (p.id == host->id() || p.addrs.empty()) continue;
      host->peerstore().add_addrs(p.id, p.addrs, kTempAddrTtl, now);
    }
  }

  // One request and its answer on a fresh stream. The answer must be of the request's
  // type and, when it names one, about its key.
  Task<Result<Message>> request(PeerId peer, Message req) {
    auto run = [&]() -> Task<Result<Message>> {
      std::vector<std::string> protos{std::string(kKadProtocol)};
      auto opened = co_await host->new_stream(peer, std::move(protos));
      if (!opened) co_return std::unexpected(opened.error());
      auto s = opened->first;
      s->set_deadline(Clock::now() + opts.request_timeout);
      Bytes body = kad::encode(req);
      auto w = co_await write_delimited(*s, body);
      if (!w) {
        s->reset();
        co_return std::unexpected(w.error());
      }
      auto answer = co_await read_delimited(*s, kad::kMaxMessageSize);
      if (!answer) {
        s->reset();
        co_return fail(Error::wrap("kad: reading the answer: " + answer.error().message(), answer.error()));
      }
      co_await s->close();
      auto msg = kad::decode(*answer);
      if (!msg) co_return std::unexpected(msg.error());
      // Some servers leave the key out of FIND_NODE answers; a key that is there must match.
      if (msg->type != req.type || (!msg->key.empty() && msg->key != req.key)) {
        co_return fail("kad: answer does not match the request");
      }
      co_return std::move(*msg);
    };
    co_return co_await util::with_timeout(run(), opts.request_timeout, ErrTimeout);
  }

  // Sends a message that gets no answer (ADD_PROVIDER).
  Task<Result<void>> send(PeerId peer, Message m) {
    auto run = [&]() -> Task<Result<void>> {
      std::vector<std::string> protos{std::string(kKadProtocol)};
      auto opened = co_await host->new_stream(peer, std::move(protos));
      if (!opened) co_return std::unexpected(opened.error());
      auto s = opened->first;
      s->set_deadline(Clock::now() + opts.request_timeout);
      Bytes body = kad::encode(m);
      auto w = co_await write_delimited(*s, body);
      if (!w) {
        s->reset();
        co_return std::unexpected(w.error());
      }
      co_await s->close();
      co_return Result<void>{};
    };
    co_return co_await util::with_timeout(run(), opts.request_timeout, ErrTimeout);
  }

  // Called with each answer; returns true to end the lookup early.
  using OnAnswer = std::function<bool(const PeerId&, const Message&)>;

  struct LookupOutcome {
    std::vector<PeerId> closest;  // peers that answered, closest first
    size_t asked = 0;
  };

  // The iterative lookup: alpha requests in flight, each bounded by request_timeout,
  // the whole bounded by query_timeout and max_requests, so it always ends.
  Task<Result<LookupOutcome>> lookup(Bytes key, MessageType type, OnAnswer on_answer) {
    if (closed) co_return fail(ErrDhtClosed);
    Key target = kad::key_of(key);
    kad::Lookup lk(target, host->id(), opts.k, opts.alpha, opts.max_requests);
    auto seeds = table.closest(target, opts.k);
    if (seeds.empty()) co_return fail("kad: routing table is empty");
    lk.add(seeds);

    struct Shared {
      explicit Shared(Executor e) : wake(e), timer(e) {}
      util::Signal wake;
      asio::steady_timer timer;
      std::mutex mu;
      std::deque<std::pair<PeerId, Result<Message>>> answers;
    };
    auto sh = std::make_shared<Shared>(ex);
    auto deadline = Clock::now() + opts.query_timeout;
    sh->timer.expires_at(deadline);
    sh->timer.async_wait([sh](boost::system::error_code) { sh->wake.set(); });

    bool stop = false;
    while (!stop && !closed && Clock::now() < deadline) {
      for (const auto& p : lk.next()) {
        Message req{type, key, {}, {}};
        asio::co_spawn(
            asio::make_strand(ex),
            [this, keep = owner.lock(), sh, p, req = std::move(req)]() -> Task<void> {
              auto r = co_await request(p, req);
              {
                std::lock_guard l(sh->mu);
                sh->answers.emplace_back(p, std::move(r));
              }
              sh->wake.set();
            },
            asio::detached);
      }
      if (lk.done()) break;
      co_await sh->wake.wait();
      std::deque<std::pair<PeerId, Result<Message>>> got;
      {
        std::lock_guard l(sh->mu);
        got.swap(sh->answers);
      }
      for (auto& [peer, r] : got) {
        if (!r) {
          if (!r.error().is(ErrDhtClosed)) log("kad: " + peer.to_base58() + ": " + r.error().message());
          table.remove(peer);
          lk.on_failure(peer);
          continue;
        }
        table.add(peer, Clock::now());
        remember(r->closer);
        std::vector<PeerId> ids;
        for (const auto& c : r->closer) {
          if (c.id != peer) ids.push_back(c.id);
        }
        lk.on_success(peer, ids);
        if (!stop && on_answer && on_answer(peer, *r)) stop = true;
      }
    }
    sh->timer.cancel();
    co_return LookupOutcome{lk.closest_answered(opts.k), lk.requests()};
  }

  PeerAddrs record_of(const PeerId& p) { return PeerAddrs{p, host->peerstore().addrs(p, Clock::now())}; }
};

Dht::Dht(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Dht::~Dht() { close(); }

Result<std::shared_ptr<Dht>> Dht::create(Executor ex, std::shared_ptr<Host> host, DhtOptions opts) {
  if (!host) return fail("kad: no host");
  if (opts.k == 0 || opts.alpha == 0) return fail("kad: k and alpha must be positive");
  if (!opts.workers) return fail("kad: no worker pool");
  auto impl = std::make_unique<Impl>(std::move(ex), std::move(host), std::move(opts));
  std::shared_ptr<Dht> dht(new Dht(std::move(impl)));
  dht->impl_->owner = dht;
  return dht;
}

void Dht::close() { impl_->closed = true; }

const std::vector<PeerAddrs>& Dht::bootstrap_peers() const { return impl_->bootstrap; }

size_t Dht::routing_table_size() const { return impl_->table.size(); }

std::vector<PeerId> Dht::routing_table_peers() const { return impl_->table.peers(); }

Task<BootstrapReport> Dht::bootstrap() {
  auto self = shared_from_this();
  Impl* impl = impl_.get();
  BootstrapReport report{0, impl->bootstrap.size()};
  if (impl->closed) co_return report;
  // "/dnsaddr" names are resolved on the worker pool: the system resolver blocks.
  auto resolve = [peers = impl->bootstrap, txt = impl->opts.txt_resolver]() mutable {
    for (auto& p : peers) p.addrs = resolve_dnsaddrs(p.addrs, txt);
    return std::move(peers);
  };
  auto resolved = co_await impl->opts.workers->run(std::move(resolve));
  // Only a pool that was shut down gives no answer; then nobody is dialled.
  std::vector<PeerAddrs> peers = resolved ? std::move(*resolved) : std::vector<PeerAddrs>{};

  std::vector<std::function<Task<bool>()>> jobs;
  for (const auto& p : peers) {
    jobs.push_back([impl, p]() -> Task<bool> {
      if (p.addrs.empty() || impl->closed) co_return false;
      auto r = co_await util::with_timeout(impl->host->connect(p.id, p.addrs), impl->opts.dial_timeout, ErrTimeout);
      if (!r) {
        impl->log("kad: bootstrap peer " + p.id.to_base58() + ": " + r.error().message());
        co_return false;
      }
      // Bootstrap peers are DHT servers by configuration; one that fails a request
      // leaves the table again.
      impl->table.add(p.id, Clock::now());
      co_return true;
    });
  }
  auto results = co_await kad::run_all<bool>(impl->ex, std::move(jobs));
  report.reached = static_cast<size_t>(std::count(results.begin(), results.end(), true));
  co_await refresh();
  co_return report;
}

Task<void> Dht::refresh() {
  auto self = shared_from_this();
  Impl* impl = impl_.get();
  auto own = co_await impl->lookup(impl->host->id().bytes(), MessageType::FindNode, nullptr);
  if (!own) co_return;
  Key me = kad::key_of(impl->host->id().bytes());
  std::vector<std::function<Task<bool>()>> jobs;
  for (size_t cpl : impl->table.nonempty_buckets()) {
    if (cpl > kMaxRefreshCpl || jobs.size() >= kMaxRefreshBuckets) break;
    auto target = random_peer_in_bucket(me, cpl);
    if (!target) continue;
    jobs.push_back([impl, id = *target]() -> Task<bool> {
      auto r = co_await impl->lookup(id.bytes(), MessageType::FindNode, nullptr);
      co_return r.has_value();
    });
  }
  co_await kad::run_all<bool>(impl->ex, std::move(jobs));
}

Task<Result<std::vector<PeerAddrs>>> Dht::get_closest_peers(Bytes key) {
  auto self = shared_from_this();
  auto r = co_await impl_->lookup(std::move(key), MessageType::FindNode, nullptr);
  if (!r) co_return std::unexpected(r.error());
  std::vector<PeerAddrs> out;
  for (const auto& p : r->closest) out.push_back(impl_->record_of(p));
  co_return out;
}

Task<Result<PeerAddrs>> Dht::find_peer(PeerId peer) {
  auto self = shared_from_this();
  if (peer == impl_->host->id()) co_return fail("kad: cannot look up our own id");
  if (impl_->host->connectedness(peer) != Connectedness::NotConnected) {
    auto rec = impl_->record_of(peer);
    if (!rec.addrs.empty()) co_return rec;
  }
  std::optional<PeerAddrs> found;
  auto on_answer = [&](const PeerId&, const Message& m) {
    for (const auto& c : m.closer) {
      if (c.id == peer && !c.addrs.empty()) {
        found = c;
        return true;
      }
    }
    return false;
  };
  auto r = co_await impl_->lookup(peer.bytes(), MessageType::FindNode, on_answer);
  if (!r) co_return std::unexpected(r.error());
  if (!found) co_return fail("kad: peer " + peer.to_base58() + " not found");
  co_return std::move(*found);
}

Task<Result<void>> Dht::provide(Cid cid) {
  auto self = shared_from_this();
  Impl* impl = impl_.get();
  Bytes key = cid.hash.encode();
  auto closest = co_await get_closest_peers(key);
  if (!closest) co_return std::unexpected(closest.error());
  if (closest->empty()) co_return fail("kad: no peer to store the provider record");
  PeerAddrs me{impl->host->id(), impl->host->addrs()};
  std::vector<std::function<Task<Result<void>>()>> jobs;
  for (const auto& p : *closest) {
    Message m{MessageType::AddProvider, key, {}, {me}};
    jobs.push_back([impl, id = p.id, m]() -> Task<Result<void>> { co_return co_await impl->send(id, m); });
  }
  auto results = co_await kad::run_all<Result<void>>(impl->ex, std::move(jobs));
  size_t ok =
      static_cast<size_t>(std::count_if(results.begin(), results.end(), [](const auto& r) { return r.has_value(); }));
  if (ok == 0) {
    co_return fail(Error::wrap("kad: no peer took the provider record: " + results.front().error().message(),
                               results.front().error()));
  }
  co_return Result<void>{};
}

Task<Result<void>> Dht::find_providers(Cid cid, size_t count, std::function<bool(const PeerAddrs&)> on_provider) {
  auto self = shared_from_this();
  Impl* impl = impl_.get();
  std::set<PeerId> seen;
  auto on_answer = [&](const PeerId&, const Message& m) {
    for (const auto& p : m.providers) {
      if (!seen.insert(p.id).second) continue;
      impl->remember({p});
      PeerAddrs rec = p;
      if (rec.addrs.empty()) rec = impl->record_of(p.id);
      if (!on_provider(rec)) return true;
      if (count != 0 && seen.size() >= count) return true;
    }
    return false;
  };
  auto r = co_await impl->lookup(cid.hash.encode(), MessageType::GetProviders, on_answer);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

}  // namespace kb::p2p
