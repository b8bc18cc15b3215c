// Test helper: runs a function on a thread of its own inside a fresh network namespace
// whose only interface, loopback, is up and multicast-capable. Sockets made there can
// reach nothing but that loopback, wherever the test binary runs.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>
#include <thread>

namespace kb::util::testing {

// Gives false (with the reason in `why`) when the namespace could not be made; the
// function then does not run. An exception thrown by `fn` is rethrown here.
template <class F>
bool run_in_private_netns(F fn, std::string& why) {
  bool ok = false;
  std::exception_ptr failure;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &req) == 0 &&
                    (req.ifr_flags |= IFF_UP | IFF_MULTICAST, ::ioctl(fd, SIOCSIFFLAGS, &req) == 0);
    if (fd >= 0) ::close(fd);
    if (!up) {
      why = std::string("bringing loopback up: ") + std::strerror(errno);
      return;
    }
    ok = true;
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
  return ok;
}

}  // namespace kb::util::testing
