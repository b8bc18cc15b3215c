#include "internal/p2p/identify/identify.hpp"

#include <fmt/format.h>

#include "internal/p2p/delimited.hpp"
#include "internal/p2p/identify/identify.pb.h"

namespace kb::p2p {

namespace {

BytesView as_bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string as_string(BytesView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

Bytes encode_identify(const IdentifyInfo& info) {
  pb::identify::Identify msg;
  if (!info.protocol_version.empty()) msg.set_protocolversion(info.protocol_version);
  if (!info.agent_version.empty()) msg.set_agentversion(info.agent_version);
  if (info.public_key) msg.set_publickey(as_string(info.public_key->marshal()));
  for (const auto& a : info.listen_addrs) msg.add_listenaddrs(as_string(a.encode()));
  if (info.observed_addr) msg.set_observedaddr(as_string(info.observed_addr->encode()));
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
    auto key = PublicKey::unmarshal(as_bytes(msg.publickey()));
    if (!key) return fail(Error::wrap("identify: bad public key: " + key.error().message(), key.error()));
    info.public_key = std::move(*key);
  }
  for (const auto& raw : msg.listenaddrs()) {
    if (auto a = Multiaddr::decode(as_bytes(raw))) info.listen_addrs.push_back(std::move(*a));
  }
  if (msg.has_observedaddr()) {
    if (auto a = Multiaddr::decode(as_bytes(msg.observedaddr()))) info.observed_addr = std::move(*a);
  }
  info.protocols.assign(msg.protocols().begin(), msg.protocols().end());
  return info;
}

Task<Result<void>> send_identify(Stream& s, const IdentifyInfo& info) {
  Bytes body = encode_identify(info);
  if (body.size() > kIdentifyMaxSize) co_return fail(fmt::format("identify: message too large ({} bytes)", body.size()));
  Bytes frame = varint_encode(body.size());
  frame.insert(frame.end(), body.begin(), body.end());
  if (auto w = co_await s.write(frame); !w) co_return std::unexpected(w.error());
  co_return co_await s.close_write();
}

Task<Result<IdentifyInfo>> recv_identify(Stream& s) {
  auto body = co_await read_delimited(s, kIdentifyMaxSize);
  if (!body) co_return std::unexpected(Error::wrap("identify: " + body.error().message(), body.error()));
  co_return decode_identify(*body);
}

}  // namespace kb::p2p
