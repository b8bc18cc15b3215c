#include "internal/p2p/host/connections.hpp"

#include "internal/p2p/host/admission.hpp"

namespace kb::p2p {

bool is_open(const HostConnection& c) { return !c.gone && !c.mux->is_closed(); }

uint64_t ConnectionList::subscribe(Subscriber fn) {
  std::lock_guard lk(mu_);
  uint64_t token = next_id_++;
  subscribers_.emplace(token, std::move(fn));
  return token;
}

void ConnectionList::unsubscribe(uint64_t token) {
  std::lock_guard lk(mu_);
  subscribers_.erase(token);
}

void ConnectionList::clear_subscribers() {
  std::lock_guard lk(mu_);
  subscribers_.clear();
}

void ConnectionList::publish(const HostEvent& ev) {
  std::vector<Subscriber> subs;
  {
    std::lock_guard lk(mu_);
    for (const auto& [t, fn] : subscribers_) subs.push_back(fn);
  }
  for (const auto& fn : subs) fn(ev);
}

ConnectionList::Added ConnectionList::add(const std::shared_ptr<HostConnection>& conn,
                                          const std::function<bool(size_t from_source)>& admit) {
  std::lock_guard lk(mu_);
  size_t held = 0;
  if (auto source = source_of(conn->info.remote_addr)) {
    for (const auto& [id, c] : conns_) {
      if (is_open(*c) && c->info.direction == Direction::Inbound && source_of(c->info.remote_addr) == source) ++held;
    }
  }
  if (!admit(held)) return {};
  conn->info.id = next_id_++;
  conns_.emplace(conn->info.id, conn);
  return {true, connectedness_change(conn->info.peer)};
}

ConnectionList::Added ConnectionList::mark_gone(const std::shared_ptr<HostConnection>& conn) {
  std::lock_guard lk(mu_);
  if (conn->gone) return {};
  conn->gone = true;
  return {true, connectedness_change(conn->info.peer)};
}

bool ConnectionList::erase(uint64_t id) {
  std::lock_guard lk(mu_);
  return conns_.erase(id) != 0;
}

std::shared_ptr<HostConnection> ConnectionList::find(uint64_t id) const {
  std::lock_guard lk(mu_);
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<HostConnection>> ConnectionList::all() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<HostConnection>> out;
  for (const auto& [id, c] : conns_) out.push_back(c);
  return out;
}

std::vector<std::shared_ptr<HostConnection>> ConnectionList::all(const PeerId& peer) const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<HostConnection>> out;
  for (const auto& [id, c] : conns_) {
    if (c->info.peer == peer) out.push_back(c);
  }
  return out;
}

std::vector<ConnectionInfo> ConnectionList::open() const {
  std::lock_guard lk(mu_);
  std::vector<ConnectionInfo> out;
  for (const auto& [id, c] : conns_) {
    if (is_open(*c)) out.push_back(c->info);
  }
  return out;
}

std::vector<ConnectionInfo> ConnectionList::open(const PeerId& peer) const {
  std::lock_guard lk(mu_);
  std::vector<ConnectionInfo> out;
  for (const auto& [id, c] : conns_) {
    if (c->info.peer == peer && is_open(*c)) out.push_back(c->info);
  }
  return out;
}

std::vector<ConnInfo> ConnectionList::over(size_t high_water) const {
  std::lock_guard lk(mu_);
  std::vector<ConnInfo> all;
  for (const auto& [id, c] : conns_) {
    if (is_open(*c)) all.push_back(ConnInfo{id, c->info.peer, c->info.opened});
  }
  if (all.size() <= high_water) return {};
  return all;
}

Connectedness ConnectionList::connectedness(const PeerId& peer) const {
  std::lock_guard lk(mu_);
  return connectedness_locked(peer);
}

std::shared_ptr<HostConnection> ConnectionList::best(const PeerId& peer, bool allow_limited) const {
  std::lock_guard lk(mu_);
  std::shared_ptr<HostConnection> best;
  for (const auto& [id, c] : conns_) {
    if (c->info.peer != peer || !is_open(*c)) continue;
    if (c->info.limited && !allow_limited) continue;
    auto rank = [](const HostConnection& x) {
      return (x.info.limited ? 0 : 2) + (is_relayed_addr(x.info.remote_addr) ? 0 : 1);
    };
    if (!best || rank(*c) > rank(*best)) best = c;
  }
  return best;
}

Connectedness ConnectionList::connectedness_locked(const PeerId& peer) const {
  bool any = false;
  for (const auto& [id, c] : conns_) {
    if (c->info.peer != peer || !is_open(*c)) continue;
    if (!c->info.limited) return Connectedness::Connected;
    any = true;
  }
  return any ? Connectedness::Limited : Connectedness::NotConnected;
}

std::optional<Connectedness> ConnectionList::connectedness_change(const PeerId& peer) {
  const Connectedness now = connectedness_locked(peer);
  auto it = published_.find(peer);
  const Connectedness before = it == published_.end() ? Connectedness::NotConnected : it->second;
  if (now == before) return std::nullopt;
  if (now == Connectedness::NotConnected) {
    published_.erase(it);
  } else {
    published_[peer] = now;
  }
  return now;
}

}  // namespace kb::p2p
