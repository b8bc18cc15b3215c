#include "internal/p2p/autonat/detail/wire.hpp"

#include <fmt/format.h>

#include "internal/p2p/autonat/autonat_v1.pb.h"
#include "internal/p2p/autonat/autonat_v2.pb.h"

namespace kb::p2p::autonat {

namespace {

template <class Msg>
Bytes serialize(const Msg& m) {
  std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

template <class Msg>
Result<Msg> parse(BytesView body, const char* what) {
  Msg m;
  if (body.size() > kMaxMessageSize || !m.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return fail(fmt::format("autonat: malformed {}", what));
  }
  return m;
}

bool known_v1(int s) { return s == 0 || s == 100 || s == 101 || s == 200 || s == 300; }
bool known_v2_status(int s) { return s == 0 || s == 100 || s == 101 || s == 200; }
bool known_v2_dial(int s) { return s == 0 || s == 100 || s == 101 || s == 200; }

}  // namespace

Bytes encode_v1_dial(const PeerId& self, const std::vector<Multiaddr>& addrs) {
  pb::autonat::v1::Message m;
  m.set_type(pb::autonat::v1::Message::DIAL);
  auto* peer = m.mutable_dial()->mutable_peer();
  peer->set_id(pb_string(self.bytes()));
  for (const auto& a : addrs) peer->add_addrs(pb_string(a.encode()));
  return serialize(m);
}

Result<V1Response> decode_v1_response(BytesView body) {
  auto m = parse<pb::autonat::v1::Message>(body, "v1 message");
  if (!m) return std::unexpected(m.error());
  if (m->type() != pb::autonat::v1::Message::DIAL_RESPONSE || !m->has_dialresponse()) {
    return fail("autonat: v1 answer is no dial response");
  }
  const auto& r = m->dialresponse();
  // proto2 drops unknown enum values, leaving the field unset.
  if (!r.has_status() || !known_v1(r.status())) return fail("autonat: v1 answer without a known status");
  V1Response out;
  out.status = static_cast<V1Status>(r.status());
  out.text = r.statustext().substr(0, 256);
  if (r.has_addr()) {
    auto a = Multiaddr::decode(pb_bytes(r.addr()));
    if (!a) return fail(Error::wrap("autonat: v1 answer with a bad address: " + a.error().message(), a.error()));
    out.addr = std::move(*a);
  }
  return out;
}

Bytes encode_v2_dial_request(const std::vector<Multiaddr>& addrs, uint64_t nonce) {
  pb::autonat::v2::Message m;
  auto* req = m.mutable_dialrequest();
  for (const auto& a : addrs) req->add_addrs(pb_string(a.encode()));
  req->set_nonce(nonce);
  return serialize(m);
}

Bytes encode_v2_dial_data(size_t n) {
  pb::autonat::v2::Message m;
  m.mutable_dialdataresponse()->set_data(std::string(n, '\0'));
  return serialize(m);
}

Result<V2ServerMessage> decode_v2_server(BytesView body) {
  auto m = parse<pb::autonat::v2::Message>(body, "v2 message");
  if (!m) return std::unexpected(m.error());
  if (m->has_dialresponse()) {
    const auto& r = m->dialresponse();
    if (!known_v2_status(r.status()) || !known_v2_dial(r.dialstatus())) {
      return fail("autonat: v2 answer with an unknown status");
    }
    return V2DialResponse{static_cast<V2ResponseStatus>(r.status()), r.addridx(),
                          static_cast<V2DialStatus>(r.dialstatus())};
  }
  if (m->has_dialdatarequest()) {
    const auto& r = m->dialdatarequest();
    return V2DialDataRequest{r.addridx(), r.numbytes()};
  }
  return fail("autonat: unexpected v2 message from the server");
}

Bytes encode_v2_dial_back(uint64_t nonce) {
  pb::autonat::v2::DialBack m;
  m.set_nonce(nonce);
  return serialize(m);
}

Result<uint64_t> decode_v2_dial_back(BytesView body) {
  auto m = parse<pb::autonat::v2::DialBack>(body, "dial-back");
  if (!m) return std::unexpected(m.error());
  return m->nonce();
}

Bytes encode_v2_dial_back_ok() { return serialize(pb::autonat::v2::DialBackResponse{}); }

}  // namespace kb::p2p::autonat
