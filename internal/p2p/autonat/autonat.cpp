#include "internal/p2p/autonat/autonat.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "internal/p2p/autonat/detail/wire.hpp"
#include "internal/p2p/host/peerstore.hpp"
#include "internal/p2p/ip_addr.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::p2p {

using namespace autonat;

std::string_view reachability_text(Reachability r) {
  switch (r) {
    case Reachability::Public:
      return "Public";
    case Reachability::Private:
      return "Private";
    case Reachability::Unknown:
      break;
  }
  return "Unknown";
}

Reachability ReachabilityVotes::record(const PeerId& server, DialOutcome outcome) {
  if (pinned_) return current_;
  std::erase_if(votes_, [&](const auto& v) { return v.first == server; });
  votes_.emplace_back(server, outcome);
  if (votes_.size() > kMaxServers) votes_.erase(votes_.begin());
  auto count = [&](DialOutcome o) {
    return static_cast<size_t>(
        std::count_if(votes_.begin(), votes_.end(), [&](const auto& v) { return v.second == o; }));
  };
  size_t yes = count(DialOutcome::Reachable), no = count(DialOutcome::Unreachable);
  if (yes >= confirmations_ && yes >= no) {
    current_ = Reachability::Public;
  } else if (no >= confirmations_ && no > yes) {
    current_ = Reachability::Private;
  }
  return current_;
}

namespace {

bool is_public_ip(const asio::ip::address& ip) {
  if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return false;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    if (b[0] == 0 || b[0] == 10 || b[0] == 127) return false;
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;  // carrier-grade NAT
    if (b[0] == 169 && b[1] == 254) return false;
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    return true;
  }
  auto v6 = ip.to_v6();
  if (v6.is_link_local() || v6.is_site_local() || v6.is_v4_mapped()) return false;
  auto b = v6.to_bytes();
  return (b[0] & 0xfe) != 0xfc;  // unique local
}

// An address a server can dial back directly: an IP with TCP or UDP, not relayed.
bool checkable(const Multiaddr& a, bool allow_private) {
  const auto& parts = a.components();
  if (parts.size() < 2 || a.has(ma::P2P_CIRCUIT)) return false;
  auto ip = ip_of(parts[0]);
  if (!ip || (parts[1].code != ma::TCP && parts[1].code != ma::UDP)) return false;
  return allow_private || is_public_ip(*ip);
}

uint64_t random_nonce() {
  uint64_t n = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n);
  return n;
}

}  // namespace

struct AutoNat::Impl {
  Executor strand;
  std::shared_ptr<Host> host;
  AutoNatOptions opts;
  std::atomic<bool> closed{false};
  // Shared with the cancellation that close() posts, which may run after we are gone.
  std::shared_ptr<asio::steady_timer> timer;

  mutable std::mutex mu;
  ReachabilityVotes votes;
  std::set<uint64_t> pending;  // nonces of v2 requests in flight
  std::set<uint64_t> dialed;   // of those, the ones whose dial-back arrived

  Impl(Executor ex, std::shared_ptr<Host> h, AutoNatOptions o)
      : strand(asio::make_strand(ex)),
        host(std::move(h)),
        opts(std::move(o)),
        timer(std::make_shared<asio::steady_timer>(strand)),
        votes(opts.confirmations) {}

  void log(const std::string& text) const {
    if (opts.log) opts.log(text);
  }

  std::vector<Multiaddr> candidates() const {
    std::vector<Multiaddr> all = opts.candidate_addrs ? opts.candidate_addrs() : host->addrs();
    if (!opts.candidate_addrs) {
      for (const auto& o : host->peerstore().observed_addrs(Clock::now())) all.push_back(o.addr);
    }
    std::vector<Multiaddr> out;
    for (auto& a : all) {
      auto [plain, id] = a.split_peer();
      if (checkable(plain, opts.allow_private_addrs) && std::find(out.begin(), out.end(), plain) == out.end()) {
        out.push_back(std::move(plain));
      }
    }
    return out;
  }

  void vote(const PeerId& server, DialOutcome outcome) {
    Reachability before, after;
    {
      std::lock_guard lk(mu);
      before = votes.current();
      after = votes.record(server, outcome);
    }
    if (after != before) {
      log(fmt::format("autonat: reachability {}", reachability_text(after)));
      host->publish(LocalReachabilityChanged{after});
    }
  }

  Task<void> serve_dial_back(MuxedStream& s) {
    s.set_deadline(Clock::now() + opts.request_timeout);
    auto body = co_await read_delimited(s, kMaxMessageSize);
    if (!body) {
      s.reset();
      co_return;
    }
    auto nonce = decode_v2_dial_back(*body);
    bool known = false;
    if (nonce) {
      std::lock_guard lk(mu);
      known = pending.contains(*nonce);
      if (known) dialed.insert(*nonce);
    }
    if (!known) {
      s.reset();
      co_return;
    }
    Bytes ok = encode_v2_dial_back_ok();
    co_await write_delimited(s, ok);
    co_await s.close();
  }

  // The body of a v2 check, on an open dial-request stream.
  Task<Result<DialCheck>> v2_exchange(MuxedStream& s, const std::vector<Multiaddr>& addrs, uint64_t nonce) {
    Bytes req = encode_v2_dial_request(addrs, nonce);
    auto w = co_await write_delimited(s, req);
    if (!w) co_return std::unexpected(w.error());
    bool paid = false;
    for (;;) {
      auto body = co_await read_delimited(s, kMaxMessageSize);
      if (!body) co_return fail(Error::wrap("autonat: reading the answer: " + body.error().message(), body.error()));
      auto msg = decode_v2_server(*body);
      if (!msg) co_return std::unexpected(msg.error());
      if (auto* data = std::get_if<V2DialDataRequest>(&*msg)) {
        if (paid) co_return fail("autonat: server asked for dial data twice");
        if (data->addr_idx >= addrs.size() || data->num_bytes > opts.max_dial_data) {
          co_return fail(fmt::format("autonat: refused to send {} bytes of dial data", data->num_bytes));
        }
        paid = true;
        Bytes chunk = encode_v2_dial_data(kDialDataChunk);
        for (uint64_t sent = 0; sent < data->num_bytes; sent += kDialDataChunk) {
          auto wc = co_await write_delimited(s, chunk);
          if (!wc) co_return std::unexpected(wc.error());
        }
        continue;
      }
      auto& resp = std::get<V2DialResponse>(*msg);
      if (resp.status != V2ResponseStatus::Ok) {
        co_return fail(fmt::format("autonat: server did not check (status {})", static_cast<int>(resp.status)));
      }
      if (resp.addr_idx >= addrs.size()) co_return fail("autonat: answer names an address we did not send");
      const Multiaddr& addr = addrs[resp.addr_idx];
      if (resp.dial_status == V2DialStatus::DialError) co_return DialCheck{addr, DialOutcome::Unreachable};
      if (resp.dial_status != V2DialStatus::Ok) {
        co_return fail(fmt::format("autonat: dial-back failed (status {})", static_cast<int>(resp.dial_status)));
      }
      // A success counts only when the dial-back with our nonce really arrived.
      bool arrived = false;
      {
        std::lock_guard lk(mu);
        arrived = dialed.contains(nonce);
      }
      if (!arrived) co_return fail("autonat: server reported a dial-back that never arrived");
      co_return DialCheck{addr, DialOutcome::Reachable};
    }
  }

  Task<Result<DialCheck>> v1_exchange(MuxedStream& s, const std::vector<Multiaddr>& addrs) {
    Bytes req = encode_v1_dial(host->id(), addrs);
    auto w = co_await write_delimited(s, req);
    if (!w) co_return std::unexpected(w.error());
    auto body = co_await read_delimited(s, kMaxMessageSize);
    if (!body) co_return fail(Error::wrap("autonat: reading the answer: " + body.error().message(), body.error()));
    auto resp = decode_v1_response(*body);
    if (!resp) co_return std::unexpected(resp.error());
    switch (resp->status) {
      case V1Status::Ok: {
        Multiaddr addr = addrs.front();
        if (resp->addr) {
          auto plain = resp->addr->split_peer().first;
          if (std::find(addrs.begin(), addrs.end(), plain) == addrs.end()) {
            co_return fail("autonat: answer names an address we did not send");
          }
          addr = plain;
        }
        co_return DialCheck{addr, DialOutcome::Reachable};
      }
      case V1Status::DialError:
        co_return DialCheck{addrs.front(), DialOutcome::Unreachable};
      default:
        co_return fail(
            fmt::format("autonat: server did not check (status {}: {})", static_cast<int>(resp->status), resp->text));
    }
  }

  Task<Result<std::shared_ptr<MuxedStream>>> open(const PeerId& server, std::string_view protocol) {
    std::vector<std::string> protos{std::string(protocol)};
    auto opened = co_await host->new_stream(server, std::move(protos));
    if (!opened) co_return std::unexpected(opened.error());
    opened->first->set_deadline(Clock::now() + opts.request_timeout);
    co_return opened->first;
  }

  Task<void> run_loop(std::shared_ptr<AutoNat> self) {
    timer->expires_after(opts.boot_delay);
    co_await timer->async_wait(use_tuple);
    while (!closed) {
      co_await self->probe();
      if (closed) break;
      Reachability r;
      {
        std::lock_guard lk(mu);
        r = votes.current();
      }
      timer->expires_after(r == Reachability::Unknown ? opts.retry_interval : opts.refresh_interval);
      co_await timer->async_wait(use_tuple);
    }
  }
};

AutoNat::AutoNat(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AutoNat::~AutoNat() { close(); }

std::shared_ptr<AutoNat> AutoNat::start(Executor ex, std::shared_ptr<Host> host, AutoNatOptions opts) {
  std::shared_ptr<AutoNat> an(new AutoNat(std::make_unique<Impl>(std::move(ex), std::move(host), std::move(opts))));
  Impl* impl = an->impl_.get();
  if (impl->opts.force_private) {
    {
      std::lock_guard lk(impl->mu);
      impl->votes.pin(Reachability::Private);
    }
    impl->host->publish(LocalReachabilityChanged{Reachability::Private});
    return an;
  }
  std::weak_ptr<AutoNat> weak = an;
  impl->host->set_stream_handler(std::string(kAutoNatV2DialBack),
                                 [weak](std::shared_ptr<MuxedStream> s, StreamInfo) -> Task<void> {
                                   auto self = weak.lock();
                                   if (!self) {
                                     s->reset();
                                     co_return;
                                   }
                                   co_await self->impl_->serve_dial_back(*s);
                                 });
  asio::co_spawn(impl->strand, impl->run_loop(an), asio::detached);
  return an;
}

Reachability AutoNat::reachability() const {
  std::lock_guard lk(impl_->mu);
  return impl_->votes.current();
}

void AutoNat::close() {
  if (impl_->closed.exchange(true)) return;
  if (!impl_->opts.force_private) impl_->host->remove_stream_handler(std::string(kAutoNatV2DialBack));
  asio::post(impl_->strand, [timer = impl_->timer] { timer->cancel(); });
}

Task<Result<DialCheck>> AutoNat::check_v2(PeerId server, std::vector<Multiaddr> addrs) {
  auto self = shared_from_this();
  Impl* impl = impl_.get();
  if (addrs.empty()) co_return fail("autonat: no address to check");
  uint64_t nonce = random_nonce();
  {
    std::lock_guard lk(impl->mu);
    impl->pending.insert(nonce);
  }
  auto run = [&]() -> Task<Result<DialCheck>> {
    auto s = co_await impl->open(server, kAutoNatV2DialRequest);
    if (!s) co_return std::unexpected(s.error());
    auto r = co_await impl->v2_exchange(**s, addrs, nonce);
    if (r) {
      co_await (*s)->close();
    } else {
      (*s)->reset();
    }
    co_return r;
  };
  auto r = co_await util::with_timeout(run(), impl->opts.request_timeout, ErrTimeout);
  {
    std::lock_guard lk(impl->mu);
    impl->pending.erase(nonce);
    impl->dialed.erase(nonce);
  }
  co_return r;
}

Task<Result<DialCheck>> AutoNat::check_v1(PeerId server, std::vector<Multiaddr> addrs) {
  auto self = shared_from_this();
  Impl* impl = impl_.get();
  if (addrs.empty()) co_return fail("autonat: no address to check");
  auto run = [&]() -> Task<Result<DialCheck>> {
    auto s = co_await impl->open(server, kAutoNatV1Protocol);
    if (!s) co_return std::unexpected(s.error());
    auto r = co_await impl->v1_exchange(**s, addrs);
    if (r) {
      co_await (*s)->close();
    } else {
      (*s)->reset();
    }
    co_return r;
  };
  co_return co_await util::with_timeout(run(), impl->opts.request_timeout, ErrTimeout);
}

Task<void> AutoNat::probe() {
  auto self = shared_from_this();
  Impl* impl = impl_.get();
  if (impl->closed || impl->opts.force_private) co_return;
  auto addrs = impl->candidates();
  if (addrs.empty()) co_return;
  std::vector<PeerId> servers;
  for (const auto& c : impl->host->connections()) {
    if (c.limited || std::find(servers.begin(), servers.end(), c.peer) != servers.end()) continue;
    auto& ps = impl->host->peerstore();
    if (ps.supports(c.peer, kAutoNatV2DialRequest) || ps.supports(c.peer, kAutoNatV1Protocol))
      servers.push_back(c.peer);
    if (servers.size() >= impl->opts.servers_per_round) break;
  }
  for (const auto& server : servers) {
    if (impl->closed) co_return;
    bool v2 = impl->host->peerstore().supports(server, kAutoNatV2DialRequest);
    Result<DialCheck> r = fail("autonat: not asked");
    if (v2) {
      r = co_await check_v2(server, addrs);
    } else {
      r = co_await check_v1(server, addrs);
    }
    if (!r) {
      impl->log("autonat: " + server.to_base58() + ": " + r.error().message());
      continue;
    }
    impl->vote(server, r->outcome);
  }
}

}  // namespace kb::p2p
