#include "app/event_log.hpp"

#include "internal/util/sys/time.hpp"

namespace kb::app {

util::Json to_json(const LogLine& line) {
  util::Json j = util::Json::object();
  j["seq"] = line.seq;
  j["time"] = line.time;
  j["kind"] = line.kind;
  if (!line.key.empty()) j["key"] = line.key;
  if (!line.vars.empty()) {
    util::Json vars = util::Json::object();
    for (const auto& [k, v] : line.vars) vars[k] = v;
    j["vars"] = std::move(vars);
  }
  j["text"] = line.text;
  return j;
}

EventLog::EventLog(WallClock now) : now_(now ? std::move(now) : WallClock(std::chrono::system_clock::now)) {}

void EventLog::add(std::string_view kind, std::string_view key, node::Vars vars, std::string text) {
  LogLine line{
      0, util::local_clock_text(now_()), std::string(kind), std::string(key), std::move(vars), std::move(text)};
  std::lock_guard lock(mu_);
  line.seq = ++seq_;
  texts_.push_back(util::dump_compact(to_json(line)));
  lines_.push_back(std::move(line));
  joined_.reset();
  while (lines_.size() > kLogLines) {
    lines_.pop_front();
    texts_.pop_front();
  }
}

std::shared_ptr<const std::string> EventLog::json_text() const {
  std::lock_guard lock(mu_);
  if (!joined_) joined_ = std::make_shared<const std::string>(join_locked());
  return joined_;
}

std::string EventLog::join_locked() const {
  if (texts_.empty()) return "null";
  std::size_t size = 2 + texts_.size();
  for (const auto& t : texts_) size += t.size();
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto& t : texts_) {
    if (out.size() > 1) out += ',';
    out += t;
  }
  out += ']';
  return out;
}

std::vector<LogLine> EventLog::snapshot() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace kb::app
