// A tiny tmpfs for tests of full disks. A child process enters a mount namespace of its
// own, mounts the file system over a fresh folder there and waits; this process reaches
// it through /proc/<child>/root, so no mount is ever visible outside the test. Needs
// root (CAP_SYS_ADMIN); error() says why when it could not be made.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "internal/util/testing/each_thread.hpp"

namespace kb::util::testing {

class TinyFs {
 public:
  explicit TinyFs(std::size_t kib) {
    char pattern[] = "/tmp/kb-tinyfs-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    mount_point_ = pattern;
    // Everything the child needs is made before the fork: it only makes system calls.
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
      error_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      int err = 0;
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", pattern, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        err = errno;
      }
      (void)!::write(ready[1], &err, sizeof err);
      char c;
      while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    int err = -1;
    const bool told = child_ > 0 && ::read(ready[0], &err, sizeof err) == static_cast<ssize_t>(sizeof err);
    ::close(ready[0]);
    if (child_ < 0)
      error_ = std::string("fork: ") + std::strerror(errno);
    else if (!told)
      error_ = "the mounting child ended early";
    else if (err != 0)
      error_ = std::string("mount a tmpfs in a mount namespace: ") + std::strerror(err);
    else
      path_ = "/proc/" + std::to_string(child_) + "/root" + mount_point_.native();
  }
  ~TinyFs() {
    if (hold_ >= 0) ::close(hold_);  // the child ends, and its namespace with the mount
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    if (!mount_point_.empty()) ::rmdir(mount_point_.c_str());
  }
  TinyFs(const TinyFs&) = delete;
  TinyFs& operator=(const TinyFs&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& error() const { return error_; }
  // The root of the file system as this process reaches it.
  const std::filesystem::path& path() const { return path_; }

  // Moves each of `threads` idle threads that `post` hands work to (a worker pool, the
  // threads of an io_context) into the file system's mount namespace for the rest of their
  // lives. There the real path of path() is the file system itself, so code that resolves
  // paths works on it as on any other folder. False when a thread could not move.
  bool join_on(std::size_t threads, const std::function<void(std::function<void()>)>& post) const {
    if (!ok()) return false;
    const int ns = ::open(("/proc/" + std::to_string(child_) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return false;
    // A thread shares its root and working folder with the process until it unshares them.
    const bool moved =
        on_each_thread(threads, post, [ns] { return ::unshare(CLONE_FS) == 0 && ::setns(ns, CLONE_NEWNS) == 0; });
    ::close(ns);
    return moved;
  }

  // Takes every free block, so that the next write of any data fails with ENOSPC. Gives
  // false when the file system did not fill up.
  bool fill() const {
    const std::string filler = (path_ / "filler").native();
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const char block[4096] = {};
    int err = 0;
    for (;;) {
      if (::write(fd, block, sizeof block) < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
    }
    // A last partial page may be left: take it byte by byte.
    while (err == ENOSPC && ::write(fd, block, 1) == 1) {
    }
    ::close(fd);
    return err == ENOSPC;
  }

 private:
  std::filesystem::path mount_point_;
  std::filesystem::path path_;
  std::string error_;
  pid_t child_ = -1;
  int hold_ = -1;
};

}  // namespace kb::util::testing
