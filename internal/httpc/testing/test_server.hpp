// A loopback HTTP server for tests of HTTP clients and of the device drivers' fakes: a
// kernel-picked port on 127.0.0.1, plain HTTP, HTTPS with a certificate made when the
// test runs, or both on the one port (told apart by the first byte). Every request is
// recorded (method, target, headers, body, arrival) and answered by the test's handler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/httpc/httpc.hpp"

namespace kb::httpc::testing {

struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;
  bool tls = false;
  Clock::time_point at;

  std::string header(std::string_view name) const;
  std::string path() const { return target.substr(0, target.find('?')); }
  std::string query() const {
    const auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
  }
};

struct Answer {
  int status = 200;
  std::string body;
  Headers headers{};  // "Content-Type" is "application/json" unless given
  bool hang = false;  // never answer (the connection stays open)
  bool close_without_answer = false;
};

enum class Mode { plain, tls, both };

// A self-signed certificate for 127.0.0.1 and its key, both PEM, made afresh.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};
TestCert make_test_cert();

class TestServer {
 public:
  using Handler = std::function<Answer(const Seen&)>;

  // Serves on `ex` until destroyed. With `tls_max_version` (an OpenSSL version such as
  // TLS1_VERSION) the HTTPS side offers nothing newer. `host` is the address listened on
  // (another than loopback only inside a test's own network namespace).
  TestServer(Executor ex, Handler handler, Mode mode = Mode::plain, int tls_max_version = 0,
             const std::string& host = "127.0.0.1");
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  std::string base() const;  // "http://<host>:<port>"
  std::vector<Seen> seen() const;
  const TestCert& cert() const;
  // Replaces the handler (for a device whose answers change during a test).
  void set_handler(Handler h);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// A loopback port that was open and is closed again: connections to it are refused.
std::uint16_t closed_port(Executor ex);

// Loopback servers standing in for other hosts: a dial of a host in the map connects to
// its loopback port, whatever port was asked; any other host is refused. Every dial is
// recorded as the host and port asked for ("192.168.1.20:80").
class HostMap {
 public:
  explicit HostMap(std::map<std::string, std::uint16_t> ports);
  Dialer dialer() const;
  std::vector<std::string> dialled() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Runs `task` on a strand of `io` (as the program's handlers run) and waits for its
// result (the test's threads serve `io`).
template <class T>
T run_on(asio::io_context& io, Task<T> task) {
  auto f = asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future);
  return f.get();
}

}  // namespace kb::httpc::testing
