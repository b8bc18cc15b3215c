// Test helper: an HTTP server on a kernel-picked port that answers every request with
// the canned bytes of its path, on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "internal/util/async/asio.hpp"

namespace kb::lan::testing {

enum class Serve { whole, slow, endless };

struct Canned {
  std::string raw;  // the whole answer as bytes
  Serve how = Serve::whole;
};

Canned canned_answer(int status, std::string body, std::string extra_headers = "");
Canned json_answer(std::string body);

class CannedServer {
 public:
  // Answers by the request's path (query cut off); an unknown path gets 404. Listens on
  // `address` (loopback by default).
  explicit CannedServer(std::map<std::string, Canned> routes,
                        asio::ip::address address = asio::ip::address_v4::loopback());
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_.load(); }
  std::string last_request();

 private:
  Task<void> accept_loop();
  Task<void> serve(asio::ip::tcp::socket sock);

  std::map<std::string, Canned> routes_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string last_;
};

}  // namespace kb::lan::testing
