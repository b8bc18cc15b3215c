#include "internal/lan/scan_http.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include "internal/lan/netaddr.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::lan {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

struct ScanClient::Tls {
  ssl::context ctx{ssl::context::tls_client};
  Tls() { ctx.set_verify_mode(ssl::verify_none); }
};

namespace {

constexpr std::size_t kReadChunk = 4096;

struct Target {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  std::string path;  // path and query, "/" at least
};

std::optional<Target> parse_target(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  Target t;
  const std::string scheme = ascii_lower(std::string(u->scheme()));
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return std::nullopt;
  }
  if (u->host_type() == boost::urls::host_type::ipv6) {
    t.host = std::string(u->encoded_host_address());
  } else {
    t.host = std::string(u->encoded_host());
  }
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
  const bool v6 = t.host.find(':') != std::string::npos;
  std::string h = v6 ? "[" + t.host + "]" : t.host;
  if (t.port != (t.tls ? 443 : 80)) h += ":" + std::to_string(t.port);
  return h;
}

template <class Stream>
Task<void> exchange(Stream& stream, const Target& t, const HttpRequest& rq, std::size_t cap, HttpAnswer& out) {
  http::request<http::string_body> req;
  req.method_string(rq.method);
  req.target(t.path);
  req.version(11);
  req.set(http::field::host, host_header(t));
  req.set(http::field::connection, "close");
  if (!rq.content_type.empty()) req.set(http::field::content_type, rq.content_type);
  if (!rq.body.empty() || rq.method == "POST") {
    req.body() = rq.body;
    req.prepare_payload();
  }
  auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
  if (wec) co_return;

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);  // the cap below ends the reading instead
  auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, use_tuple);
  if (hec) co_return;
  out.status = parser.get().result_int();
  for (const auto& f : parser.get()) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  std::array<char, kReadChunk> chunk{};
  while (!parser.is_done() && out.body.size() < cap) {
    const std::size_t room = std::min(chunk.size(), cap - out.body.size());
    parser.get().body().data = chunk.data();
    parser.get().body().size = room;
    auto [ec, n] = co_await http::async_read(stream, buf, parser, use_tuple);
    out.body.append(chunk.data(), room - parser.get().body().size);
    if (ec == http::error::need_buffer) continue;
    if (ec) break;
  }
}

Task<HttpAnswer> send_on(const Executor& ex, ssl::context& tls, Target t, HttpRequest rq, std::size_t cap,
                         Clock::time_point deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  HttpAnswer out;
  tcp::endpoint ep;
  if (auto ip = parse_ip(t.host)) {
    ep = tcp::endpoint(*ip, t.port);
  } else {
    using namespace asio::experimental::awaitable_operators;
    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex, deadline);
    auto r = co_await (resolver.async_resolve(t.host, std::to_string(t.port), use_tuple) || timer.async_wait(use_tuple));
    if (r.index() != 0) co_return out;
    auto [ec, results] = std::get<0>(r);
    if (ec || results.empty()) co_return out;
    ep = *results.begin();
  }
  beast::tcp_stream stream(ex);
  stream.expires_at(deadline);
  auto [cec] = co_await stream.async_connect(ep, use_tuple);
  if (cec) co_return out;
  if (!t.tls) {
    co_await exchange(stream, t, rq, cap, out);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return out;
  }
  beast::ssl_stream<beast::tcp_stream> s(std::move(stream), tls);
  if (!parse_ip(t.host)) SSL_set_tlsext_host_name(s.native_handle(), t.host.c_str());
  auto [sec] = co_await s.async_handshake(ssl::stream_base::client, use_tuple);
  if (sec) co_return out;
  co_await exchange(s, t, rq, cap, out);
  co_return out;  // closed without a TLS shutdown: nothing more is wanted from it
}

}  // namespace

std::string HttpAnswer::header(std::string_view name) const {
  const std::string want = ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (ascii_lower(k) == want) return v;
  }
  return {};
}

ScanClient::ScanClient(Clock::duration timeout) : timeout_(timeout), tls_(new Tls) {}
ScanClient::~ScanClient() { delete tls_; }

Task<HttpAnswer> ScanClient::send(HttpRequest request, std::size_t body_cap, Clock::duration deadline) {
  auto t = parse_target(request.url);
  if (!t) co_return HttpAnswer{};
  const Executor ex = co_await asio::this_coro::executor;
  const Clock::time_point until = Clock::now() + std::min(timeout_, deadline);
  co_return co_await send_on(ex, tls_->ctx, std::move(*t), std::move(request), body_cap, until);
}

ScanClient& scan_client() {
  static ScanClient client;
  return client;
}

Task<HttpAnswer> http_get_body(ScanClient& client, std::string url, Clock::duration deadline) {
  HttpRequest rq;
  rq.url = std::move(url);
  co_return co_await client.send(std::move(rq), kScanBodyCap, deadline);
}

Task<bool> get_json(ScanClient& client, std::string url, util::Json& out) {
  HttpAnswer a = co_await http_get_body(client, std::move(url), kScanHttpTimeout);
  if (a.status != 200) co_return false;
  auto j = util::parse_json(a.body);
  if (!j) co_return false;
  out = std::move(*j);
  co_return true;
}

namespace {

// Shortest digits; the exponent form when the decimal exponent is below -4 or 6 and
// more, as the scanner's texts of numbers have always been written.
std::string number_text(double v) {
  if (!std::isfinite(v)) return v != v ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  std::array<char, 64> sci{};
  auto r = std::to_chars(sci.data(), sci.data() + sci.size(), v, std::chars_format::scientific);
  std::string s(sci.data(), r.ptr);
  const auto e = s.find('e');
  const int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 6) return s;
  std::array<char, 64> fix{};
  auto f = std::to_chars(fix.data(), fix.data() + fix.size(), v, std::chars_format::fixed);
  return std::string(fix.data(), f.ptr);
}

}  // namespace

std::string json_str(const util::Json& value) {
  std::string s;
  switch (value.type()) {
    case util::Json::value_t::null:
    case util::Json::value_t::discarded:
      return {};
    case util::Json::value_t::string:
      s = value.get<std::string>();
      break;
    case util::Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case util::Json::value_t::number_integer:
    case util::Json::value_t::number_unsigned:
    case util::Json::value_t::number_float:
      return number_text(value.get<double>());
    default:
      s = util::dump_compact(value);
  }
  s = std::string(util::trim_space(s));
  return s == "<nil>" ? std::string() : s;
}

std::string json_str(const util::Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(std::string(key));
  return it == obj.end() ? std::string() : json_str(*it);
}

}  // namespace kb::lan
