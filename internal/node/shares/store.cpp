#include "internal/node/shares/store.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "internal/util/sys/files.hpp"
#include "internal/util/text/json.hpp"

namespace kb::node {

using util::Json;

std::string encode_share_file(std::int64_t rev, const std::vector<Share>& shares) {
  Json j = Json::object();
  j["rev"] = rev;
  Json list = Json::array();
  for (const auto& s : shares) list.push_back(to_json(s));
  j["shares"] = std::move(list);
  return util::dump_indent(j, 2);
}

Result<ShareFile> decode_share_file(std::string_view text) {
  auto j = util::parse_json(text);
  if (!j) return std::unexpected(j.error());
  ShareFile out;
  if (j->is_null()) return out;
  if (!j->is_object()) return fail("shares: not a JSON object");
  for (const auto& [key, v] : j->items()) {
    if (fold_equal(key, "rev")) {
      if (v.is_null()) continue;
      if (v.is_number_unsigned() &&
          v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.rev = static_cast<std::int64_t>(v.get<std::uint64_t>());
      } else if (v.is_number_integer() && !v.is_number_unsigned()) {
        out.rev = v.get<std::int64_t>();
      } else {
        return fail("shares: field \"rev\" is not a 64-bit integer");
      }
    } else if (fold_equal(key, "shares")) {
      out.shares.clear();
      if (v.is_null()) continue;
      if (!v.is_array()) return fail("shares: field \"shares\" is not a list");
      for (const auto& rec : v) {
        auto s = share_from_json(rec);
        if (!s) return std::unexpected(s.error());
        out.shares.push_back(std::move(*s));
      }
    }
  }
  return out;
}

ShareStore::ShareStore(std::filesystem::path file) : path_(std::move(file)) {}

Result<void> ShareStore::load() {
  std::lock_guard lk(mu_);
  rev_ = 0;
  shares_.clear();
  auto text = util::read_file(path_);
  if (!text) {
    if (text.error().code() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(text.error());
  }
  auto file = decode_share_file(*text);
  if (!file) {
    (void)util::move_aside(path_);
    return std::unexpected(file.error());
  }
  rev_ = file->rev;
  shares_ = std::move(file->shares);
  for (auto& s : shares_) {
    if (s.is_device() && s.ports.empty() && s.ctl.empty()) {
      s.ports = {80};
      s.web = 80;
    }
  }
  return {};
}

Result<void> ShareStore::save_locked() {
  (void)util::make_dir_all(path_.parent_path(), 0700);  // a failure shows in the write
  return util::write_file_atomic(path_, encode_share_file(rev_, shares_), 0600);
}

void ShareStore::bump() {
  std::lock_guard lk(mu_);
  ++rev_;
  (void)save_locked();
}

std::int64_t ShareStore::rev() const {
  std::lock_guard lk(mu_);
  return rev_;
}

std::vector<Share> ShareStore::list() const {
  std::lock_guard lk(mu_);
  return shares_;
}

std::optional<Share> ShareStore::get(std::string_view id) const {
  std::lock_guard lk(mu_);
  for (const auto& s : shares_) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

bool ShareStore::exists(std::string_view id) const { return get(id).has_value(); }

Result<void> ShareStore::add(Share s) {
  std::lock_guard lk(mu_);
  shares_.push_back(std::move(s));
  ++rev_;
  return save_locked();
}

Result<void> ShareStore::update(std::string_view id, bool device_only,
                                const std::function<Result<void>(Share&)>& change) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(shares_.begin(), shares_.end(), [&](const Share& s) { return s.id == id; });
  if (it == shares_.end() || (device_only && !it->is_device())) return fail("unknown share");
  Share next = *it;
  if (auto r = change(next); !r) return r;
  *it = std::move(next);
  ++rev_;
  return save_locked();
}

std::optional<Share> ShareStore::remove(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(shares_.begin(), shares_.end(), [&](const Share& s) { return s.id == id; });
  if (it == shares_.end()) return std::nullopt;
  Share gone = std::move(*it);
  shares_.erase(it);
  ++rev_;
  (void)save_locked();
  return gone;
}

Result<void> ShareStore::change_quietly(const std::function<bool(std::vector<Share>&)>& change) {
  std::lock_guard lk(mu_);
  if (!change(shares_)) return {};
  return save_locked();
}

}  // namespace kb::node
