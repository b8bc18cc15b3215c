#include "internal/httpc/httpc.hpp"

#include <array>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/util/async/timeout.hpp"
#include "internal/util/text/text.hpp"

namespace kb::httpc {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;

struct Client::Tls {
  ssl::context ctx{ssl::context::tls_client};
};

namespace {

constexpr int kMaxRedirects = 10;
constexpr std::size_t kReadChunk = 16 * 1024;

// The system's trusted roots, read from disk once for the whole process: parsing the
// bundle costs far more than a request, and every controller makes clients. Clients that
// trust only these share the one store (each context takes a reference of its own);
// one with further certificates reads its own, so that those never reach the others.
// Null when the store cannot be made. Kept for the life of the process.
X509_STORE* system_roots() {
  static X509_STORE* const roots = [] {
    X509_STORE* s = X509_STORE_new();
    if (s != nullptr && X509_STORE_set_default_paths(s) != 1) {
      X509_STORE_free(s);
      s = nullptr;
    }
    return s;
  }();
  return roots;
}

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string path;  // path and query, "/" at least
};

std::optional<Target> parse_target(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  Target t;
  const std::string scheme = util::ascii_lower(u->scheme());
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return std::nullopt;
  }
  t.host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->encoded_host_address())
                                                          : std::string(u->encoded_host());
  if (t.host.empty()) return std::nullopt;
  if (u->has_port()) {
    if (u->port_number() == 0) return std::nullopt;
    t.port = u->port_number();
  } else {
    t.port = t.tls ? 443 : 80;
  }
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

std::string host_header(const Target& t) {
  std::string h = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  if (t.port != (t.tls ? 443 : 80)) h += ":" + std::to_string(t.port);
  return h;
}

bool is_ip(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

Error timeout_error() { return Error("i/o timeout", std::make_error_code(std::errc::timed_out)); }

Task<Result<tcp::socket>> dial_until(const Dialer& dial, const Target& t, Clock::time_point deadline) {
  auto r = co_await util::before(dial(t.host, t.port), deadline);
  if (!r) co_return fail(timeout_error());
  co_return std::move(*r);
}

// One request on an open stream; a failure before the answer's header is the error,
// one in the body stays in the answer.
template <class Stream>
Task<Result<Response>> exchange(Stream& stream, const Target& t, const Request& rq, std::size_t cap,
                                const std::string& user_agent) {
  http::request<http::string_body> req;
  req.method_string(rq.method);
  req.target(t.path);
  req.version(11);
  req.set(http::field::host, host_header(t));
  if (!user_agent.empty()) req.set(http::field::user_agent, user_agent);
  req.set(http::field::connection, "close");
  for (const auto& [k, v] : rq.headers) req.set(k, v);
  if (rq.body) {
    req.body() = *rq.body;
    req.prepare_payload();
  }
  auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
  if (wec) co_return fail(Error("write", wec));

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);  // the cap below ends the reading instead
  auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, use_tuple);
  if (hec) co_return fail(Error("read", hec));
  Response out;
  out.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  std::vector<char> chunk(kReadChunk);
  while (!parser.is_done()) {
    if (out.body.size() >= cap) {
      out.cut = true;
      break;
    }
    const std::size_t room = std::min(chunk.size(), cap - out.body.size());
    parser.get().body().data = chunk.data();
    parser.get().body().size = room;
    auto [ec, n] = co_await http::async_read(stream, buf, parser, use_tuple);
    out.body.append(chunk.data(), room - parser.get().body().size);
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      out.body_error = Error("read", ec);
      break;
    }
  }
  co_return out;
}

// A failure once the deadline has passed is the time-out, whatever the operation saw.
std::error_code code_by(std::error_code ec, Clock::time_point deadline) {
  return Clock::now() >= deadline ? std::make_error_code(std::errc::timed_out) : ec;
}

bool same_text(std::string_view a, std::string_view b) { return util::ascii_lower(a) == util::ascii_lower(b); }

// Why a redirect from `from` to `to` may not be followed, or nothing when it may. The
// host must be written the same way (letter case aside): another spelling of one
// address ("localhost", "0x7f.1", "[::ffff:...]") counts as another host.
std::optional<std::string> off_the_host(const Target& from, const boost::urls::url& to, Redirects policy) {
  const auto next = parse_target(to.buffer());
  if (!next || !same_text(next->host, from.host)) return "redirect to another host";
  if (next->tls == from.tls) return std::nullopt;
  if (!next->tls || policy != Redirects::same_host_or_https) return "redirect to another scheme";
  return std::nullopt;
}

}  // namespace

Dialer system_dialer() {
  return [](std::string host, std::uint16_t port) -> Task<Result<tcp::socket>> {
    const Executor ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> eps;
    boost::system::error_code aec;
    const auto ip = asio::ip::make_address(host, aec);
    if (!aec) {
      eps.emplace_back(ip, port);
    } else {
      tcp::resolver resolver(ex);
      auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
      if (rec) co_return fail(Error("lookup", rec));
      for (const auto& r : results) eps.push_back(r.endpoint());
    }
    tcp::socket sock(ex);
    auto [cec, ep] = co_await asio::async_connect(sock, eps, use_tuple);
    if (cec) co_return fail(Error("connect", cec));
    co_return std::move(sock);
  };
}

Profile plain_profile(std::string trust_pem) {
  Profile p;
  p.trust_pem = std::move(trust_pem);
  return p;
}

Profile camera_profile() {
  Profile p;
  p.redirects = Redirects::none;
  return p;
}

Profile old_device_profile(bool tls) {
  Profile p;
  p.timeout = std::chrono::seconds(10);
  p.redirects = Redirects::same_host_or_https;
  p.verify = false;
  p.legacy_tls = tls;
  return p;
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (same_text(k, name)) return v;
  }
  return {};
}

Client::Client(Profile profile, Dialer dialer)
    : profile_(profile), dialer_(std::move(dialer)), tls_(std::make_unique<Tls>()) {
  SSL_CTX* ctx = tls_->ctx.native_handle();
  if (profile_.verify) {
    X509_STORE* shared = profile_.trust_pem.empty() ? system_roots() : nullptr;
    if (shared != nullptr) {
      SSL_CTX_set1_cert_store(ctx, shared);
    } else {
      tls_->ctx.set_default_verify_paths();
    }
    if (!profile_.trust_pem.empty()) {
      boost::system::error_code ec;
      tls_->ctx.add_certificate_authority(asio::buffer(profile_.trust_pem), ec);
    }
    tls_->ctx.set_verify_mode(ssl::verify_peer);
  } else {
    tls_->ctx.set_verify_mode(ssl::verify_none);
  }
  if (profile_.legacy_tls) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_options(ctx, SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION);
    SSL_CTX_clear_options(ctx, SSL_OP_NO_RENEGOTIATION);
  }
}

Client::~Client() = default;

Task<Result<Response>> Client::send(Request rq, std::size_t body_cap) {
  return send(std::move(rq), body_cap, profile_.timeout);
}

Task<Result<Response>> Client::send(Request rq, std::size_t body_cap, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + std::min(profile_.timeout, limit);
  for (int hop = 0;; ++hop) {
    auto t = parse_target(rq.url);
    if (!t) co_return fail("parse " + display_url(rq.url) + ": invalid URL");
    auto dialing = dial_until(dialer_, *t, deadline);
    auto sock = co_await std::move(dialing);
    if (!sock) co_return fail(request_error(rq.method, rq.url, code_by(sock.error().code(), deadline)));
    beast::tcp_stream stream(std::move(*sock));
    stream.expires_at(deadline);
    Result<Response> r;
    if (!t->tls) {
      r = co_await exchange(stream, *t, rq, body_cap, profile_.user_agent);
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    } else {
      beast::ssl_stream<beast::tcp_stream> s(std::move(stream), tls_->ctx);
      SSL* h = s.native_handle();
      if (!is_ip(t->host)) SSL_set_tlsext_host_name(h, t->host.c_str());
      if (profile_.verify) {
        X509_VERIFY_PARAM* param = SSL_get0_param(h);
        if (is_ip(t->host)) {
          X509_VERIFY_PARAM_set1_ip_asc(param, t->host.c_str());
        } else {
          X509_VERIFY_PARAM_set1_host(param, t->host.c_str(), 0);
        }
      }
      auto [sec] = co_await s.async_handshake(ssl::stream_base::client, use_tuple);
      if (sec) co_return fail(request_error(rq.method, rq.url, code_by(sec, deadline)));
      r = co_await exchange(s, *t, rq, body_cap, profile_.user_agent);  // closed without a TLS shutdown
    }
    if (!r) co_return fail(request_error(rq.method, rq.url, code_by(r.error().code(), deadline)));
    if (r->body_error) r->body_error = request_error(rq.method, rq.url, code_by(r->body_error->code(), deadline));
    const int st = r->status;
    const bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    const std::string location = r->header("Location");
    if (profile_.redirects == Redirects::none || !redirect || location.empty()) co_return r;
    if (hop + 1 >= kMaxRedirects) co_return fail(display_url(rq.url) + ": stopped after 10 redirects");
    auto base = boost::urls::parse_uri(rq.url);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) co_return fail(display_url(rq.url) + ": bad redirect");
    boost::urls::url next;
    if (!boost::urls::resolve(*base, *ref, next)) co_return fail(display_url(rq.url) + ": bad redirect");
    if (auto off = off_the_host(*t, next, profile_.redirects)) {
      co_return fail(rq.method + " " + display_url(rq.url) + ": " + *off);
    }
    if (st == 303 || ((st == 301 || st == 302) && rq.method != "GET" && rq.method != "HEAD")) {
      rq.method = "GET";
      rq.body.reset();
      std::erase_if(rq.headers, [](const auto& h) { return same_text(h.first, "Content-Type"); });
    }
    rq.url = std::string(next.buffer());
  }
}

}  // namespace kb::httpc
