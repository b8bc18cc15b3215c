#include "internal/lan/testing/udp_fake.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kb::lan::testing {

bool add_loopback_address(const std::string& ip, std::string& why) {
  static std::atomic<int> next_alias{1};
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq req{};
  const std::string alias = "lo:" + std::to_string(next_alias++);
  alias.copy(req.ifr_name, IFNAMSIZ - 1);  // the zeroed request ends the name
  auto* sin = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
  sin->sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &sin->sin_addr) != 1) {
    ::close(fd);
    why = "not an IPv4 address: " + ip;
    return false;
  }
  const bool ok = ::ioctl(fd, SIOCSIFADDR, &req) == 0;
  if (!ok) why = "adding " + ip + " to loopback: " + std::strerror(errno);
  ::close(fd);
  return ok;
}

UdpFake::UdpFake(const std::string& ip, Answer answer, std::uint16_t port)
    : answer_(std::move(answer)), sock_(io_, asio::ip::udp::endpoint(asio::ip::make_address(ip), port)) {
  asio::co_spawn(asio::make_strand(io_), loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

UdpFake::~UdpFake() {
  io_.stop();
  thread_.join();
}

void UdpFake::send_to(const std::string& data, const asio::ip::udp::endpoint& to) {
  asio::post(io_, [this, data, to] {
    boost::system::error_code ignored;
    sock_.send_to(asio::buffer(data), to, 0, ignored);
  });
}

std::vector<std::string> UdpFake::requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

Task<void> UdpFake::loop() {
  std::string buf(65536, '\0');
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from, use_tuple);
    if (ec) co_return;
    const std::string req = buf.substr(0, n);
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    for (const auto& reply : answer_ ? answer_(req) : std::vector<std::string>{}) {
      boost::system::error_code ignored;
      sock_.send_to(asio::buffer(reply), from, 0, ignored);
    }
  }
}

}  // namespace kb::lan::testing
