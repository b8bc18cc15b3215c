// Port numbers for the listeners of tests' nodes and programs.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

#include "internal/util/async/asio.hpp"

namespace kb::node::testing {

namespace ports_detail {

// The first port of the range the kernel hands to outgoing connections and to listeners
// on port 0 in this network namespace.
inline int first_ephemeral_port() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (in >> low >> high && low > 0) return low;
  return 32768;
}

// True when `port` is free for TCP, and for UDP too when `udp`, on every address.
inline bool bindable(int port, bool udp) {
  asio::io_context io;
  boost::system::error_code ec;
  asio::ip::tcp::acceptor tcp(io);
  tcp.open(asio::ip::tcp::v6(), ec);
  if (!ec) tcp.set_option(asio::ip::v6_only(false), ec);
  if (!ec) tcp.bind({asio::ip::tcp::v6(), static_cast<unsigned short>(port)}, ec);
  if (ec) return false;
  if (!udp) return true;
  asio::ip::udp::socket u(io);
  u.open(asio::ip::udp::v6(), ec);
  if (!ec) u.set_option(asio::ip::v6_only(false), ec);
  if (!ec) u.bind({asio::ip::udp::v6(), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

// Claims `port` for this process among all test processes of the machine: a lock on a
// file named after it, held until the process ends.
inline bool claim(int port) {
  static const std::string dir = [] {
    const std::string d = "/tmp/kb-test-ports";
    ::mkdir(d.c_str(), 01777);
    return d;
  }();
  const std::string file = dir + "/" + std::to_string(port);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the lock lasts as long as the process
}

inline int pick(bool udp) {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lk(mu);
  // Below the kernel's own range, no outgoing connection and no listener on port 0 can
  // take the port between this pick and the moment the test's node or program listens
  // on it; the claim keeps the other test processes off it.
  const int high = first_ephemeral_port() - 1;
  const int low = std::min(10000, high / 2);
  std::uniform_int_distribution<int> any(low, high);
  for (;;) {
    const int port = any(rng);
    if (claim(port) && bindable(port, udp)) return port;
  }
}

}  // namespace ports_detail

// A port that is free for TCP and for UDP (a home listens on both) on every address, and
// stays free until the test listens on it.
inline int unused_p2p_port() { return ports_detail::pick(true); }

// A port for a TCP listener of a program under test, such as its local interface.
inline int unused_tcp_port() { return ports_detail::pick(false); }

}  // namespace kb::node::testing
