#include "app/server/local_http.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio.hpp>

namespace kb::app {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// Takes one connection, keeps the request's head and body, answers with `answer` as
// given and closes.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer)
      : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}), answer_(std::move(answer)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    // Ends a wait for a client that never came.
    tcp::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  // Valid once the client call has returned.
  const std::string& request() const { return request_; }

 private:
  void serve() {
    tcp::socket s(io_);
    boost::system::error_code ec;
    acceptor_.accept(s, ec);
    if (ec) return;
    const auto head = boost::asio::read_until(s, boost::asio::dynamic_buffer(request_), "\r\n\r\n", ec);
    if (ec) return;
    if (auto p = request_.find("Content-Length: "); p != std::string::npos && p < head) {
      const std::size_t length = std::stoul(request_.substr(p + 16));
      if (request_.size() < head + length) {
        boost::asio::read(s, boost::asio::dynamic_buffer(request_),
                          boost::asio::transfer_exactly(head + length - request_.size()), ec);
      }
    }
    boost::asio::write(s, boost::asio::buffer(answer_), ec);
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string answer_;
  std::string request_;
  std::thread thread_;
};

TEST(LocalHttp, RequestsAsWritten) {
  const struct {
    LocalRequest req;
    std::string want;  // after "Host: 127.0.0.1:PORT\r\n"
  } rows[] = {
      {{0, "GET", "/api/ping", "tok", ""}, "X-Kitebarrow-Token: tok\r\nConnection: close\r\n\r\n"},
      {{0, "POST", "/api/pair/incoming", "tok", R"({"link":"x"})"},
       "X-Kitebarrow-Token: tok\r\nContent-Type: application/json\r\nContent-Length: 12\r\nConnection: "
       "close\r\n\r\n{\"link\":\"x\"}"},
      {{0, "POST", "/api/quit", "tok", ""},
       "X-Kitebarrow-Token: tok\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& row : rows) {
    std::string seen;
    {
      OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      LocalRequest req = row.req;
      req.port = server.port();
      auto got = local_http(req, 10s);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, 200);
      seen = server.request();
      const std::string start =
          req.method + " " + req.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
      ASSERT_TRUE(seen.starts_with(start)) << seen;
      seen.erase(0, start.size());
    }
    EXPECT_EQ(seen, row.want);
  }
}

TEST(LocalHttp, StatusOrFailure) {
  const struct {
    std::string answer;
    int status;  // 0: the call fails
  } rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200},
      {"HTTP/1.0 403 Forbidden\r\n\r\n", 403},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 5\r\n\r\nbusy!", 503},
      {"", 0},                             // closed without an answer
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", 0},  // something else listens there
      {"HTTP/1.1 200", 0},                 // cut short
  };
  for (const auto& row : rows) {
    OneShotServer server(row.answer);
    auto got = local_http({server.port(), "GET", "/api/ping", "tok", ""}, 10s);
    if (row.status == 0) {
      EXPECT_FALSE(got) << row.answer;
    } else {
      ASSERT_TRUE(got) << row.answer << ": " << got.error().message();
      EXPECT_EQ(*got, row.status);
    }
  }
}

TEST(LocalHttp, SilentListenerFailsAtTheLimit) {
  // The kernel completes the connection; nobody ever reads or answers.
  boost::asio::io_context io;
  tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
  auto got = local_http({silent.local_endpoint().port(), "GET", "/api/ping", "tok", ""}, 50ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no answer within the time limit");
}

TEST(LocalHttp, NobodyListening) {
  int port;
  {
    boost::asio::io_context io;
    tcp::acceptor gone(io, {boost::asio::ip::address_v4::loopback(), 0});
    port = gone.local_endpoint().port();
  }
  EXPECT_FALSE(local_http({port, "GET", "/api/ping", "tok", ""}, 10s));
  EXPECT_FALSE(local_http({0, "GET", "/api/ping", "tok", ""}, 10s));
  EXPECT_FALSE(local_http({70000, "GET", "/api/ping", "tok", ""}, 10s));
}

}  // namespace
}  // namespace kb::app
