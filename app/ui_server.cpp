#include "app/ui_server.hpp"

#include <string>

namespace kb::app {
namespace {

using tcp = asio::ip::tcp;

constexpr std::string_view kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 20\r\n"
    "X-Frame-Options: DENY\r\n"
    "Connection: close\r\n\r\n"
    "service unavailable\n";

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

}  // namespace

struct UiServer::Conn {
  explicit Conn(asio::strand<Executor> s, tcp::socket sock) : strand(std::move(s)), socket(std::move(sock)) {}
  asio::strand<Executor> strand;
  tcp::socket socket;
};

Result<std::unique_ptr<UiServer>> UiServer::open(Executor ex, int port) {
  if (port < 0 || port > 65535) return fail("invalid port " + std::to_string(port));
  tcp::acceptor acceptor(ex);
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::from_code("listen tcp 127.0.0.1:" + std::to_string(port), ec));
  return std::unique_ptr<UiServer>(new UiServer(ex, std::move(acceptor)));
}

UiServer::UiServer(Executor ex, tcp::acceptor acceptor)
    : ex_(ex), strand_(asio::make_strand(ex)), acceptor_(std::move(acceptor)) {
  port_ = acceptor_.local_endpoint().port();
}

UiServer::~UiServer() = default;

void UiServer::start() {
  {
    std::lock_guard lock(mu_);
    accept_ended_ = false;
  }
  asio::co_spawn(strand_, accept_loop(), asio::detached);
}

Task<void> UiServer::accept_loop() {
  for (;;) {
    auto strand = asio::make_strand(ex_);
    tcp::socket sock(strand);
    auto [ec] = co_await acceptor_.async_accept(sock, use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
    if (ec) continue;
    auto conn = std::make_shared<Conn>(strand, std::move(sock));
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      conns_[id] = conn;
    }
    asio::co_spawn(conn->strand, serve(conn), [this, id](std::exception_ptr) { done(id); });
  }
  std::lock_guard lock(mu_);
  accept_ended_ = true;
  idle_.notify_all();
}

Task<void> UiServer::serve(std::shared_ptr<Conn> conn) {
  asio::steady_timer deadline(conn->strand, kHeaderLimit);
  deadline.async_wait([conn](boost::system::error_code ec) {
    if (!ec) conn->socket.close(ec);
  });
  std::string in;
  auto dyn = asio::dynamic_buffer(in, kMaxHeaderBytes);
  auto [rec, n] = co_await asio::async_read_until(conn->socket, dyn, "\r\n\r\n", use_tuple);
  deadline.cancel();
  if (!rec) {
    auto out = asio::buffer(kUnavailable.data(), kUnavailable.size());
    co_await asio::async_write(conn->socket, out, use_tuple);
  }
  boost::system::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
  conn->socket.close(ignored);
}

void UiServer::done(std::uint64_t id) {
  std::lock_guard lock(mu_);
  conns_.erase(id);
  idle_.notify_all();
}

void UiServer::shutdown() {
  asio::post(strand_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  std::unique_lock lock(mu_);
  idle_.wait_for(lock, kShutdownLimit, [this] { return accept_ended_ && conns_.empty(); });
  for (auto& [id, conn] : conns_) {
    asio::post(conn->strand, [conn] {
      boost::system::error_code ignored;
      conn->socket.close(ignored);
    });
  }
  // The closed connections end at once; wait for their tasks so none outlives us.
  idle_.wait(lock, [this] { return accept_ended_ && conns_.empty(); });
}

}  // namespace kb::app
