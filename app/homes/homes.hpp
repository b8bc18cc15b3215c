// A remote device's view of its paired homes: one status record per home, kept in memory
// and refreshed by background checks (info, shares, connection path), and a small memory
// cache of thumbnails. The records never leave the cache; homes that are no longer saved
// are simply not shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_log.hpp"
#include "internal/node/pairing/pairlink.hpp"
#include "internal/node/shares/client/share_client.hpp"
#include "internal/util/async/asio.hpp"
#include "internal/util/async/cancel.hpp"
#include "internal/util/text/json.hpp"

namespace kb::node {
class Node;
}

namespace kb::settings {
class Store;
}

namespace kb::app {

class App;

inline constexpr std::chrono::seconds kHomeCheckLimit{20};
inline constexpr std::chrono::seconds kHomeFresh{30};     // a poll leaves a newer check alone
inline constexpr std::chrono::seconds kSharesReuse{120};  // an unchanged rev keeps its shares this long
inline constexpr std::int64_t kLastSeenStepMs = 60000;
inline constexpr std::size_t kThumbCacheBytes = 32 << 20;

// One paired home as the last check found it.
struct HomeStatus {
  std::string id;
  bool online = false;
  std::int64_t checked = 0;  // end of the last check, Unix ms
  bool checking = false;
  std::string app;
  std::string host_name;
  bool old = false;         // no share protocol
  bool not_paired = false;  // the home no longer knows this device
  std::string via;
  std::int64_t rtt = 0;
  bool ipv6 = false;
  std::int64_t rev = 0;
  std::vector<node::ShareInfo> shares;
  std::int64_t max_upload = 0;
  std::string err;
};

// The record as "homes" shows it: keys in a fixed order, empty texts, zero "rtt" and
// "maxUpload" and a false "ipv6" left out, "shares" always a list.
util::Json to_json(const HomeStatus& h);
// One share as the home described it, empty, zero and false members left out.
util::Json to_json(const node::ShareInfo& s);

// What a check runs on: the real ones go to the settings and the node's share client;
// tests put fakes in.
struct HomeOps {
  // The ids of the saved homes, in the settings' order.
  std::function<std::vector<std::string>()> home_ids;
  std::function<Result<node::PeerAddrs>(const std::string& id)> target;
  std::function<Task<Result<node::HostInfo>>(util::Cancel* c, node::PeerAddrs home)> info;
  std::function<Task<Result<std::vector<node::ShareInfo>>>(util::Cancel* c, node::PeerAddrs home)> shares;
  std::function<node::ConnPath(const std::string& id)> conn_info;
  // The home answered at `now_ms`.
  std::function<void(const std::string& id, std::int64_t now_ms)> seen;
};

// The real operations over the application's settings and `target` and the node's
// share client. They hold the application weakly: a check may outlast it.
HomeOps home_ops(std::weak_ptr<App> app, std::shared_ptr<node::Node> node);

// Sets the saved home's "lastSeen" to `now_ms` when it is more than 60,000 ms older; the
// settings file is written only then. A failed save is not reported.
void update_last_seen(settings::Store& st, const std::string& id, std::int64_t now_ms);

class Homes : public std::enable_shared_from_this<Homes> {
 public:
  // Checks run on tasks of their own on `ex`; `now` gives the wall time of every rule.
  static std::shared_ptr<Homes> make(Executor ex, HomeOps ops, WallClock now);

  // A copy of the record of each saved home, in the settings' order; a home without one
  // gets a fresh record, which is stored as well.
  std::vector<HomeStatus> snapshot();
  // Starts a check of each saved home that is not being checked and, unless `force`,
  // whose last check ended more than 30 s ago.
  void refresh(bool force);
  // Marks the home's record checking (when it has one) and starts a check of it, even
  // while another runs.
  void refresh_one(const std::string& id);
  // One check of the home, within 20 s; its result replaces the record.
  Task<void> check(std::string id);
  // The home's record, when there is one.
  std::optional<HomeStatus> record(const std::string& id) const;
  // The device share `share_id` of the home as its last check listed it.
  std::optional<node::ShareInfo> remote_share(const std::string& home, const std::string& share_id) const;

 private:
  Homes(Executor ex, HomeOps ops, WallClock now) : ex_(std::move(ex)), ops_(std::move(ops)), now_(std::move(now)) {}
  std::int64_t now_ms() const;
  void start_check(std::string id);
  // Info, then the shares when they cannot be reused; fills `out`.
  Task<void> ask_home(util::Cancel* c, node::PeerAddrs home, HomeStatus& out);

  const Executor ex_;
  const HomeOps ops_;
  const WallClock now_;
  mutable std::mutex mu_;  // the map and every record in it
  std::map<std::string, HomeStatus> records_;
};

// JPEG bytes of thumbnails by key, at most `limit` bytes in all; when more come, the
// oldest inserted go first, however often they were used.
class ThumbCache {
 public:
  explicit ThumbCache(std::size_t limit = kThumbCacheBytes) : limit_(limit) {}
  std::optional<std::string> get(const std::string& key) const;
  // A key already present keeps its bytes.
  void put(const std::string& key, std::string bytes);
  std::size_t total() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> bytes_;
  std::deque<std::string> order_;
  std::size_t total_ = 0;
};

// Every byte but ASCII letters, digits and "-._~" written as "%XX" (upper-case hex).
std::string url_path_escape(std::string_view text);

}  // namespace kb::app
