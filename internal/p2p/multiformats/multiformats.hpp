// Multiformats: unsigned varints, base encodings and multibase, multihash, CID v1 and
// multiaddr. Every decoder checks its input and fails with an Error, never crashes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/p2p/stream.hpp"
#include "internal/util/error.hpp"

namespace kb::p2p {

// ---- unsigned varint ---------------------------------------------------------------
// At most 9 bytes, minimal encoding only, values below 2^63 (larger ones do not decode).
void varint_append(Bytes& out, uint64_t v);
Bytes varint_encode(uint64_t v);
// Decodes one varint at the front of `in`; on success `in` is advanced past it.
Result<uint64_t> varint_decode(BytesView& in);
size_t varint_size(uint64_t v);

// ---- bases -------------------------------------------------------------------------
std::string base58_encode(BytesView data);  // base58btc (Bitcoin alphabet)
Result<Bytes> base58_decode(std::string_view text);
std::string base32_encode(BytesView data);           // RFC 4648, lower case, no padding
Result<Bytes> base32_decode(std::string_view text);  // either case, no padding
std::string hex_encode(BytesView data);              // lower case
Result<Bytes> hex_decode(std::string_view text);
// Multibase: the first character names the base. Supported both ways: identity ('\0'),
// base2 ('0'), base8 ('7'), base10 ('9'), base16 ('f','F'), base32 ('b','B'), base32pad
// ('c','C'), base32hex ('v','V'), base32hexpad ('t','T'), base32z ('h'), base36 ('k','K'),
// base58btc ('z'), base58flickr ('Z'), base64 ('m'), base64pad ('M'), base64url ('u'),
// base64urlpad ('U'). Hex, base32 and base36 decode either letter case; padded bases need
// their full padding, the others refuse it; non-zero spare bits are refused.
Result<Bytes> multibase_decode(std::string_view text);
Result<std::string> multibase_encode(char prefix, BytesView data);

// ---- multihash ---------------------------------------------------------------------
inline constexpr uint64_t kMhIdentity = 0x00;
inline constexpr uint64_t kMhSha256 = 0x12;
struct Multihash {
  uint64_t code = 0;
  Bytes digest;
  Bytes encode() const;                           // code varint, length varint, digest
  static Result<Multihash> decode(BytesView in);  // the whole of `in`, nothing left over
  static Multihash sha256(BytesView data);
  static Multihash identity(BytesView data);
  friend bool operator==(const Multihash&, const Multihash&) = default;
};

// ---- CID v1 ------------------------------------------------------------------------
inline constexpr uint64_t kCodecRaw = 0x55;
inline constexpr uint64_t kCodecLibp2pKey = 0x72;
struct Cid {
  uint64_t codec = kCodecRaw;
  Multihash hash;
  Bytes encode() const;                             // 0x01, codec varint, multihash
  static Result<Cid> decode(BytesView in);          // binary CID v1
  std::string to_string() const;                    // multibase base32 ("b...")
  static Result<Cid> parse(std::string_view text);  // multibase text of a CID v1
  friend bool operator==(const Cid&, const Cid&) = default;
};

// ---- multiaddr ---------------------------------------------------------------------
// One component: protocol code and its raw value bytes (empty for protocols without a
// value). Codes outside the table fail to decode. Text values: ip4/ip6 addresses (ip6 in
// RFC 5952 form); decimal ports; p2p as base58, parsed from base58 or a libp2p-key CID,
// whose multihash must be identity or sha2-256 as peer ids are; certhash as multibase
// (printed base64url); onion/onion3 as "<base32>:<port>"; garlic in the I2P alphabets;
// http-path percent-encoded; unix as the rest of the text (an absolute path); names
// (dns*, sni, ip6zone, memory) as given: non-empty and without "/".
struct MultiaddrComponent {
  uint64_t code = 0;
  Bytes value;
  std::string_view name() const;           // "ip4", "tcp", ...; empty for unknown codes
  Result<std::string> value_text() const;  // "127.0.0.1", "4001", a base58 peer id, ...
  friend bool operator==(const MultiaddrComponent&, const MultiaddrComponent&) = default;
};

namespace ma {  // protocol codes
inline constexpr uint64_t IP4 = 4, TCP = 6, DNS = 53, DNS4 = 54, DNS6 = 55, DNSADDR = 56, UDP = 273, IP6 = 41,
                          IP6ZONE = 42, P2P = 421, P2P_CIRCUIT = 290, QUIC = 460, QUIC_V1 = 461, WS = 477, WSS = 478,
                          TLS = 448, SNI = 449, WEBTRANSPORT = 465, CERTHASH = 466, WEBRTC_DIRECT = 280, WEBRTC = 281,
                          NOISE = 454, HTTP = 480, HTTPS = 443, UNIX = 400;
inline constexpr uint64_t DCCP = 33, IPCIDR = 43, SCTP = 132, UDT = 301, UTP = 302, ONION = 444, ONION3 = 445,
                          GARLIC64 = 446, GARLIC32 = 447, HTTP_PATH = 481, P2P_WEBSOCKET_STAR = 479, P2P_STARDUST = 277,
                          P2P_WEBRTC_STAR = 275, P2P_WEBRTC_DIRECT = 276, MEMORY = 777;
}  // namespace ma

class Multiaddr {
 public:
  Multiaddr() = default;
  // "/ip4/1.2.3.4/tcp/4001"; one trailing "/" is allowed. Empty addresses are refused.
  static Result<Multiaddr> parse(std::string_view text);
  // The binary form, all of `bytes`; each value is checked as parse checks it.
  static Result<Multiaddr> decode(BytesView bytes);
  // Components appended by hand with a value their protocol cannot hold print as
  // "/<name>/<invalid>" (an unknown code as its number).
  std::string to_string() const;
  Bytes encode() const;

  const std::vector<MultiaddrComponent>& components() const { return parts_; }
  bool empty() const { return parts_.empty(); }
  // The first value of a protocol, when present.
  std::optional<Bytes> value_for(uint64_t code) const;
  bool has(uint64_t code) const;
  Multiaddr with(MultiaddrComponent c) const;  // appended
  Multiaddr concat(const Multiaddr& tail) const;
  // Splits off a trailing "/p2p/<id>" component: (address without it, id multihash bytes).
  std::pair<Multiaddr, std::optional<Bytes>> split_peer() const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;

 private:
  std::vector<MultiaddrComponent> parts_;
};

}  // namespace kb::p2p
