// AutoNAT v1 and v2 messages as plain structs. Decoders check what the client relies on:
// the message kind, known status codes, addresses that decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"

namespace kb::p2p::autonat {

inline constexpr size_t kMaxMessageSize = 8192;
inline constexpr size_t kDialDataChunk = 4096;

// ---- v1 ----
enum class V1Status : int { Ok = 0, DialError = 100, DialRefused = 101, BadRequest = 200, InternalError = 300 };
struct V1Response {
  V1Status status = V1Status::InternalError;
  std::string text;
  std::optional<Multiaddr> addr;
};
Bytes encode_v1_dial(const PeerId& self, const std::vector<Multiaddr>& addrs);
Result<V1Response> decode_v1_response(BytesView body);

// ---- v2 ----
enum class V2ResponseStatus : int { InternalError = 0, RequestRejected = 100, DialRefused = 101, Ok = 200 };
enum class V2DialStatus : int { Unused = 0, DialError = 100, DialBackError = 101, Ok = 200 };
struct V2DialResponse {
  V2ResponseStatus status = V2ResponseStatus::InternalError;
  uint32_t addr_idx = 0;
  V2DialStatus dial_status = V2DialStatus::Unused;
};
struct V2DialDataRequest {
  uint32_t addr_idx = 0;
  uint64_t num_bytes = 0;
};
using V2ServerMessage = std::variant<V2DialResponse, V2DialDataRequest>;

Bytes encode_v2_dial_request(const std::vector<Multiaddr>& addrs, uint64_t nonce);
Bytes encode_v2_dial_data(size_t n);
// A server's message on the dial-request stream; anything else is an error.
Result<V2ServerMessage> decode_v2_server(BytesView body);
Bytes encode_v2_dial_back(uint64_t nonce);
Result<uint64_t> decode_v2_dial_back(BytesView body);
Bytes encode_v2_dial_back_ok();

}  // namespace kb::p2p::autonat
