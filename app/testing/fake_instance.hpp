// A stand-in for a running instance's local interface: answers every request with a
// chosen status and keeps what it received.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace kb::app::test_support {

struct SeenRequest {
  std::string line;   // "GET /api/ping HTTP/1.1"
  std::string token;  // X-Kitebarrow-Token
  std::string body;
};

class FakeInstance {
 public:
  explicit FakeInstance(int status) : status_(status), acceptor_(io_) {
    using tcp = boost::asio::ip::tcp;
    const tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeInstance() {
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)}, ec);
    thread_.join();
  }

  int port() const { return port_; }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void loop() {
    while (!stop_) {
      boost::asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      std::string in;
      auto n = boost::asio::read_until(s, boost::asio::dynamic_buffer(in), "\r\n\r\n", ec);
      if (ec) continue;
      SeenRequest r;
      r.line = in.substr(0, in.find("\r\n"));
      std::string head = in.substr(0, n);
      if (auto p = head.find("X-Kitebarrow-Token: "); p != std::string::npos) {
        auto start = p + 20;
        r.token = head.substr(start, head.find("\r\n", start) - start);
      }
      std::size_t length = 0;
      if (auto p = head.find("Content-Length: "); p != std::string::npos) length = std::stoul(head.substr(p + 16));
      if (in.size() - n < length)
        boost::asio::read(s, boost::asio::dynamic_buffer(in), boost::asio::transfer_exactly(length - (in.size() - n)),
                          ec);
      r.body = in.substr(n, length);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(r);
      }
      const std::string answer =
          "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      boost::asio::write(s, boost::asio::buffer(answer), ec);
    }
  }

  const int status_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

}  // namespace kb::app::test_support
