// The operations on the share list: they check and build the shares, change the store,
// and report the changes; the store itself never calls out.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/node/shares/share_service.hpp"

#include "internal/node/shares/paths.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/util/sys/time.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::node {

namespace {

constexpr std::chrono::hours kStalePart{48};

}  // namespace

ShareService::ShareService(NodeContext& ctx, const Options& opt)
    : ctx_(ctx),
      store_(opt.data_dir / ShareStore::kFileName),
      stats_(opt.workers, opt.now),
      thumbs_(opt.data_dir / "thumbcache", *opt.workers),
      thumb_slots_(8) {}

Result<Share> ShareService::add_folder(std::string_view name, std::string_view path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(std::string(util::trim_space(path))), ec);
  if (ec) return fail(Error::from_code("abs", ec));
  abs = abs.lexically_normal();
  if (abs.native().size() > 1 && abs.native().ends_with('/')) abs = abs.parent_path();
  if (!std::filesystem::is_directory(abs, ec)) return fail("not a folder");
  return add_checked_folder(name, abs);
}

Result<Share> ShareService::add_checked_folder(std::string_view name, const std::filesystem::path& abs) {
  Share s;
  s.name = clean_device_name(name);
  if (util::trim_space(s.name).empty() || s.name == "device") {
    s.name = abs.filename().empty() ? abs.native() : abs.filename().native();
  }
  s.id = new_share_id("s_");
  s.kind = "folder";
  s.path = abs.native();
  s.added = util::unix_millis(ctx_.now());
  s.enabled = true;
  if (auto saved = store_.add(s); !saved) return fail(saved.error());  // the share stays added
  ctx_.emit(ev::ShareAdded{s.id, s.name});
  return s;
}

Result<Share> ShareService::add_device(const DeviceSpec& spec) {
  auto s = norm_device(spec);
  if (!s) return fail(s.error());
  s->id = new_share_id("d_");
  s->added = util::unix_millis(ctx_.now());
  s->enabled = true;
  if (auto saved = store_.add(*s); !saved) return fail(saved.error());  // the share stays added
  ctx_.emit(ev::DeviceShareAdded{s->id, s->name, s->addr, s->ports});
  return *s;
}

Result<void> ShareService::update_device(const std::string& id, DeviceSpec spec) {
  return store_.update(id, true, [&](Share& old) -> Result<void> {
    spec.addr = old.addr;  // the address changes only through set_device_addr
    auto next = norm_device(spec);
    if (!next) return fail(next.error());
    next->id = old.id;
    next->added = old.added;
    next->enabled = old.enabled;
    if (next->ctl == old.ctl) next->ctl_cfg = old.ctl_cfg;
    old = std::move(*next);
    return {};
  });
}

Result<void> ShareService::rename(const std::string& id, std::string_view name) {
  const std::string clean = clean_device_name(name);
  return store_.update(id, false, [&](Share& s) -> Result<void> {
    s.name = clean;
    return {};
  });
}

Result<void> ShareService::edit_ctl_cfg(std::string_view id,
                                        const std::function<void(std::map<std::string, std::string>&)>& edit) {
  bool found = false;
  auto saved = store_.change_quietly([&](std::vector<Share>& list) {
    for (auto& s : list) {
      if (s.id == id) {
        found = true;
        edit(s.ctl_cfg);
        return true;
      }
    }
    return false;
  });
  if (!found) return fail("unknown share");
  return saved;
}

std::optional<Share> ShareService::remove(const std::string& id) { return store_.remove(id); }

Result<void> ShareService::set_device_addr(const std::string& id, std::string_view addr) {
  auto canonical = parse_device_addr(addr);
  if (!canonical) return fail(canonical.error());
  return store_.update(id, true, [&](Share& s) -> Result<void> {
    s.addr = *canonical;
    return {};
  });
}

ShareStats ShareService::stats_for(const Share& s) {
  if (!s.is_folder()) return {};
  return stats_.stats_for(s.id, s.path);
}

void ShareService::cleanup_part_files() {
  const auto now = ctx_.now();
  for (const auto& s : store_.list()) {
    if (!s.is_folder()) continue;
    const int fd = ::open(s.path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    while (const dirent* e = ::readdir(dir)) {
      if (!is_part_name(e->d_name)) continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const auto mtime =
          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (now - mtime > kStalePart) ::unlinkat(::dirfd(dir), e->d_name, 0);
    }
    ::closedir(dir);
  }
}

}  // namespace kb::node
