// For tests that need a file this process cannot read: while alive, the calling thread
// runs without the capabilities that let root read and search anything. Files are then
// checked by their modes even when the tests run as root.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

namespace kb::node::testing {

class DropDac {
 public:
  DropDac() {
    if (::syscall(SYS_capget, &hdr_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &hdr_, lowered) == 0;
  }
  ~DropDac() {
    if (active_) ::syscall(SYS_capset, &hdr_, saved_);
  }
  DropDac(const DropDac&) = delete;
  DropDac& operator=(const DropDac&) = delete;

  // Whether `p` (made unreadable by its mode) really cannot be opened now.
  static bool unreadable(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return true;
    ::close(fd);
    return false;
  }

 private:
  __user_cap_header_struct hdr_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool active_ = false;
};

}  // namespace kb::node::testing
