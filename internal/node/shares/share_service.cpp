// The node's operations on its share list: they check and build the shares, change the
// store, and report the changes; the store itself never calls out.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/node/node.hpp"
#include "internal/node/shares/paths.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/util/sys/time.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::node {

namespace {

constexpr std::chrono::hours kStalePart{48};

}  // namespace

Result<Share> Node::add_share(std::string_view name, std::string_view path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(std::string(util::trim_space(path))), ec);
  if (ec) return fail(Error::from_code("abs", ec));
  abs = abs.lexically_normal();
  if (abs.native().size() > 1 && abs.native().ends_with('/')) abs = abs.parent_path();
  if (!std::filesystem::is_directory(abs, ec)) return fail("not a folder");

  Share s;
  s.name = clean_device_name(name);
  if (util::trim_space(s.name).empty() || s.name == "device") s.name = abs.filename().empty() ? abs.native() : abs.filename().native();
  s.id = new_share_id("s_");
  s.kind = "folder";
  s.path = abs.native();
  s.added = util::unix_millis(opt_.now());
  s.enabled = true;
  if (auto saved = share_store_.add(s); !saved) return fail(saved.error());  // the share stays added
  emit(ev::ShareAdded{s.id, s.name});
  return s;
}

Result<Share> Node::add_device_share(std::string_view name, std::string_view subtype, std::string_view addr) {
  DeviceSpec spec;
  spec.name = name;
  spec.subtype = subtype;
  spec.addr = addr;
  spec.ports = {80};
  spec.web = 80;
  return add_device(spec);
}

Result<Share> Node::add_device(const DeviceSpec& spec) {
  auto s = norm_device(spec);
  if (!s) return fail(s.error());
  s->id = new_share_id("d_");
  s->added = util::unix_millis(opt_.now());
  s->enabled = true;
  if (auto saved = share_store_.add(*s); !saved) return fail(saved.error());  // the share stays added
  emit(ev::DeviceShareAdded{s->id, s->name, s->addr, s->ports});
  return *s;
}

Result<void> Node::update_device(const std::string& id, DeviceSpec spec) {
  return share_store_.update(id, true, [&](Share& old) -> Result<void> {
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

Result<void> Node::rename_share(const std::string& id, std::string_view name) {
  const std::string clean = clean_device_name(name);
  return share_store_.update(id, false, [&](Share& s) -> Result<void> {
    s.name = clean;
    return {};
  });
}

Result<void> Node::set_share_ctl_cfg(std::string_view id, std::map<std::string, std::string> cfg) {
  return edit_share_ctl_cfg(id, [&](std::map<std::string, std::string>& stored) { stored = std::move(cfg); });
}

Result<void> Node::edit_share_ctl_cfg(std::string_view id,
                                      const std::function<void(std::map<std::string, std::string>&)>& edit) {
  bool found = false;
  auto saved = share_store_.change_quietly([&](std::vector<Share>& list) {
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

bool Node::remove_share(const std::string& id) {
  const auto gone = share_store_.remove(id);  // the store's lock is released here
  if (!gone) return false;
  drop_share_grants(id);
  emit(ev::ShareRemoved{gone->id, gone->name});
  return true;
}

Result<void> Node::set_device_addr(const std::string& id, std::string_view addr) {
  auto canonical = parse_device_addr(addr);
  if (!canonical) return fail(canonical.error());
  return share_store_.update(id, true, [&](Share& s) -> Result<void> {
    s.addr = *canonical;
    return {};
  });
}

ShareStats Node::stats_for(const Share& s) {
  if (!s.is_folder()) return {};
  return stats_.stats_for(s.id, s.path);
}

void Node::cleanup_share_part_files() {
  const auto now = opt_.now();
  for (const auto& s : share_store_.list()) {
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
      const auto mtime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (now - mtime > kStalePart) ::unlinkat(::dirfd(dir), e->d_name, 0);
    }
    ::closedir(dir);
  }
}

}  // namespace kb::node
