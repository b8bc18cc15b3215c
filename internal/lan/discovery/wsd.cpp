// WS-Discovery: the Probe for network video transmitters and what the ProbeMatch
// answers tell of their senders.
#include <openssl/rand.h>
#include <re2/re2.h>

#include "internal/lan/discovery/datagrams.hpp"
#include "internal/lan/discovery/discovery.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::lan {

namespace {

constexpr std::size_t kWsdDatagram = 16384;

// The content of the first element whose tag name contains the word, up to the nearest
// closing tag whose name ends in it, across lines.
const RE2& types_element() {
  static const RE2 re(R"((?s)<[^/>\s]*Types[^>]*>(.*?)</[^>]*Types>)");
  return re;
}
const RE2& scopes_element() {
  static const RE2 re(R"((?s)<[^/>\s]*Scopes[^>]*>(.*?)</[^>]*Scopes>)");
  return re;
}

bool first_element(const RE2& re, std::string_view text, std::string& content) {
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece got;
  if (!RE2::PartialMatch(in, re, &got)) return false;
  content.assign(got.data(), got.size());
  return true;
}

// "%XX" escapes decoded, "+" kept; nothing for a malformed escape.
std::optional<std::string> path_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Fills `field` from the text after the last `marker` of the scope, when it is empty.
bool scope_field(std::string& field, const std::string& scope, std::string_view marker) {
  const auto at = scope.rfind(marker);
  if (at == std::string::npos || !field.empty()) return false;
  field = clean(std::string_view(scope).substr(at + marker.size()), 60);
  return true;
}

}  // namespace

std::string new_probe_id() {
  std::uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Without the system's random source the id needs only to differ between probes.
    const auto t = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<std::uint8_t>(t >> ((i % 8) * 8));
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

std::string ws_probe(std::string_view id) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope")"
         R"( xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing")"
         R"( xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery")"
         R"( xmlns:dn="http://www.onvif.org/ver10/network/wsdl">)"
         R"(<e:Header><w:MessageID>uuid:)" +
         std::string(id) +
         R"(</w:MessageID>)"
         R"(<w:To e:mustUnderstand="true">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>)"
         R"(<w:Action e:mustUnderstand="true">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>)"
         R"(</e:Header><e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body>)"
         R"(</e:Envelope>)";
}

bool apply_probe_match(Device& d, std::string_view datagram) {
  if (datagram.find("ProbeMatch") == std::string_view::npos) return false;
  add_via(d, "ONVIF");
  add_svc(d, "onvif");
  std::string content;
  if (first_element(types_element(), datagram, content) &&
      content.find("NetworkVideoTransmitter") != std::string::npos) {
    add_svc(d, "onvif:NetworkVideoTransmitter");
  }
  if (!first_element(scopes_element(), datagram, content)) return true;
  for (const std::string_view field : util::fields(content)) {
    const auto scope = path_unescape(field);
    if (!scope) continue;
    if (scope->find("/name/") != std::string::npos && d.name.empty()) {
      scope_field(d.name, *scope, "/name/");
    } else if (scope->find("/hardware/") != std::string::npos && d.model.empty()) {
      scope_field(d.model, *scope, "/hardware/");
    } else if (scope->find("/mfr/") != std::string::npos && d.vendor.empty()) {
      scope_field(d.vendor, *scope, "/mfr/");
    }
  }
  return true;
}

Task<void> ws_discovery(const DiscoveryConfig& cfg, Collector& c, Clock::time_point deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto sock = detail::open_udp4(co_await asio::this_coro::executor, 0);
  if (!sock) co_return;
  const std::string probe = ws_probe(new_probe_id());
  const std::function<void()> send = [&] {
    boost::system::error_code ignored;
    sock->send_to(asio::buffer(probe), cfg.wsd_to, 0, ignored);
  };
  const std::function<void(const detail::Datagram&)> heard = [&](const detail::Datagram& dg) {
    if (dg.data.find("ProbeMatch") == std::string::npos) return;
    c.add(dg.from.address(), [&](Device& d) { apply_probe_match(d, dg.data); });
  };
  co_await detail::search_and_read(*sock, send, cfg.wsd_resend, deadline - cfg.wsd_read_margin, kWsdDatagram, heard);
  boost::system::error_code ignored;
  sock->close(ignored);
}

}  // namespace kb::lan
