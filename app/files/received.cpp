#include "app/files/received.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "internal/settings/detail/fields.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/sys/time.hpp"

namespace kb::app {

using util::Json;

namespace {

// One record of the file; a member of the wrong type makes the whole file unreadable.
Result<RecvEntry> recv_entry_from(const Json& j) {
  namespace d = settings::detail;
  if (!j.is_object()) return fail("received record is " + std::string(d::json_type(j)) + ", not an object");
  RecvEntry e;
  const d::Field known[] = {
      d::field("name", e.name, d::as_text), d::field("size", e.size, d::as_int),  d::field("from", e.from, d::as_text),
      d::field("time", e.time, d::as_int),  d::field("kind", e.kind, d::as_text), d::field("into", e.into, d::as_text),
  };
  if (auto read = d::read_fields(j, known, "recvEntry"); !read) return std::unexpected(read.error());
  return e;
}

}  // namespace

Json to_json(const RecvEntry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["size"] = e.size;
  j["from"] = e.from;
  j["time"] = e.time;
  j["kind"] = e.kind;
  if (!e.into.empty()) j["into"] = e.into;
  return j;
}

ReceivedStore::ReceivedStore(std::filesystem::path file, WallClock now)
    : file_(std::move(file)), now_(now ? std::move(now) : WallClock(std::chrono::system_clock::now)) {}

void ReceivedStore::load() {
  std::vector<RecvEntry> got;
  auto text = util::read_file(file_);
  if (!text) return;
  // A file that does not decode is kept aside, never overwritten by the next record.
  const Json j = Json::parse(*text, nullptr, false);
  if (!j.is_array()) {
    (void)util::move_aside(file_);
    return;
  }
  for (const auto& item : j) {
    auto e = recv_entry_from(item);
    if (!e) {
      (void)util::move_aside(file_);
      return;
    }
    got.push_back(std::move(*e));
  }
  if (got.size() > kMaxReceivedRecords) got.erase(got.begin(), got.end() - kMaxReceivedRecords);
  std::lock_guard lock(mu_);
  received_ = std::move(got);
}

void ReceivedStore::record(const node::Event& event, const PairedName& paired_name) {
  RecvEntry e;
  if (const auto* file = std::get_if<node::ev::File>(&event)) {
    e.from = file->peer;
    e.name = file->name;
    e.kind = "inbox";
  } else if (const auto* put = std::get_if<node::ev::SharePut>(&event)) {
    e.from = put->peer;
    e.name = put->name;
    e.kind = "share";
    e.into = put->share_name;
    e.size = put->size;
  } else {
    return;
  }
  if (paired_name) {
    if (std::string name = paired_name(e.from); !name.empty()) e.from = std::move(name);
  }
  e.time = util::unix_millis(now_());
  std::string text;
  {
    std::lock_guard lock(mu_);
    received_.push_back(std::move(e));
    if (received_.size() > kMaxReceivedRecords) {
      received_.erase(received_.begin(), received_.end() - kMaxReceivedRecords);
    }
    Json all = Json::array();
    for (const auto& r : received_) all.push_back(to_json(r));
    text = util::dump_compact(all);
  }
  (void)util::write_file(file_, text, 0600);
}

std::vector<RecvEntry> ReceivedStore::records() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<RecvEntry> ReceivedStore::list(const std::filesystem::path& recv_dir) const {
  std::map<std::string, std::string> inbox_from;  // file name -> sender
  std::vector<RecvEntry> shared;
  {
    std::lock_guard lock(mu_);
    for (const auto& r : received_) {
      if (r.kind == "inbox") {
        inbox_from[r.name] = r.from;
      } else if (r.kind == "share") {
        shared.push_back(r);
      }
    }
  }

  std::vector<RecvEntry> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(recv_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const auto st = it->symlink_status(entry_ec);
    if (entry_ec || !std::filesystem::is_regular_file(st)) continue;
    std::string name = it->path().filename().string();
    if (name.ends_with(".part")) continue;
    const auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    const auto mtime = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    RecvEntry e;
    e.size = static_cast<std::int64_t>(size);
    e.time = util::unix_millis(std::chrono::file_clock::to_sys(mtime));
    e.kind = "inbox";
    if (const auto from = inbox_from.find(name); from != inbox_from.end()) e.from = from->second;
    e.name = std::move(name);
    out.push_back(std::move(e));
  }

  const std::size_t first = shared.size() > kMaxShareRecordsListed ? shared.size() - kMaxShareRecordsListed : 0;
  for (std::size_t i = shared.size(); i > first; --i) out.push_back(std::move(shared[i - 1]));

  std::stable_sort(out.begin(), out.end(), [](const RecvEntry& a, const RecvEntry& b) { return a.time > b.time; });
  if (out.size() > kMaxReceivedListed) out.resize(kMaxReceivedListed);
  return out;
}

std::int64_t ReceivedStore::recent_count(const std::filesystem::path& recv_dir) const {
  const std::int64_t since = util::unix_millis(now_() - std::chrono::hours(24));
  std::int64_t n = 0;
  for (const auto& e : list(recv_dir)) {
    if (e.time >= since) ++n;
  }
  return n;
}

}  // namespace kb::app
