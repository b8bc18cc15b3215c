// The device-proxy cache: one local proxy per device, port and kind, started on first
// use, closed by a janitor once idle for more than 30 minutes, and closed at once when
// its device share changes or disappears.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/devproxy/devproxy.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::app {

inline constexpr auto kDevJanitorEvery = std::chrono::seconds(60);
inline constexpr auto kDevIdleLimit = std::chrono::minutes(30);

// One cached proxy: exactly one of the two is set.
struct DevEntry {
  std::shared_ptr<devproxy::HTTPProxy> http;
  std::shared_ptr<devproxy::TCPForward> tcp;
};

class DevProxies : public std::enable_shared_from_this<DevProxies> {
 public:
  struct Options {
    Executor ex;
    devproxy::NowFunc now;  // the proxies' idle clock; default: the steady clock
    // The texts of the proxies' error page, read while a proxy starts (under the cache's
    // lock: the settings' lock is taken inside it, never the other way round).
    std::function<devproxy::Texts()> texts;
  };
  static std::shared_ptr<DevProxies> make(Options opt);
  ~DevProxies();
  DevProxies(const DevProxies&) = delete;
  DevProxies& operator=(const DevProxies&) = delete;

  // The cached proxy of that kind for the device key ("<home>|<share>|<port>" or
  // "own|<share>|<port>"), started when there is none. A cached entry is returned as it
  // is, whatever label, TLS flag or dial function comes now. A failed start caches nothing.
  Result<DevEntry> get(const std::string& device_key, const std::string& label, bool tls, bool tcp, bool keep_host,
                       devproxy::DialFunc dial);
  // Closes and forgets every proxy whose cache key begins with `prefix` and "|"; every
  // one when `prefix` is empty.
  void close(std::string_view prefix);
  // One round of the janitor: closes the entries idle for more than 30 minutes.
  void sweep();
  // Whether the janitor runs (it starts with the first start or close).
  bool janitor_running() const;
  std::size_t size() const;

 private:
  explicit DevProxies(Options opt) : opt_(std::move(opt)) {}
  void ensure_janitor();
  static Task<void> janitor(std::weak_ptr<DevProxies> self, std::shared_ptr<asio::steady_timer> tick);

  const Options opt_;
  std::once_flag once_;
  std::shared_ptr<asio::steady_timer> tick_;  // set once by ensure_janitor
  std::atomic<bool> running_{false};
  mutable std::mutex mu_;  // the map
  std::map<std::string, DevEntry> m_;
};

}  // namespace kb::app
