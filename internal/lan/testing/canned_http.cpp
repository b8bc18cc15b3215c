#include "internal/lan/testing/canned_http.hpp"

namespace kb::lan::testing {

using asio::ip::tcp;

Canned canned_answer(int status, std::string body, std::string extra_headers) {
  return Canned{"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                extra_headers + "\r\n" + body};
}

Canned json_answer(std::string body) {
  return canned_answer(200, std::move(body), "Content-Type: application/json\r\n");
}

CannedServer::CannedServer(std::map<std::string, Canned> routes, asio::ip::address address)
    : routes_(std::move(routes)), acceptor_(io_, tcp::endpoint(address, 0)) {
  asio::co_spawn(asio::make_strand(io_), accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

CannedServer::~CannedServer() {
  io_.stop();
  thread_.join();
}

std::string CannedServer::last_request() {
  std::lock_guard lk(mu_);
  return last_;
}

Task<void> CannedServer::accept_loop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(use_tuple);
    if (ec) co_return;
    ++connections_;
    asio::co_spawn(asio::make_strand(io_), serve(std::move(sock)), asio::detached);
  }
}

Task<void> CannedServer::serve(tcp::socket sock) {
  std::string req;
  char buf[2048];
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return;
    req.append(buf, n);
  }
  // The body, as far as its length says.
  const auto head_end = req.find("\r\n\r\n") + 4;
  const auto cl = req.find("Content-Length: ");
  if (cl != std::string::npos && cl < head_end) {
    const std::size_t want = std::stoul(req.substr(cl + 16));
    while (req.size() < head_end + want) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
      if (ec) break;
      req.append(buf, n);
    }
  }
  {
    std::lock_guard lk(mu_);
    last_ = req;
  }
  const auto sp = req.find(' ');
  std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
  path = path.substr(0, path.find('?'));
  auto it = routes_.find(path);
  const Canned c = it == routes_.end() ? canned_answer(404, "") : it->second;
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(c.raw), use_tuple);
  if (wec) co_return;
  if (c.how == Serve::slow) {  // holds the connection open until the client leaves
    co_await sock.async_read_some(asio::buffer(buf), use_tuple);
  } else if (c.how == Serve::endless) {
    const std::string more(16384, 'x');
    for (;;) {
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(more), use_tuple);
      if (ec) co_return;
    }
  }
}

}  // namespace kb::lan::testing
