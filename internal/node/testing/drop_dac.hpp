// For tests that need a file this process cannot read: while alive, the calling thread
// runs without the capabilities that let root read and search anything. Files are then
// checked by their modes even when the tests run as root.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>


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
    const auto n = static_cast<std::ptrdiff_t>(threads);
    struct Round {
      explicit Round(std::ptrdiff_t n) : all_there(n), done(n) {}
      std::barrier<> all_there;  // each thread takes exactly one of the jobs
      std::latch done;
      std::atomic<bool> ok{true};
    };
    // Shared, so that no job touches it after the wait below has returned.
    auto round = std::make_shared<Round>(n);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      post([round] {
        round->all_there.arrive_and_wait();
        __user_cap_data_struct ignored[2] = {};
        if (!lower(ignored)) round->ok = false;
        round->done.count_down();
      });
    }
    round->done.wait();
    return round->ok;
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
