#include "internal/lan/scan_http.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "internal/httpc/httpc.hpp"
#include "internal/lan/netaddr.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::lan {

using asio::ip::tcp;

namespace {

httpc::Profile scan_profile(Clock::duration timeout) {
  httpc::Profile p;
  p.timeout = timeout;
  p.redirects = httpc::Redirects::none;
  p.verify = false;
  p.user_agent.clear();
  return p;
}

// Connects to an IP address as it is, or to the first address a host name resolves to.
httpc::Dialer first_address_dialer() {
  return [](std::string host, std::uint16_t port) -> Task<Result<tcp::socket>> {
    const Executor ex = co_await asio::this_coro::executor;
    tcp::endpoint ep;
    if (auto ip = parse_ip(host)) {
      ep = tcp::endpoint(*ip, port);
    } else {
      tcp::resolver resolver(ex);
      auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
      if (ec || results.empty()) co_return fail(Error("lookup", ec));
      ep = *results.begin();
    }
    tcp::socket sock(ex);
    auto [cec] = co_await sock.async_connect(ep, use_tuple);
    if (cec) co_return fail(Error("connect", cec));
    co_return std::move(sock);
  };
}

}  // namespace

std::string HttpAnswer::header(std::string_view name) const {
  const std::string want = ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (ascii_lower(k) == want) return v;
  }
  return {};
}

ScanClient::ScanClient(Clock::duration timeout)
    : timeout_(timeout), client_(std::make_unique<httpc::Client>(scan_profile(timeout), first_address_dialer())) {}
ScanClient::~ScanClient() = default;

Task<HttpAnswer> ScanClient::send(HttpRequest request, std::size_t body_cap, Clock::duration deadline) {
  // A cancelled caller gets what had arrived, not an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  httpc::Request rq;
  rq.method = std::move(request.method);
  rq.url = std::move(request.url);
  if (!request.content_type.empty()) rq.headers.emplace_back("Content-Type", std::move(request.content_type));
  if (!request.body.empty() || rq.method == "POST") rq.body = std::move(request.body);
  auto r = co_await client_->send(std::move(rq), body_cap, deadline);
  HttpAnswer out;
  if (!r) co_return out;
  out.status = r->status;
  out.headers = std::move(r->headers);
  out.body = std::move(r->body);
  co_return out;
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
