// The identify protocol: a peer answers a stream on "/ipfs/id/1.0.0" with one message
// about itself (keys, addresses, protocols) and closes it; "/ipfs/id/push/1.0.0" carries
// the same message unasked when that information changes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/p2p/keys/keys.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::p2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";
// Largest identify message we send or accept, without its length prefix. JavaScript
// libp2p refuses messages over 8 KiB, so a larger one would not reach it anyway; a
// host with a few dozen addresses and protocols stays far below.
inline constexpr size_t kIdentifyMaxSize = 8192;

// The content of one identify message. A decoded message leaves a field empty (or
// unset) when the peer did not send it: for a push, only the fields that are present
// replace what is known of the peer.
struct IdentifyInfo {
  std::string protocol_version = "ipfs/0.1.0";
  std::string agent_version;
  std::optional<PublicKey> public_key;
  std::vector<Multiaddr> listen_addrs;
  // The address the receiver's side of the connection was seen at by the sender.
  std::optional<Multiaddr> observed_addr;
  std::vector<std::string> protocols;

  friend bool operator==(const IdentifyInfo&, const IdentifyInfo&) = default;
};

// The protobuf body, without length prefix. Empty texts and unset fields are left out.
Bytes encode_identify(const IdentifyInfo& info);
// Parses a protobuf body. An address that does not decode is skipped (peers may know
// protocols we do not); a malformed message or public key is an error.
Result<IdentifyInfo> decode_identify(BytesView body);

// Writes one varint-length-prefixed message, then closes the writing side.
Task<Result<void>> send_identify(Stream& s, const IdentifyInfo& info);
// Reads one varint-length-prefixed message of at most kIdentifyMaxSize bytes. Does not
// wait for the end of the stream; the caller closes it.
Task<Result<IdentifyInfo>> recv_identify(Stream& s);

}  // namespace kb::p2p
