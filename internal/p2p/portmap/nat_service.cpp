// The host's port mapping service: a worker thread that maps, renews and removes.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "internal/p2p/ip_addr.hpp"
#include "internal/p2p/portmap/portmap.hpp"

namespace kb::p2p {

std::vector<Multiaddr> MappedAddrs::get() const {
  std::lock_guard lk(mu_);
  return addrs_;
}

bool MappedAddrs::set(std::vector<Multiaddr> addrs) {
  std::lock_guard lk(mu_);
  if (addrs == addrs_) return false;
  addrs_ = std::move(addrs);
  return true;
}

AddressFactory MappedAddrs::factory(std::shared_ptr<MappedAddrs> mapped, AddressFactory inner) {
  return [mapped, inner](std::vector<Multiaddr> own) {
    auto out = inner ? inner(std::move(own)) : std::move(own);
    for (auto& a : mapped->get()) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
    return out;
  };
}

Result<std::unique_ptr<PortGateway>> find_gateway(const UpnpOptions& upnp, const NatpmpOptions& natpmp) {
  auto u = discover_upnp(upnp);
  if (u) return u;
  auto n = open_natpmp(natpmp);
  if (!n) return std::unexpected(u.error());  // the UPnP search tells more
  // NAT-PMP has no discovery: a gateway that does not answer is no gateway.
  if (auto ip = (*n)->external_address(); !ip) return std::unexpected(u.error());
  return n;
}

namespace {

struct Port {
  PortProto proto;
  uint16_t port;
};

// The IPv4 TCP and QUIC ports the host listens on, loopback-only listeners left out.
std::vector<Port> listen_ports(Host& h) {
  std::vector<Port> out;
  for (const auto& a : h.listen_addrs()) {
    const auto& cs = a.components();
    if (cs.size() < 2 || cs[0].code != ma::IP4) continue;
    auto ip = ip_of(cs[0]);
    if (!ip || ip->is_loopback() || cs[1].value.size() != 2) continue;
    uint16_t port = static_cast<uint16_t>(cs[1].value[0] << 8 | cs[1].value[1]);
    if (cs[1].code == ma::TCP && cs.size() == 2) out.push_back({PortProto::Tcp, port});
    if (cs[1].code == ma::UDP && quic_can_dial(a)) out.push_back({PortProto::Udp, port});
  }
  return out;
}

}  // namespace

struct NatPortMap::State {
  std::weak_ptr<Host> host;
  std::shared_ptr<MappedAddrs> mapped;
  NatPortMapOptions opts;
  int netns = -1;  // the creator's network namespace, entered by the worker
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::thread worker;

  void log(const std::string& s) {
    if (opts.log) opts.log(s);
  }

  // Sleeps for `d`; false when stop() came first.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return !cv.wait_for(lk, d, [&] { return stopping; });
  }

  void run() {
    if (netns >= 0 && ::setns(netns, CLONE_NEWNET) != 0) log("portmap: cannot enter the host's network namespace");
    std::unique_ptr<PortGateway> gw;
    std::vector<PortMapping> held;
    for (;;) {
      auto ok = pass(gw, held);
      if (!wait(ok ? opts.renew_every : opts.retry_after)) break;
    }
    if (gw) {
      for (const auto& m : held) gw->unmap(m.proto, m.internal_port, m.external_port);
    }
    mapped->set({});
  }

  // One round: find the router (once), map or renew every listen port, publish the addresses.
  bool pass(std::unique_ptr<PortGateway>& gw, std::vector<PortMapping>& held) {
    auto h = host.lock();
    if (!h) return false;
    if (!gw) {
      auto found = opts.find_gateway ? opts.find_gateway() : find_gateway();
      if (!found) {
        log("portmap: " + found.error().message());
        return false;
      }
      gw = std::move(*found);
    }
    auto ip = gw->external_address();
    if (!ip) {
      log("portmap: " + ip.error().message());
      gw.reset();  // search again next time
      return false;
    }
    std::vector<PortMapping> now;
    std::vector<Multiaddr> addrs;
    for (const auto& p : listen_ports(*h)) {
      // A renewal asks for the external port we hold; a first mapping for our own number.
      uint16_t want = p.port;
      for (const auto& m : held) {
        if (m.proto == p.proto && m.internal_port == p.port) want = m.external_port;
      }
      auto m = gw->map(p.proto, p.port, want, opts.lease);
      if (!m || m->external_port == 0) {
        log(fmt::format("portmap: {} port {}: {}", p.proto == PortProto::Tcp ? "tcp" : "udp", p.port,
                        m ? "no port granted" : m.error().message()));
        continue;
      }
      now.push_back(*m);
      auto text = p.proto == PortProto::Tcp ? fmt::format("/ip4/{}/tcp/{}", *ip, m->external_port)
                                            : fmt::format("/ip4/{}/udp/{}/quic-v1", *ip, m->external_port);
      if (auto a = Multiaddr::parse(text)) addrs.push_back(std::move(*a));
    }
    held = std::move(now);
    if (mapped->set(addrs)) {
      h->publish(LocalAddressesUpdated{h->addrs()});
      h->push_identify();
    }
    return !held.empty();
  }
};

NatPortMap::NatPortMap(std::shared_ptr<State> s) : state_(std::move(s)) {}

std::shared_ptr<NatPortMap> NatPortMap::start(std::shared_ptr<Host> host, std::shared_ptr<MappedAddrs> mapped,
                                              NatPortMapOptions opts) {
  auto s = std::make_shared<State>();
  s->host = host;
  s->mapped = std::move(mapped);
  s->opts = std::move(opts);
  s->netns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  s->worker = std::thread([s] { s->run(); });
  return std::make_shared<NatPortMap>(std::move(s));
}

NatPortMap::~NatPortMap() { stop(); }

void NatPortMap::stop() {
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  if (state_->worker.joinable()) state_->worker.join();
  if (state_->netns >= 0) {
    ::close(state_->netns);
    state_->netns = -1;
  }
}

}  // namespace kb::p2p
