#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "internal/p2p/multiformats/detail/codecs.hpp"
#include "internal/p2p/multiformats/detail/protocols.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"

namespace kb::p2p::detail {

namespace {

using K = ValueKind;

constexpr Protocol kProtocols[] = {
    {4, "ip4", 4, K::Ip4},
    {6, "tcp", 2, K::Port},
    {273, "udp", 2, K::Port},
    {33, "dccp", 2, K::Port},
    {41, "ip6", 16, K::Ip6},
    {42, "ip6zone", kVarSize, K::Name},
    {43, "ipcidr", 1, K::Byte},
    {53, "dns", kVarSize, K::Name},
    {54, "dns4", kVarSize, K::Name},
    {55, "dns6", kVarSize, K::Name},
    {56, "dnsaddr", kVarSize, K::Name},
    {132, "sctp", 2, K::Port},
    {301, "udt", 0, K::None},
    {302, "utp", 0, K::None},
    {400, "unix", kVarSize, K::Path},
    {421, "p2p", kVarSize, K::PeerId},
    {444, "onion", 12, K::Onion},
    {445, "onion3", 37, K::Onion3},
    {446, "garlic64", kVarSize, K::Garlic64},
    {447, "garlic32", kVarSize, K::Garlic32},
    {448, "tls", 0, K::None},
    {449, "sni", kVarSize, K::Name},
    {454, "noise", 0, K::None},
    {460, "quic", 0, K::None},
    {461, "quic-v1", 0, K::None},
    {465, "webtransport", 0, K::None},
    {466, "certhash", kVarSize, K::Certhash},
    {480, "http", 0, K::None},
    {481, "http-path", kVarSize, K::HttpPath},
    {443, "https", 0, K::None},
    {477, "ws", 0, K::None},
    {478, "wss", 0, K::None},
    {479, "p2p-websocket-star", 0, K::None},
    {277, "p2p-stardust", 0, K::None},
    {275, "p2p-webrtc-star", 0, K::None},
    {276, "p2p-webrtc-direct", 0, K::None},
    {280, "webrtc-direct", 0, K::None},
    {281, "webrtc", 0, K::None},
    {290, "p2p-circuit", 0, K::None},
    {777, "memory", kVarSize, K::Name},
};

// Older name of p2p, still accepted in text.
constexpr std::string_view kIpfsAlias = "ipfs";

constexpr BitCodec kGarlic64{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~", 6, true};

std::string as_text(BytesView v) { return std::string(v.begin(), v.end()); }
Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Result<uint32_t> parse_decimal(std::string_view text, uint32_t max) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > max) {
    return fail("invalid number \"" + std::string(text) + "\"");
  }
  return v;
}

Result<Bytes> ip_from_text(int family, std::string_view text) {
  Bytes out(family == AF_INET ? 4 : 16);
  std::string s(text);  // inet_pton needs a terminated string
  if (s.find('\0') != std::string::npos || inet_pton(family, s.c_str(), out.data()) != 1) {
    return fail("invalid IP address \"" + s + "\"");
  }
  return out;
}

std::string ip_to_text(int family, BytesView v) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(family, v.data(), buf, sizeof buf);
  return buf;
}

Result<void> check_name(BytesView v) {
  if (v.empty()) return fail("empty value");
  if (std::find(v.begin(), v.end(), '/') != v.end()) return fail("value contains \"/\"");
  return {};
}

Result<void> check_multihash(BytesView v) {
  auto mh = Multihash::decode(v);
  if (!mh) return fail(mh.error());
  return {};
}

// Peer ids are identity multihashes (short keys) or sha2-256 ones; only these have base58
// texts that read back as peer ids ("1..." and "Qm...").
Result<void> check_peer_id(BytesView v) {
  auto mh = Multihash::decode(v);
  if (!mh) return fail(mh.error());
  if (mh->code == kMhIdentity || (mh->code == kMhSha256 && mh->digest.size() == 32)) return {};
  return fail("multihash is neither identity nor sha2-256");
}

// "<base32 hash>:<port>" with a hash of `hash_len` bytes; the port is 1 to 65535.
Result<Bytes> onion_from_text(std::string_view text, size_t hash_len) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return fail("missing port in onion address");
  auto hash = base32_decode(text.substr(0, colon));
  if (!hash || hash->size() != hash_len) return fail("invalid onion address");
  auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!port || *port == 0) return fail("invalid onion port");
  Bytes out = std::move(*hash);
  out.push_back(static_cast<uint8_t>(*port >> 8));
  out.push_back(static_cast<uint8_t>(*port));
  return out;
}

Result<std::string> onion_to_text(BytesView v) {
  auto hash = v.first(v.size() - 2);
  unsigned port = (unsigned(v[v.size() - 2]) << 8) | v[v.size() - 1];
  if (port == 0) return fail("invalid onion port");
  return base32_encode(hash) + ":" + std::to_string(port);
}

// Characters a path segment may hold unescaped (RFC 3986 pchar).
bool is_path_char(uint8_t c) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kKept.find(static_cast<char>(c)) != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_encode(BytesView v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t c : v) {
    if (is_path_char(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<Bytes> percent_decode(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(static_cast<uint8_t>(text[i]));
      continue;
    }
    int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    int lo = hi >= 0 ? hex_value(text[i + 2]) : -1;
    if (lo < 0) return fail("invalid percent escape");
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

const Protocol* protocol_by_code(uint64_t code) {
  for (const auto& p : kProtocols) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

const Protocol* protocol_by_name(std::string_view name) {
  if (name == kIpfsAlias) return protocol_by_code(421);
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

Result<Bytes> peer_id_from_text(std::string_view text) {
  if (text.starts_with('1') || text.starts_with("Qm")) {
    auto mh = base58_decode(text);
    if (!mh) return fail("invalid peer id: " + mh.error().message());
    if (auto ok = check_peer_id(*mh); !ok) return fail("invalid peer id: " + ok.error().message());
    return mh;
  }
  auto cid = Cid::parse(text);
  if (!cid) return fail("invalid peer id: " + cid.error().message());
  if (cid->codec != kCodecLibp2pKey) return fail("invalid peer id: CID codec is not libp2p-key");
  Bytes mh = cid->hash.encode();
  if (auto ok = check_peer_id(mh); !ok) return fail("invalid peer id: " + ok.error().message());
  return mh;
}

Result<Bytes> value_from_text(const Protocol& p, std::string_view text) {
  Result<Bytes> out = Bytes{};
  switch (p.kind) {
    case K::None:
      return out;
    case K::Ip4:
      return ip_from_text(AF_INET, text);
    case K::Ip6:
      return ip_from_text(AF_INET6, text);
    case K::Port:
    case K::Byte: {
      auto v = parse_decimal(text, p.kind == K::Port ? 65535 : 255);
      if (!v) return fail(v.error());
      if (p.kind == K::Port) return Bytes{static_cast<uint8_t>(*v >> 8), static_cast<uint8_t>(*v)};
      return Bytes{static_cast<uint8_t>(*v)};
    }
    case K::Name:
    case K::Path:
      out = as_bytes(text);
      break;
    case K::PeerId:
      return peer_id_from_text(text);
    case K::Certhash:
      out = multibase_decode(text);
      break;
    case K::Onion:
      return onion_from_text(text, 10);
    case K::Onion3:
      return onion_from_text(text, 35);
    case K::Garlic64:
      out = bit_decode(kGarlic64, text);
      break;
    case K::Garlic32:
      out = base32_decode(text);
      break;
    case K::HttpPath:
      out = percent_decode(text);
      break;
  }
  if (!out) return out;
  // The remaining kinds have free-form values; the byte check decides.
  if (auto t = value_to_text(p, *out); !t) return fail(t.error());
  return out;
}

Result<std::string> value_to_text(const Protocol& p, BytesView v) {
  if (p.size != kVarSize && v.size() != static_cast<size_t>(p.size)) {
    return fail("value of " + std::to_string(v.size()) + " bytes, want " + std::to_string(p.size));
  }
  switch (p.kind) {
    case K::None:
      return std::string();
    case K::Ip4:
      return ip_to_text(AF_INET, v);
    case K::Ip6:
      return ip_to_text(AF_INET6, v);
    case K::Port:
      return std::to_string((unsigned(v[0]) << 8) | v[1]);
    case K::Byte:
      return std::to_string(v[0]);
    case K::Name:
      if (auto ok = check_name(v); !ok) return fail(ok.error());
      return as_text(v);
    case K::Path:
      if (v.empty() || v[0] != '/') return fail("path must be absolute");
      return as_text(v);
    case K::PeerId:
      if (auto ok = check_peer_id(v); !ok) return fail(ok.error());
      return base58_encode(v);
    case K::Certhash:
      if (auto ok = check_multihash(v); !ok) return fail(ok.error());
      return multibase_encode('u', v);
    case K::Onion:
    case K::Onion3:
      return onion_to_text(v);
    case K::Garlic64:
    case K::Garlic32:
    case K::HttpPath:
      if (v.empty()) return fail("empty value");
      if (p.kind == K::Garlic64) return bit_encode(kGarlic64, v);
      if (p.kind == K::Garlic32) return base32_encode(v);
      return percent_encode(v);
  }
  return fail("unknown value kind");
}

}  // namespace kb::p2p::detail
