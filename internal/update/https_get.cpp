#include "internal/update/https_get.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>
#include <optional>

#include "internal/util/async/timeout.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/text.hpp"

namespace kb::update {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct Hop {
  bool tls = true;
  std::string host;  // without brackets
  bool host_is_ip = false;
  std::string port;
  std::string host_header;
  std::string target;
};

Result<Hop> hop_for(const boost::urls::url_view& u) {
  Hop h;
  h.tls = util::ascii_lower(u.scheme()) == "https";
  h.host = u.host_address();
  h.host_is_ip = u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::ipv6;
  if (h.host.empty()) return fail("update URL has no host");
  h.port = u.has_port() ? std::string(u.port()) : (h.tls ? "443" : "80");
  h.host_header = u.encoded_host_and_port();
  h.target = u.encoded_target().empty() ? "/" : std::string(u.encoded_target());
  if (h.target.front() != '/') h.target.insert(0, "/");
  return h;
}

// A piece in the making is handed on early, once the stream has nothing more for now,
// only when it holds at least this much.
constexpr std::size_t kEarlyPiece = 65536;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The chain is checked against the default verify paths and the name or address is
// pinned before the handshake; OpenSSL refuses the handshake when either fails.
Result<void> prepare_tls(SSL* s, const Hop& hop) {
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  if (hop.host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, hop.host.c_str()) != 1) return fail("bad host address");
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, hop.host.c_str(), 0) != 1) return fail("bad host name");
    if (SSL_set_tlsext_host_name(s, hop.host.c_str()) != 1) return fail("cannot set the server name");
  }
  return {};
}

Error exchange_error(std::string_view url, std::string_view step, boost::system::error_code ec) {
  if (ec == beast::error::timeout) return Error(util::sprintf("%s %s: %s: time limit exceeded", "GET", url, step), ec);
  return Error::from_code(util::sprintf("%s %s: %s", "GET", url, step), ec);
}

// What a hop found: the final status, or a redirect's next address.
struct HopOutcome {
  int status = 0;
  std::optional<std::string> location;
};

// The whole exchange's deadline while a body is read outside the stream's own timer: when
// it passes, the socket's wait is cancelled. The timer's handler may run after the read
// has ended, so it shares the state and leaves the socket alone by then.
class BodyDeadline {
 public:
  BodyDeadline(const asio::any_io_executor& ex, tcp::socket& sock, Clock::time_point at)
      : state_(std::make_shared<State>(ex, sock)) {
    state_->timer.expires_at(at);
    state_->timer.async_wait([state = state_](boost::system::error_code ec) {
      if (ec || state->sock == nullptr) return;
      state->passed = true;
      state->sock->cancel();
    });
  }
  ~BodyDeadline() {
    state_->sock = nullptr;
    state_->timer.cancel();
  }
  BodyDeadline(const BodyDeadline&) = delete;
  BodyDeadline& operator=(const BodyDeadline&) = delete;

  bool passed() const { return state_->passed || Clock::now() >= state_->timer.expiry(); }

 private:
  struct State {
    State(const asio::any_io_executor& ex, tcp::socket& s) : timer(ex), sock(&s) {}
    asio::steady_timer timer;
    tcp::socket* sock;
    bool passed = false;
  };
  std::shared_ptr<State> state_;
};

class Exchange {
 public:
  Exchange(HttpsRequest& req, BodyReader& reader, Clock::time_point deadline)
      : req_(req), reader_(reader), deadline_(deadline) {}

  Task<Result<HopOutcome>> hop(const std::string& url, const Hop& h) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto resolved = co_await util::with_timeout(resolve(resolver, h), deadline_ - Clock::now(),
                                                Error(util::sprintf("GET %s: resolve: time limit exceeded", url)));
    if (!resolved) co_return fail(Error::wrap(util::sprintf("GET %s", url), resolved.error()));
    beast::tcp_stream tcp_s(ex);
    tcp_s.expires_at(deadline_);
    auto [cec, ep] = co_await tcp_s.async_connect(*resolved, use_tuple);
    if (cec) co_return fail(exchange_error(url, "connect", cec));
    if (!h.tls) co_return co_await talk(tcp_s, url, h);

    ssl::context ctx(ssl::context::tls_client);
    boost::system::error_code vec;
    ctx.set_default_verify_paths(vec);
    if (vec) co_return fail(Error::from_code("TLS verify paths", vec));
    ctx.set_verify_mode(ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> tls_s(std::move(tcp_s), ctx);
    if (auto r = prepare_tls(tls_s.native_handle(), h); !r) co_return fail(r.error());
    beast::get_lowest_layer(tls_s).expires_at(deadline_);
    auto [hec] = co_await tls_s.async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) co_return fail(exchange_error(url, "TLS handshake", hec));
    co_return co_await talk(tls_s, url, h);
  }

 private:
  Task<Result<tcp::resolver::results_type>> resolve(tcp::resolver& resolver, const Hop& h) {
    auto [ec, results] = co_await resolver.async_resolve(h.host, h.port, use_tuple);
    if (ec) co_return fail(Error::from_code("resolve", ec));
    co_return results;
  }

  template <class Stream>
  Task<Result<HopOutcome>> talk(Stream& s, const std::string& url, const Hop& h) {
    http::request<http::string_body> rq{http::string_to_verb(req_.method), h.target, 11};
    rq.set(http::field::host, h.host_header);
    for (const auto& [name, value] : req_.headers) rq.set(name, value);
    if (req_.method != "GET") {
      rq.body() = req_.body;
      rq.prepare_payload();
    }
    auto [wec, wn] = co_await http::async_write(s, rq, use_tuple);
    if (wec) co_return fail(exchange_error(url, "write", wec));

    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> p;
    p.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(s, buf, p, use_tuple);
    if (hec) co_return fail(exchange_error(url, "read", hec));
    HopOutcome out;
    out.status = p.get().result_int();
    if (is_redirect(out.status)) {
      if (auto loc = p.get().find(http::field::location); loc != p.get().end()) {
        out.location = std::string(loc->value());
        co_return out;
      }
    }
    if (reader_.on_status && !reader_.on_status(out.status)) co_return out;
    co_return co_await read_body(s, buf, p, url, out);
  }

  // The body in pieces. The socket is non-blocking from here on: each piece is read and
  // decrypted in one go from what has arrived, and the coroutine waits only when nothing
  // has. Reads through the asynchronous layers cost several trips through the event loop
  // for each TLS record, which held large downloads to a fraction of the line's speed.
  template <class Stream>
  Task<Result<HopOutcome>> read_body(Stream& s, beast::flat_buffer& buf, http::response_parser<http::buffer_body>& p,
                                     const std::string& url, HopOutcome out) {
    auto& sock = beast::get_lowest_layer(s).socket();
    boost::system::error_code ec;
    sock.non_blocking(true, ec);
    if (ec) co_return fail(exchange_error(url, "read body", ec));
    const BodyDeadline deadline(co_await asio::this_coro::executor, sock, deadline_);
    std::vector<char> piece(kBodyPiece);
    if (p.content_length() && !p.chunked()) {
      auto r = co_await read_sized_body(s, buf, *p.content_length(), piece, deadline, url);
      if (!r) co_return fail(r.error());
      co_return out;
    }
    while (!p.is_done()) {
      if (deadline.passed()) co_return fail(exchange_error(url, "read body", beast::error::timeout));
      p.get().body().data = piece.data();
      p.get().body().size = piece.size();
      http::read(s, buf, p, ec);
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t got = piece.size() - p.get().body().size;
      if (ec == asio::error::would_block) {
        ec = {};
        if (got == 0) {
          auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, use_tuple);
          if (deadline.passed()) co_return fail(exchange_error(url, "read body", beast::error::timeout));
          if (wec) co_return fail(exchange_error(url, "read body", wec));
          continue;
        }
      }
      if (ec) co_return fail(exchange_error(url, "read body", ec));
      if (got == 0) continue;
      auto more = hand_on(std::string_view(piece.data(), got));
      if (!more) co_return fail(more.error());
      if (!*more) break;
    }
    co_return out;
  }

  // A body of known length without transfer coding skips the parser: the stream
  // decrypts straight into `piece`, which fills up to its size before it is handed on
  // (one hash update and one file write per piece), or sooner when the stream has
  // nothing more for now and a good part of a piece is in.
  template <class Stream>
  Task<Result<void>> read_sized_body(Stream& s, beast::flat_buffer& buf, std::uint64_t length, std::vector<char>& piece,
                                     const BodyDeadline& deadline, const std::string& url) {
    auto& sock = beast::get_lowest_layer(s).socket();
    std::size_t held = 0;
    // The bytes that came with the headers go first.
    const auto early = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length));
    held = asio::buffer_copy(asio::buffer(piece), buf.data(), early);
    buf.consume(early);
    length -= early;
    const auto flush = [&]() -> Result<bool> {
      if (held == 0) return true;
      auto more = hand_on(std::string_view(piece.data(), held));
      held = 0;
      return more;
    };
    while (length > 0) {
      if (deadline.passed()) {
        if (auto more = flush(); !more) co_return fail(more.error());
        co_return fail(exchange_error(url, "read body", beast::error::timeout));
      }
      if (held == piece.size()) {
        auto more = flush();
        if (!more) co_return fail(more.error());
        if (!*more) co_return Result<void>{};
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size() - held, length));
      boost::system::error_code ec;
      const std::size_t n = s.read_some(asio::buffer(piece.data() + held, want), ec);
      held += n;
      length -= n;
      if (ec == asio::error::would_block) {
        if (held >= kEarlyPiece) {
          auto more = flush();
          if (!more) co_return fail(more.error());
          if (!*more) co_return Result<void>{};
        }
        auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, use_tuple);
        if (wec && !deadline.passed()) co_return fail(exchange_error(url, "read body", wec));
        continue;
      }
      if (ec) co_return fail(exchange_error(url, "read body", ec));
    }
    if (auto more = flush(); !more) co_return fail(more.error());
    co_return Result<void>{};
  }

  Result<bool> hand_on(std::string_view piece) {
    return reader_.on_piece ? reader_.on_piece(piece) : Result<bool>(true);
  }

  HttpsRequest& req_;
  BodyReader& reader_;
  const Clock::time_point deadline_;
};

}  // namespace

Result<void> check_url(std::string_view url, bool allow_http) {
  const auto u = boost::urls::parse_uri_reference(url);
  if (!u) return fail(Error::from_code(util::sprintf("parse %q", url), u.error()));
  const auto scheme = util::ascii_lower(u->scheme());
  if (scheme == "https" || (allow_http && scheme == "http")) return {};
  return fail("update URL must be https");
}

Task<Result<int>> https_request(HttpsRequest req, BodyReader reader) {
  const auto deadline = Clock::now() + req.limit;
  Exchange exchange(req, reader, deadline);
  std::string url = req.url;
  for (int redirects = 0;; ++redirects) {
    if (auto ok = check_url(url, req.allow_http); !ok) co_return fail(ok.error());
    const auto u = boost::urls::parse_uri(url);
    if (!u) co_return fail(Error::from_code(util::sprintf("parse %q", url), u.error()));
    auto h = hop_for(*u);
    if (!h) co_return fail(h.error());
    auto out = co_await exchange.hop(url, *h);
    if (!out) co_return fail(out.error());
    if (!out->location) co_return out->status;
    if (redirects + 1 > kMaxRedirects)
      co_return fail(util::sprintf("GET %s: stopped after %d redirects", url, kMaxRedirects));
    const auto ref = boost::urls::parse_uri_reference(*out->location);
    if (!ref) co_return fail(Error::from_code(util::sprintf("redirect %q", *out->location), ref.error()));
    boost::urls::url next;
    if (auto r = boost::urls::resolve(*u, *ref, next); !r) {
      co_return fail(Error::from_code(util::sprintf("redirect %q", *out->location), r.error()));
    }
    next.remove_fragment();
    url = std::string(next.buffer());
    // 301, 302 and 303 continue as a GET without a body, as browsers do.
    if (out->status != 307 && out->status != 308) {
      req.method = "GET";
      req.body.clear();
    }
  }
}

}  // namespace kb::update
