#include "internal/node/shares/stats.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kb::node {

ShareStats walk_folder(const std::filesystem::path& root, std::int64_t limit) {
  ShareStats out;
  std::int64_t seen = 0;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return out;
  if (++seen > limit) return out;
  if (S_ISREG(st.st_mode)) {
    out.items = 1;
    out.bytes = st.st_size;
    return out;
  }
  if (!S_ISDIR(st.st_mode)) return out;

  std::vector<std::string> todo{root.native()};
  while (!todo.empty()) {
    const std::string dir = std::move(todo.back());
    todo.pop_back();
    const int fd =
        ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | (dir == root.native() ? 0 : O_NOFOLLOW));
    if (fd < 0) continue;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      continue;
    }
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (++seen > limit) {
        ::closedir(d);
        return out;
      }
      if (S_ISDIR(st.st_mode)) {
        todo.push_back(dir + (dir.ends_with('/') ? "" : "/") + e->d_name);
      } else if (S_ISREG(st.st_mode)) {
        ++out.items;
        out.bytes += st.st_size;
      }
    }
    ::closedir(d);
  }
  return out;
}

StatsCache::StatsCache(util::WorkerPool* workers, Now now) : workers_(workers), st_(std::make_shared<State>()) {
  st_->now = now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); });
}

ShareStats StatsCache::stats_for(const std::string& id, const std::filesystem::path& folder) {
  ShareStats out;
  bool start = false;
  {
    std::lock_guard lk(st_->mu);
    Entry& e = st_->m[id];
    const bool never = e.at == std::chrono::system_clock::time_point{};
    if (!e.running && (never || st_->now() - e.at > kMaxAge)) {
      e.running = true;
      start = true;
    }
    out = {e.items, e.bytes, !never};
  }
  if (!start) return out;
  const bool posted = workers_ && workers_->post([st = st_, id, folder] {
    const ShareStats counted = walk_folder(folder, kMaxEntries);
    const auto at = st->now();
    std::lock_guard lk(st->mu);
    Entry& e = st->m[id];
    e.items = counted.items;
    e.bytes = counted.bytes;
    e.at = at;
    e.running = false;
  });
  if (!posted) {
    std::lock_guard lk(st_->mu);
    st_->m[id].running = false;
  }
  return out;
}

}  // namespace kb::node
