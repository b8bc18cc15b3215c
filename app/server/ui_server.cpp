#include "app/server/ui_server.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/util/text/format.hpp"

namespace kb::app {
namespace {

using tcp = asio::ip::tcp;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr auto kLingerLimit = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::size_t kBodyReadBytes = 64 * 1024;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The request line's target split into decoded path and query; false when it is not a
// valid origin-form or absolute-form target.
bool split_target(std::string_view target, Request& req) {
  auto u = boost::urls::parse_origin_form(target);
  if (!u) u = boost::urls::parse_absolute_uri(target);
  if (!u) return false;
  req.path = u->path();
  if (req.path.empty()) req.path = "/";
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  for (auto p : u->params(opt)) req.query.emplace_back(p.key, p.has_value ? p.value : std::string());
  return true;
}

Request make_request(const http::request_header<>& h) {
  Request req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.host = std::string(h[http::field::host]);
  return req;
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

// Writes the header, then copies the source's bytes in chunks, each write under its own
// deadline, up to the announced length. True when the whole body went out; the source
// hears how it ended.
Task<bool> write_streamed(beast::tcp_stream& stream, Response& res, unsigned version, bool keep_alive, bool is_head) {
  http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
  for (const auto& [name, value] : res.headers) out.insert(name, value);
  out.content_length(res.stream_length);
  out.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> sr(out);
  stream.expires_after(kWriteLimit);
  auto [hec, hn] = co_await http::async_write_header(stream, sr, use_tuple);
  bool whole = !hec && is_head;
  if (!hec && !is_head) {
    std::vector<char> chunk(kBodyReadBytes);
    std::uint64_t left = res.stream_length;
    while (left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      auto got = co_await res.stream->read(std::span(chunk.data(), want));
      if (!got || *got == 0) break;
      stream.expires_after(kWriteLimit);
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(chunk.data(), *got), use_tuple);
      if (wec) break;
      left -= *got;
    }
    whole = left == 0;
  }
  co_await res.stream->finish(whole && !is_head);
  co_return whole;
}

}  // namespace

struct UiServer::Conn {
  Conn(asio::strand<Executor> s, tcp::socket sock) : strand(std::move(s)), stream(std::move(sock)) {}
  asio::strand<Executor> strand;
  beast::tcp_stream stream;
  bool idle = true;  // waiting for the next request; changed on the strand
};

Result<std::unique_ptr<UiServer>> UiServer::open(Executor ex, int port, ServerLog log) {
  if (port < 0 || port > 65535) return fail("invalid port " + std::to_string(port));
  tcp::acceptor acceptor(ex);
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  // Connections the last instance closed may still linger on the port; only a live
  // listener may keep a new start from it.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::from_code("listen tcp 127.0.0.1:" + std::to_string(port), ec));
  return std::unique_ptr<UiServer>(new UiServer(ex, std::move(acceptor), std::move(log)));
}

UiServer::UiServer(Executor ex, tcp::acceptor acceptor, ServerLog log)
    : ex_(ex), strand_(asio::make_strand(ex)), acceptor_(std::move(acceptor)), pause_(strand_), log_(std::move(log)) {
  port_ = acceptor_.local_endpoint().port();
}

UiServer::~UiServer() = default;

void UiServer::start(RequestHandler handler) {
  {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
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
    if (out_of_descriptors(ec)) {
      // The connection stays in the backlog; retrying at once would only spin.
      if (!told_out_of_descriptors_ && log_) {
        log_(util::sprintf("local UI: out of file descriptors (%s); accepting again after a pause", ec.message()));
      }
      told_out_of_descriptors_ = true;
      pause_.expires_after(kAcceptPause);
      (void)co_await pause_.async_wait(use_tuple);
      continue;
    }
    if (ec) continue;
    sock.set_option(tcp::no_delay(true), ec);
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
  auto& stream = conn->stream;
  beast::flat_buffer buf;
  bool linger = false;  // the client may still be sending a body nobody read
  for (;;) {
    conn->idle = true;
    if (stopping_) break;
    http::request_parser<http::empty_body> head;
    head.header_limit(kMaxHeaderBytes);
    head.body_limit(kNoLimit);  // each route reads its body with its own limit
    stream.expires_after(kHeaderLimit);
    auto [hec, hn] = co_await http::async_read_header(stream, buf, head, use_tuple);
    if (hec) {
      const bool parse_error = hec.category() == http::make_error_code(http::error::bad_target).category() &&
                               hec != http::error::end_of_stream && hec != http::error::partial_message;
      if (parse_error) {
        http::response<http::string_body> bad{http::status::bad_request, 11};
        bad.set(http::field::content_type, "text/plain; charset=utf-8");
        bad.set(http::field::connection, "close");
        bad.body() = "400 Bad Request";
        bad.prepare_payload();
        stream.expires_after(kWriteLimit);
        co_await http::async_write(stream, bad, use_tuple);
      }
      break;
    }
    conn->idle = false;
    const unsigned version = head.get().version();
    const bool keep_alive = head.get().keep_alive();
    const bool is_head = head.get().method() == http::verb::head;
    Request req = make_request(head.get());
    Response res;

    bool body_taken = head.is_done();
    bool close_after = false;
    // Streams the body into the handler's buffer, one read deadline at a time.
    std::optional<http::request_parser<http::buffer_body>> streamed;
    req.read_some = [&](std::span<char> out) -> Task<Result<std::size_t>> {
      if (!streamed) {
        if (body_taken) co_return std::size_t{0};
        body_taken = true;
        streamed.emplace(std::move(head));
        streamed->body_limit(kNoLimit);
        // Beast reads as much as the buffer holds, and after a header that is little: a
        // body comes in reads of a few hundred bytes unless the buffer grows first.
        if (buf.capacity() < kBodyReadBytes) buf.reserve(kBodyReadBytes);
      }
      auto& p = *streamed;
      while (!p.is_done() && !out.empty()) {
        p.get().body().data = out.data();
        p.get().body().size = out.size();
        stream.expires_after(kBodyLimit);
        auto [ec, n] = co_await http::async_read_some(stream, buf, p, use_tuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          close_after = true;
          co_return fail(Error::from_code("read request body", ec));
        }
        const std::size_t got = out.size() - p.get().body().size;
        if (got > 0) co_return got;
      }
      co_return std::size_t{0};
    };

    // Reads the whole body; cut: keep the first `limit` bytes and drop the rest (at most
    // kMaxBody of it), else fail when it is longer than `limit`.
    req.read_body = [&](std::size_t limit, bool cut) -> Task<Result<std::string>> {
      if (body_taken) co_return std::string();
      const auto too_large = [limit] { return fail(body_too_large(limit)); };
      if (!cut) {
        if (auto len = head.content_length(); len && *len > limit) {
          body_taken = true;
          close_after = true;
          co_return too_large();
        }
      }
      std::string out;
      std::array<char, 16384> chunk;
      std::uint64_t total = 0;
      for (;;) {
        auto read = req.read_some(chunk);
        auto got = co_await std::move(read);
        if (!got) co_return std::unexpected(got.error());
        if (*got == 0) break;
        total += *got;
        if (cut) {
          if (out.size() < limit) out.append(chunk.data(), std::min(*got, limit - out.size()));
          if (total > kMaxBody) break;  // the rest is not worth reading; the connection closes
        } else {
          if (total > limit) co_return too_large();
          out.append(chunk.data(), *got);
        }
      }
      co_return out;
    };

    if (!split_target(req.target, req)) {
      res.text(400, "400 Bad Request");
      close_after = true;
    } else {
      co_await handler_(req, res);
    }
    if (!body_taken) {
      // Reads what the handler left, so the connection can take the next request.
      auto drain = req.read_body(0, true);
      (void)co_await std::move(drain);
    }
    // A body that was not read to its end leaves the connection unusable.
    if (streamed && !streamed->is_done()) close_after = true;

    if (res.stream) {
      const bool whole = co_await write_streamed(stream, res, version, keep_alive && !close_after, is_head);
      if (!whole || !keep_alive || close_after) break;
      continue;
    }
    http::response<http::string_body> out{static_cast<http::status>(res.status), version};
    for (const auto& [name, value] : res.headers) out.insert(name, value);
    out.body() = std::move(res.body);
    out.keep_alive(keep_alive && !close_after);
    out.prepare_payload();
    stream.expires_after(kWriteLimit);
    boost::system::error_code wec;
    if (is_head) {
      http::response_serializer<http::string_body> sr(out);
      auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
      wec = ec;
    } else {
      auto [ec, n] = co_await http::async_write(stream, out, use_tuple);
      wec = ec;
    }
    if (wec || !out.keep_alive()) {
      linger = !wec && close_after;
      break;
    }
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // A body left unread would make the close a reset, which can destroy the answer before
  // the client reads it: take in what still comes for a moment.
  std::array<char, 16384> sink;
  std::size_t drained = 0;
  stream.expires_after(kLingerLimit);
  while (linger && drained < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
    drained += n;
  }
  stream.close();
}

void UiServer::done(std::uint64_t id) {
  std::lock_guard lock(mu_);
  conns_.erase(id);
  idle_.notify_all();
}

void UiServer::shutdown() {
  stopping_ = true;
  asio::post(strand_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
  });
  std::unique_lock lock(mu_);
  // Connections between requests close at once; running requests get their time.
  for (auto& [id, conn] : conns_) {
    asio::post(conn->strand, [conn] {
      if (conn->idle) conn->stream.close();
    });
  }
  idle_.wait_for(lock, kShutdownLimit, [this] { return accept_ended_ && conns_.empty(); });
  for (auto& [id, conn] : conns_) {
    asio::post(conn->strand, [conn] { conn->stream.close(); });
  }
  // The closed connections end at once; wait for their tasks so none outlives us.
  idle_.wait(lock, [this] { return accept_ended_ && conns_.empty(); });
}

}  // namespace kb::app
