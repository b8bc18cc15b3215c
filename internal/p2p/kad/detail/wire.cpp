#include "internal/p2p/kad/detail/wire.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal/p2p/kad/kad.pb.h"

namespace kb::p2p::kad {

namespace {

void fill(pb::kad::Message_Peer& out, const PeerAddrs& p) {
  out.set_id(pb_string(p.id.bytes()));
  for (const auto& a : p.addrs) out.add_addrs(pb_string(a.encode()));
}

Result<std::vector<PeerAddrs>> take_peers(const google::protobuf::RepeatedPtrField<pb::kad::Message_Peer>& list,
                                          size_t limit, const char* what) {
  if (static_cast<size_t>(list.size()) > limit) {
    return fail(fmt::format("kad: {} {} peers (at most {} allowed)", list.size(), what, limit));
  }
  std::vector<PeerAddrs> out;
  for (const auto& p : list) {
    auto id = PeerId::from_bytes(pb_bytes(p.id()));
    if (!id)
      return fail(Error::wrap(fmt::format("kad: bad peer id in {} peers: {}", what, id.error().message()), id.error()));
    if (static_cast<size_t>(p.addrs_size()) > kMaxAddrsPerPeer) {
      return fail(fmt::format("kad: peer {} with {} addresses", id->to_base58(), p.addrs_size()));
    }
    if (std::any_of(out.begin(), out.end(), [&](const PeerAddrs& o) { return o.id == *id; })) continue;
    PeerAddrs pa{std::move(*id), {}};
    for (const auto& raw : p.addrs()) {
      auto a = Multiaddr::decode(pb_bytes(raw));
      if (a && std::find(pa.addrs.begin(), pa.addrs.end(), *a) == pa.addrs.end()) pa.addrs.push_back(std::move(*a));
    }
    out.push_back(std::move(pa));
  }
  return out;
}

}  // namespace

Bytes encode(const Message& m) {
  pb::kad::Message msg;
  msg.set_type(static_cast<pb::kad::Message_MessageType>(m.type));
  msg.set_key(pb_string(m.key));
  for (const auto& p : m.closer) fill(*msg.add_closerpeers(), p);
  for (const auto& p : m.providers) fill(*msg.add_providerpeers(), p);
  std::string out = msg.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

Result<Message> decode(BytesView body) {
  if (body.size() > kMaxMessageSize) return fail(fmt::format("kad: message too large ({} bytes)", body.size()));
  pb::kad::Message msg;
  if (!msg.ParseFromArray(body.data(), static_cast<int>(body.size()))) return fail("kad: malformed message");
  Message m;
  // An absent type is the zero value (proto3 peers leave it out); an unknown one is
  // left unset by proto2 as well, and the caller's type check refuses both.
  m.type = msg.has_type() ? static_cast<MessageType>(msg.type()) : MessageType::PutValue;
  m.key.assign(msg.key().begin(), msg.key().end());
  auto closer = take_peers(msg.closerpeers(), kMaxCloserPeers, "closer");
  if (!closer) return std::unexpected(closer.error());
  auto providers = take_peers(msg.providerpeers(), kMaxProviderPeers, "provider");
  if (!providers) return std::unexpected(providers.error());
  m.closer = std::move(*closer);
  m.providers = std::move(*providers);
  return m;
}

}  // namespace kb::p2p::kad
