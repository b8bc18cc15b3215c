#include <cerrno>
#include <system_error>

#include "internal/settings/settings.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::settings {

namespace fs = std::filesystem;

namespace {

// Reads the file into `s`, setting a damaged one aside so that the first save cannot
// overwrite it.
LoadReport load(const fs::path& path, Settings& s) {
  LoadReport report;
  auto text = util::read_file(path);
  if (!text) {
    if (text.error().is(std::make_error_code(std::errc::no_such_file_or_directory))) return report;
    report.outcome = LoadReport::Outcome::unreadable;
    report.error = text.error();
    return report;
  }
  auto decoded = decode(*text);
  if (decoded) {
    s = std::move(*decoded);
    report.outcome = LoadReport::Outcome::loaded;
    return report;
  }
  fs::path bad = path;
  bad += ".bad";
  std::error_code ec;
  fs::rename(path, bad, ec);
  if (ec) {
    report.outcome = LoadReport::Outcome::unreadable;
    report.error = Error::wrap("set aside " + path.native(), decoded.error(), ec);
    return report;
  }
  report.outcome = LoadReport::Outcome::set_aside;
  report.error = decoded.error();
  report.set_aside_as = bad;
  return report;
}

}  // namespace

bool is_max_file_option(std::int64_t mb) {
  for (auto v : kMaxFileOptions) {
    if (v == mb) return true;
  }
  return false;
}

std::int64_t max_file_bytes(const Settings& s) {
  if (is_max_file_option(s.max_file_mb)) return s.max_file_mb * 1'048'576;
  return 2'147'483'648;
}

Store::Store(fs::path path) : path_(std::move(path)) {
  util::remove_leftover_tmp(path_);
  report_ = load(path_, s_);
}

Settings Store::get() const {
  std::lock_guard lock(mu_);
  return s_;
}

Result<void> Store::update(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mu_);
  Settings next = s_;
  change(next);
  auto saved = save_locked(next);
  if (saved) s_ = std::move(next);
  return saved;
}

Result<void> Store::apply_default(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mu_);
  change(s_);
  return save_locked(s_);
}

Result<void> Store::save_locked(const Settings& s) const {
  (void)util::make_dir_all(path_.parent_path(), 0700);  // a failure shows in the write
  return util::write_file_atomic(path_, encode(s), 0600);
}

std::unique_ptr<Store> open(fs::path path) { return std::make_unique<Store>(std::move(path)); }

void set_update_every(Store& store, std::string_view value) {
  if (value != "1h" && value != "6h" && value != "24h" && value != "off") return;
  (void)store.update([&](Settings& s) { s.update_every = std::string(value); });
}

}  // namespace kb::settings
