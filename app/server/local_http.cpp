#include "app/server/local_http.hpp"

#include <charconv>
#include <optional>

#include "internal/util/asio.hpp"
#include "internal/util/format.hpp"

namespace kb::app {
namespace {

using tcp = asio::ip::tcp;

std::string request_text(const LocalRequest& req) {
  std::string out = util::sprintf("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Kitebarrow-Token: %s\r\n", req.method,
                                  req.target, req.port, req.token);
  if (!req.body.empty() || req.method == "POST") {
    out += util::sprintf("Content-Type: application/json\r\nContent-Length: %d\r\n", req.body.size());
  }
  out += "Connection: close\r\n\r\n";
  out += req.body;
  return out;
}

// "HTTP/1.x NNN reason" gives NNN.
Result<int> parse_status(std::string_view line) {
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return fail("malformed HTTP status line");
  int status = 0;
  auto [end, ec] = std::from_chars(line.data() + 9, line.data() + 12, status);
  if (ec != std::errc() || end != line.data() + 12) return fail("malformed HTTP status line");
  return status;
}

Task<Result<int>> exchange(tcp::socket& sock, const LocalRequest& req) {
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(req.port));
  auto [cec] = co_await sock.async_connect(ep, use_tuple);
  if (cec) co_return fail(Error::from_code("connect", cec));
  const std::string out = request_text(req);
  auto wbuf = asio::buffer(out);
  auto [wec, wn] = co_await asio::async_write(sock, wbuf, use_tuple);
  if (wec) co_return fail(Error::from_code("write", wec));
  std::string in;
  auto dyn = asio::dynamic_buffer(in, 8192);
  auto [rec, rn] = co_await asio::async_read_until(sock, dyn, "\r\n", use_tuple);
  if (rec) co_return fail(Error::from_code("read", rec));
  co_return parse_status(std::string_view(in).substr(0, rn - 2));
}

}  // namespace

Result<int> local_http(const LocalRequest& req, std::chrono::milliseconds limit) {
  if (req.port <= 0 || req.port > 65535) return fail("invalid port");
  asio::io_context io;
  tcp::socket sock(io);
  std::optional<Result<int>> result;
  asio::co_spawn(
      io, [&]() -> Task<void> { result = co_await exchange(sock, req); }, asio::detached);
  io.run_for(limit);
  if (!result) {
    // Out of time: abort what is pending and let the exchange finish before leaving.
    boost::system::error_code ignored;
    sock.close(ignored);
    io.restart();
    io.run();
    return fail("no answer within the time limit");
  }
  return std::move(*result);
}

}  // namespace kb::app
