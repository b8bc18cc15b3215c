#include "app/homes/homes.hpp"

#include "app/app.hpp"
#include "app/errs.hpp"
#include "internal/node/errors.hpp"
#include "internal/node/node.hpp"
#include "internal/settings/settings.hpp"

namespace kb::app {

using util::Json;

Json to_json(const node::ShareInfo& s) {
  Json j{{"id", s.id}, {"name", s.name}, {"kind", s.kind}};
  if (!s.subtype.empty()) j["subtype"] = s.subtype;
  j["perm"] = s.perm;
  if (!s.state.empty()) j["state"] = s.state;
  if (!s.ports.empty()) j["ports"] = s.ports;
  if (s.web != 0) j["web"] = s.web;
  if (s.tls) j["tls"] = true;
  if (!s.snap.empty()) j["snap"] = s.snap;
  if (!s.rtsp.empty()) j["rtsp"] = s.rtsp;
  if (!s.ctl.empty()) j["ctl"] = s.ctl;
  if (s.items != 0) j["items"] = s.items;
  if (s.bytes != 0) j["bytes"] = s.bytes;
  return j;
}

Json to_json(const HomeStatus& h) {
  Json j{{"id", h.id}, {"online", h.online}, {"checked", h.checked}, {"checking", h.checking}};
  if (!h.app.empty()) j["app"] = h.app;
  if (!h.host_name.empty()) j["hostName"] = h.host_name;
  j["old"] = h.old;
  j["notPaired"] = h.not_paired;
  if (!h.via.empty()) j["via"] = h.via;
  if (h.rtt != 0) j["rtt"] = h.rtt;
  if (h.ipv6) j["ipv6"] = true;
  j["rev"] = h.rev;
  Json shares = Json::array();
  for (const auto& s : h.shares) shares.push_back(to_json(s));
  j["shares"] = std::move(shares);
  if (h.max_upload != 0) j["maxUpload"] = h.max_upload;
  if (!h.err.empty()) j["err"] = h.err;
  return j;
}

void update_last_seen(settings::Store& st, const std::string& id, std::int64_t now_ms) {
  const auto stale = [&](const settings::Settings& s) {
    for (const auto& h : s.hosts) {
      if (h.id == id) return now_ms - h.last_seen > kLastSeenStepMs;
    }
    return false;
  };
  if (!stale(st.get())) return;
  (void)st.update([&](settings::Settings& s) {
    for (auto& h : s.hosts) {
      if (h.id == id && now_ms - h.last_seen > kLastSeenStepMs) h.last_seen = now_ms;
    }
  });
}

HomeOps home_ops(std::weak_ptr<App> app, std::shared_ptr<node::Node> node) {
  auto client = std::make_shared<node::ShareClient>(node->share_client());
  HomeOps ops;
  ops.home_ids = [app] {
    std::vector<std::string> ids;
    if (auto a = app.lock()) {
      for (const auto& h : a->st().get().hosts) ids.push_back(h.id);
    }
    return ids;
  };
  ops.target = [app](const std::string& id) -> Result<node::PeerAddrs> {
    if (auto a = app.lock()) return a->target(id);
    return fail("application closed");
  };
  // Each call holds the node as long as it runs.
  ops.info = [node, client](util::Cancel* c, node::PeerAddrs home) {
    return client->info(c, std::move(home.id), std::move(home.addrs));
  };
  ops.shares = [node, client](util::Cancel* c, node::PeerAddrs home) -> Task<Result<std::vector<node::ShareInfo>>> {
    auto got = co_await client->remote_shares(c, std::move(home.id), std::move(home.addrs));
    if (!got) co_return fail(got.error());
    co_return std::move(got->second);
  };
  ops.conn_info = [node, client](const std::string& id) { return client->conn_info(id); };
  ops.seen = [app](const std::string& id, std::int64_t now_ms) {
    if (auto a = app.lock()) update_last_seen(a->st(), id, now_ms);
  };
  return ops;
}

// ---- the status cache ----

std::shared_ptr<Homes> Homes::make(Executor ex, HomeOps ops, WallClock now) {
  return std::shared_ptr<Homes>(new Homes(std::move(ex), std::move(ops), std::move(now)));
}

std::int64_t Homes::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
}

std::vector<HomeStatus> Homes::snapshot() {
  const auto ids = ops_.home_ids();
  std::vector<HomeStatus> out;
  std::lock_guard lk(mu_);
  for (const auto& id : ids) {
    auto [it, fresh] = records_.try_emplace(id);
    if (fresh) it->second.id = id;
    out.push_back(it->second);
  }
  return out;
}

void Homes::refresh(bool force) {
  const auto ids = ops_.home_ids();
  const std::int64_t now = now_ms();
  std::vector<std::string> start;
  {
    std::lock_guard lk(mu_);
    for (const auto& id : ids) {
      auto [it, fresh] = records_.try_emplace(id);
      auto& rec = it->second;
      if (fresh) rec.id = id;
      if (rec.checking) continue;
      if (!force && now - rec.checked <= std::chrono::milliseconds(kHomeFresh).count()) continue;
      rec.checking = true;
      start.push_back(id);
    }
  }
  for (auto& id : start) start_check(std::move(id));
}

void Homes::refresh_one(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    if (auto it = records_.find(id); it != records_.end()) it->second.checking = true;
  }
  start_check(id);
}

void Homes::start_check(std::string id) {
  asio::co_spawn(
      asio::make_strand(ex_), [self = shared_from_this(), id = std::move(id)]() { return self->check(id); },
      asio::detached);
}

std::optional<HomeStatus> Homes::record(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::optional<node::ShareInfo> Homes::remote_share(const std::string& home, const std::string& share_id) const {
  std::lock_guard lk(mu_);
  auto it = records_.find(home);
  if (it == records_.end()) return std::nullopt;
  for (const auto& s : it->second.shares) {
    if (s.id == share_id && s.kind == "device") return s;
  }
  return std::nullopt;
}

Task<void> Homes::ask_home(util::Cancel* c, node::PeerAddrs home, HomeStatus& out) {
  auto info = co_await ops_.info(c, home);
  if (!info) {
    const Error& e = info.error();
    if (e.is(node::ErrOldShareHost)) {
      out.online = true;
      out.old = true;
    } else if (auto se = node::as_share_error(e); se && se->code == "not_paired") {
      out.online = true;
      out.not_paired = true;
    } else {
      out.err = share_err_code(e);
    }
    co_return;
  }
  out.online = true;
  out.app = info->app;
  out.host_name = info->name;
  out.rev = info->rev;
  out.max_upload = info->max_upload;
  bool reused = false;
  bool recent = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = records_.find(out.id); it != records_.end()) {
      const auto& prev = it->second;
      if (prev.online && prev.rev == out.rev && !prev.old) {
        out.shares = prev.shares;
        reused = true;
        recent = now_ms() - prev.checked <= std::chrono::milliseconds(kSharesReuse).count();
      }
    }
  }
  if (reused && recent) co_return;
  auto shares = co_await ops_.shares(c, home);
  if (!shares) {
    out.err = share_err_code(shares.error());
    co_return;
  }
  out.shares = std::move(*shares);
}

Task<void> Homes::check(std::string id) {
  HomeStatus out;
  out.id = id;
  if (auto home = ops_.target(id)) {
    // The timer's handler may run after this frame ended, so it holds the handle.
    auto handle = std::make_shared<util::Cancel>();
    asio::steady_timer limit(co_await asio::this_coro::executor, kHomeCheckLimit);
    limit.async_wait([handle](boost::system::error_code ec) {
      if (!ec) handle->cancel();
    });
    co_await ask_home(handle.get(), std::move(*home), out);
    limit.cancel();
    if (out.online) {
      const auto path = ops_.conn_info(id);
      out.via = path.path;
      out.rtt = path.rtt_ms;
      out.ipv6 = path.ipv6;
    }
  }
  const std::int64_t now = now_ms();
  out.checked = now;
  {
    std::lock_guard lk(mu_);
    records_[id] = out;
  }
  if (out.online) ops_.seen(id, now);
}

// ---- thumbnails ----

std::optional<std::string> ThumbCache::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = bytes_.find(key);
  if (it == bytes_.end()) return std::nullopt;
  return it->second;
}

void ThumbCache::put(const std::string& key, std::string bytes) {
  std::lock_guard lk(mu_);
  if (bytes_.contains(key)) return;
  total_ += bytes.size();
  bytes_.emplace(key, std::move(bytes));
  order_.push_back(key);
  while (total_ > limit_ && !order_.empty()) {
    auto it = bytes_.find(order_.front());
    total_ -= it->second.size();
    bytes_.erase(it);
    order_.pop_front();
  }
}

std::size_t ThumbCache::total() const {
  std::lock_guard lk(mu_);
  return total_;
}

std::string url_path_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_' || b == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
  return out;
}

}  // namespace kb::app
