// The in-memory event log: the newest lines of what happened, shown in the interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/node/events.hpp"
#include "internal/util/text/json.hpp"

namespace kb::app {

inline constexpr std::size_t kLogLines = 300;

struct LogLine {
  std::int64_t seq = 0;  // 1 for the first line of the process
  std::string time;      // local time of day, "15:04:05"
  std::string kind;
  std::string key;
  node::Vars vars;
  std::string text;

  bool operator==(const LogLine&) const = default;
};

// {"seq", "time", "kind", "key", "vars", "text"}; "key" and "vars" left out when empty.
util::Json to_json(const LogLine& line);

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Safe from any thread; the lock is held only while a line is appended or copied.
class EventLog {
 public:
  explicit EventLog(WallClock now = {});

  void add(std::string_view kind, std::string_view key, node::Vars vars, std::string text);
  // A copy, oldest line first.
  std::vector<LogLine> snapshot() const;
  // The same copy as compact JSON: a list of lines as to_json writes them, or "null"
  // when the log is empty. Each line is encoded once, when it is added, and the list is
  // joined once after each change.
  std::shared_ptr<const std::string> json_text() const;

 private:
  std::string join_locked() const;

  WallClock now_;
  mutable std::mutex mu_;
  std::int64_t seq_ = 0;
  std::deque<LogLine> lines_;
  std::deque<std::string> texts_;                      // lines_ encoded
  mutable std::shared_ptr<const std::string> joined_;  // texts_ as one list, once asked for
};

}  // namespace kb::app
