// Test helpers for the scanner's UDP sources: a fake device that answers each datagram
// it gets with replies of its own, and extra loopback addresses inside a private
// network namespace, so that answers come from private addresses that a scan accepts.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/async/asio.hpp"

namespace kb::lan::testing {

// Adds `ip` (IPv4 text) to the loopback interface of the calling thread's namespace, as
// an alias of its own; false with the reason in `why` when that fails.
bool add_loopback_address(const std::string& ip, std::string& why);

class UdpFake {
 public:
  // The replies to one datagram (from: its sender).
  using Answer = std::function<std::vector<std::string>(const std::string& request)>;

  // Listens on `ip` at `port` (0: a free one).
  UdpFake(const std::string& ip, Answer answer, std::uint16_t port = 0);
  ~UdpFake();
  UdpFake(const UdpFake&) = delete;
  UdpFake& operator=(const UdpFake&) = delete;

  asio::ip::udp::endpoint endpoint() const { return sock_.local_endpoint(); }
  // Sends one datagram to `to` from this fake's socket.
  void send_to(const std::string& data, const asio::ip::udp::endpoint& to);
  std::vector<std::string> requests();

 private:
  Task<void> loop();

  Answer answer_;
  asio::io_context io_;
  asio::ip::udp::socket sock_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace kb::lan::testing
