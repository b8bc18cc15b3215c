#include "internal/p2p/identify/identify.hpp"

#include <fmt/format.h>

#include "internal/p2p/identify/identify.pb.h"
#include "internal/p2p/stream.hpp"

namespace kb::p2p {

Bytes encode_identify(const IdentifyInfo& info) {
  pb::identify::Identify msg;
  if (!info.protocol_version.empty()) msg.set_protocolversion(info.protocol_version);
  if (!info.agent_version.empty()) msg.set_agentversion(info.agent_version);
  if (info.public_key) msg.set_publickey(pb_string(info.public_key->marshal()));
  for (const auto& a : info.listen_addrs) msg.add_listenaddrs(pb_string(a.encode()));
  if (info.observed_addr) msg.set_observedaddr(pb_string(info.observed_addr->encode()));
  for (const auto& p : info.protocols) msg.add_protocols(p);
  std::string out = msg.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

Result<IdentifyInfo> decode_identify(BytesView body) {
  pb::identify::Identify msg;
  if (!msg.ParseFromArray(body.data(), static_cast<int>(body.size()))) return fail("identify: malformed message");
  IdentifyInfo info;
  info.protocol_version = msg.protocolversion();
  info.agent_version = msg.agentversion();
  if (msg.has_publickey()) {
    auto key = PublicKey::unmarshal(pb_bytes(msg.publickey()));
    if (!key) return fail(Error::wrap("identify: bad public key: " + key.error().message(), key.error()));
    info.public_key = std::move(*key);
  }
  for (const auto& raw : msg.listenaddrs()) {
    if (auto a = Multiaddr::decode(pb_bytes(raw))) info.listen_addrs.push_back(std::move(*a));
  }
  if (msg.has_observedaddr()) {
    if (auto a = Multiaddr::decode(pb_bytes(msg.observedaddr()))) info.observed_addr = std::move(*a);
  }
  info.protocols.assign(msg.protocols().begin(), msg.protocols().end());
  return info;
}

Task<Result<void>> send_identify(Stream& s, const IdentifyInfo& info) {
  Bytes body = encode_identify(info);
  if (body.size() > kIdentifyMaxSize)
    co_return fail(fmt::format("identify: message too large ({} bytes)", body.size()));
  if (auto w = co_await write_delimited(s, body); !w) co_return std::unexpected(w.error());
  co_return co_await s.close_write();
}

Task<Result<IdentifyInfo>> recv_identify(Stream& s) {
  auto body = co_await read_delimited(s, kIdentifyMaxSize);
  if (!body) {
    if (body.error().is(ErrEof) || body.error().is(ErrReset) || body.error().is(ErrTimeout))
      co_return std::unexpected(body.error());
    co_return fail(Error::wrap("identify: " + body.error().message(), body.error()));
  }
  co_return decode_identify(*body);
}

}  // namespace kb::p2p
