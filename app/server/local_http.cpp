#include "app/server/local_http.hpp"

#include <optional>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/util/async/asio.hpp"
#include "internal/util/text/format.hpp"

namespace kb::app {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

http::request<http::string_body> make_request(const LocalRequest& req) {
  http::request<http::string_body> out;
  out.method_string(req.method);
  out.target(req.target);
  out.version(11);
  out.set(http::field::host, util::sprintf("127.0.0.1:%d", req.port));
  out.set("X-Kitebarrow-Token", req.token);
  if (!req.body.empty() || req.method == "POST") {
    out.set(http::field::content_type, "application/json");
    out.content_length(req.body.size());
    out.body() = req.body;
  }
  out.set(http::field::connection, "close");
  return out;
}

Error step_error(std::string_view step, boost::system::error_code ec) {
  if (ec == beast::error::timeout) return Error("no answer within the time limit");
  return Error::from_code(step, ec);
}

// Connect, write, read the answer's header: each step ends by the one deadline, which
// closes the stream when it passes. Synchronous calls on a tcp_stream have no timeouts,
// so the steps run on a private io_context.
Task<Result<int>> exchange(beast::tcp_stream& stream, const LocalRequest& req, Clock::time_point deadline) {
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(req.port));
  stream.expires_at(deadline);
  auto [cec] = co_await stream.async_connect(ep, use_tuple);
  if (cec) co_return fail(step_error("connect", cec));

  auto request = make_request(req);
  stream.expires_at(deadline);
  auto [wec, wn] = co_await http::async_write(stream, request, use_tuple);
  if (wec) co_return fail(step_error("write", wec));

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> answer;
  stream.expires_at(deadline);
  auto [rec, rn] = co_await http::async_read_header(stream, buffer, answer, use_tuple);
  if (rec) co_return fail(step_error("read", rec));
  co_return static_cast<int>(answer.get().result_int());
}

}  // namespace

Result<int> local_http(const LocalRequest& req, std::chrono::milliseconds limit) {
  if (req.port <= 0 || req.port > 65535) return fail("invalid port");
  asio::io_context io;
  beast::tcp_stream stream(io);
  std::optional<Result<int>> result;
  asio::co_spawn(
      io, [&]() -> Task<void> { result = co_await exchange(stream, req, Clock::now() + limit); }, asio::detached);
  io.run();
  if (!result) return fail("local request failed");
  return std::move(*result);
}

}  // namespace kb::app
