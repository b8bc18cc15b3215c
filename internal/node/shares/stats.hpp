// The cached item and byte counts of folder shares. A walk of a share's folder runs on
// the worker pool, at most one per share at a time and at most once every 10 minutes,
// so asking never blocks: the first answer for a share is "unknown".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/util/async/worker_pool.hpp"

namespace kb::node {

struct ShareStats {
  std::int64_t items = 0;  // regular files
  std::int64_t bytes = 0;  // their total size
  bool known = false;      // a walk has finished at least once
};

// Counts the regular files below `root` and their sizes without following links (the
// root itself is followed). Every entry read without an error, the root and folders
// included, counts towards `limit`; the entry beyond it ends the walk, and the counts so
// far are the answer. Unreadable entries are skipped and unreadable folders not entered.
ShareStats walk_folder(const std::filesystem::path& root, std::int64_t limit);

class StatsCache {
 public:
  static constexpr std::chrono::minutes kMaxAge{10};
  static constexpr std::int64_t kMaxEntries = 200000;

  using Now = std::function<std::chrono::system_clock::time_point()>;
  // `workers` outlives the cache; `now` defaults to the system clock.
  explicit StatsCache(util::WorkerPool* workers, Now now = nullptr);

  // The counts of the share `id` as last walked. When the last walk of it ended more
  // than 10 minutes ago, or none did, and none runs, a walk of `folder` starts on the
  // worker pool; its counts replace the old ones when it ends.
  ShareStats stats_for(const std::string& id, const std::filesystem::path& folder);

 private:
  struct Entry {
    std::int64_t items = 0;
    std::int64_t bytes = 0;
    std::chrono::system_clock::time_point at{};  // end of the last walk; zero: none yet
    bool running = false;
  };

  // Shared with the walks, which may end after the cache is gone.
  struct State {
    Now now;
    std::mutex mu;
    std::map<std::string, Entry> m;  // guarded by mu; entries are never removed
  };

  util::WorkerPool* const workers_;
  const std::shared_ptr<State> st_;
};

}  // namespace kb::node
