// For tests that need a file this process cannot read: while alive, the calling thread
// runs without the capabilities that let root read and search anything. Files are then
// checked by their modes even when the tests run as root.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "internal/util/testing/each_thread.hpp"

namespace kb::node::testing {

class DropDac {
 public:
  DropDac() { active_ = lower(saved_); }
  ~DropDac() {
    if (active_) ::syscall(SYS_capset, &hdr_, saved_);
  }
  DropDac(const DropDac&) = delete;
  DropDac& operator=(const DropDac&) = delete;

  // The same for each of `threads` threads that `post` hands work to (a worker pool, the
  // threads of an io_context), for the rest of their lives: what they do then meets files
  // by their modes. False when a thread kept them. The threads must be idle.
  static bool drop_on(std::size_t threads, const std::function<void(std::function<void()>)>& post) {
    return util::testing::on_each_thread(threads, post, [] {
      __user_cap_data_struct ignored[2] = {};
      return lower(ignored);
    });
  }

  // Whether `p` (made unreadable by its mode) really cannot be opened now.
  static bool unreadable(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return true;
    ::close(fd);
    return false;
  }

 private:
  // Takes the two capabilities from the calling thread; `saved` gets what it had.
  static bool lower(__user_cap_data_struct (&saved)[2]) {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &hdr, saved) != 0) return false;
    __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    return ::syscall(SYS_capset, &hdr, lowered) == 0;
  }

  __user_cap_header_struct hdr_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool active_ = false;
};

}  // namespace kb::node::testing
