#include "app/devices/dev_proxies.hpp"

namespace kb::app {
namespace {

void close_entry(const DevEntry& e) {
  if (e.http) e.http->close();
  if (e.tcp) e.tcp->close();
}

}  // namespace

std::shared_ptr<DevProxies> DevProxies::make(Options opt) {
  if (!opt.now) opt.now = [] { return Clock::now(); };
  return std::shared_ptr<DevProxies>(new DevProxies(std::move(opt)));
}

DevProxies::~DevProxies() {
  if (tick_) asio::post(tick_->get_executor(), [t = tick_] { t->cancel(); });
  // The process ends here: the listeners go with the cache.
  for (auto& [key, e] : m_) close_entry(e);
}

void DevProxies::ensure_janitor() {
  std::call_once(once_, [this] {
    auto strand = asio::make_strand(opt_.ex);
    tick_ = std::make_shared<asio::steady_timer>(strand);
    asio::co_spawn(strand, janitor(weak_from_this(), tick_), asio::detached);
    running_.store(true);
  });
}

Task<void> DevProxies::janitor(std::weak_ptr<DevProxies> self, std::shared_ptr<asio::steady_timer> tick) {
  for (;;) {
    tick->expires_after(kDevJanitorEvery);
    auto [ec] = co_await tick->async_wait(use_tuple);
    auto cache = self.lock();
    if (ec || !cache) co_return;
    cache->sweep();
  }
}

bool DevProxies::janitor_running() const { return running_.load(); }

std::size_t DevProxies::size() const {
  std::lock_guard lk(mu_);
  return m_.size();
}

Result<DevEntry> DevProxies::get(const std::string& device_key, const std::string& label, bool tls, bool tcp,
                                 bool keep_host, devproxy::DialFunc dial) {
  ensure_janitor();
  std::lock_guard lk(mu_);
  const std::string key = device_key + (tcp ? "|tcp" : "|http");
  if (auto it = m_.find(key); it != m_.end()) return it->second;
  DevEntry e;
  if (tcp) {
    auto started = devproxy::TCPForward::start(opt_.ex, device_key, std::move(dial), opt_.now);
    if (!started) return fail(started.error());
    e.tcp = std::move(*started);
  } else {
    devproxy::HTTPOptions o;
    o.key = device_key;
    o.device = label;
    o.tls = tls;
    o.keep_host = keep_host;
    o.dial = std::move(dial);
    o.texts = opt_.texts ? opt_.texts() : devproxy::Texts{};
    o.now = opt_.now;
    auto started = devproxy::HTTPProxy::start(opt_.ex, std::move(o));
    if (!started) return fail(started.error());
    e.http = std::move(*started);
  }
  m_.emplace(key, e);
  return e;
}

void DevProxies::close(std::string_view prefix) {
  ensure_janitor();
  const std::string match = std::string(prefix) + "|";
  std::lock_guard lk(mu_);
  for (auto it = m_.begin(); it != m_.end();) {
    if (prefix.empty() || std::string_view(it->first).starts_with(match)) {
      close_entry(it->second);
      it = m_.erase(it);
    } else {
      ++it;
    }
  }
}

void DevProxies::sweep() {
  std::lock_guard lk(mu_);
  for (auto it = m_.begin(); it != m_.end();) {
    const auto& e = it->second;
    if ((e.http && e.http->idle() > kDevIdleLimit) || (e.tcp && e.tcp->idle() > kDevIdleLimit)) {
      close_entry(e);
      it = m_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kb::app
