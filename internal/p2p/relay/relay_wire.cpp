// The relay messages: protobuf into plain structs and back, with the checks on types and
// status codes.
#include <fmt/format.h>

#include "internal/p2p/relay/relay.hpp"
#include "internal/p2p/relay/relay.pb.h"

namespace kb::p2p {

namespace {

std::string as_string(BytesView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

bool known_status(uint32_t v) {
  switch (static_cast<RelayStatus>(v)) {
    case RelayStatus::Unused:
    case RelayStatus::Ok:
    case RelayStatus::ReservationRefused:
    case RelayStatus::ResourceLimitExceeded:
    case RelayStatus::PermissionDenied:
    case RelayStatus::ConnectionFailed:
    case RelayStatus::NoReservation:
    case RelayStatus::MalformedMessage:
    case RelayStatus::UnexpectedMessage:
      return true;
  }
  return false;
}

void put_peer(pb::relay::Peer* out, const RelayPeer& p) {
  out->set_id(as_string(p.id));
  for (const auto& a : p.addrs) out->add_addrs(as_string(a));
}

RelayPeer get_peer(const pb::relay::Peer& p) {
  RelayPeer out;
  out.id.assign(p.id().begin(), p.id().end());
  for (const auto& a : p.addrs()) out.addrs.emplace_back(a.begin(), a.end());
  return out;
}

void put_limit(pb::relay::Limit* out, const RelayLimit& l) {
  if (l.duration_s) out->set_duration(l.duration_s);
  if (l.data_bytes) out->set_data(l.data_bytes);
}

RelayLimit get_limit(const pb::relay::Limit& l) { return RelayLimit{l.duration(), l.data()}; }

Bytes serialize(const google::protobuf::MessageLite& m) {
  std::string out = m.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

}  // namespace

std::string relay_status_name(RelayStatus s) {
  switch (s) {
    case RelayStatus::Unused:
      return "UNUSED";
    case RelayStatus::Ok:
      return "OK";
    case RelayStatus::ReservationRefused:
      return "RESERVATION_REFUSED";
    case RelayStatus::ResourceLimitExceeded:
      return "RESOURCE_LIMIT_EXCEEDED";
    case RelayStatus::PermissionDenied:
      return "PERMISSION_DENIED";
    case RelayStatus::ConnectionFailed:
      return "CONNECTION_FAILED";
    case RelayStatus::NoReservation:
      return "NO_RESERVATION";
    case RelayStatus::MalformedMessage:
      return "MALFORMED_MESSAGE";
    case RelayStatus::UnexpectedMessage:
      return "UNEXPECTED_MESSAGE";
  }
  return std::to_string(static_cast<uint32_t>(s));
}

Bytes encode_hop(const HopMessage& m) {
  pb::relay::HopMessage msg;
  msg.set_type(static_cast<pb::relay::HopMessage::Type>(m.type));
  if (m.peer) put_peer(msg.mutable_peer(), *m.peer);
  if (m.reservation) {
    auto* r = msg.mutable_reservation();
    r->set_expire(m.reservation->expire);
    for (const auto& a : m.reservation->addrs) r->add_addrs(as_string(a));
    if (!m.reservation->voucher.empty()) r->set_voucher(as_string(m.reservation->voucher));
  }
  if (m.limit) put_limit(msg.mutable_limit(), *m.limit);
  if (m.status) msg.set_status(static_cast<pb::relay::Status>(*m.status));
  return serialize(msg);
}

Result<HopMessage> decode_hop(BytesView body) {
  pb::relay::HopMessage msg;
  if (!msg.ParseFromArray(body.data(), static_cast<int>(body.size()))) return fail("relay: malformed hop message");
  // proto2 keeps an enum value outside the table as an unknown field: has_* is then false.
  if (!msg.has_type()) return fail("relay: hop message without a known type");
  HopMessage out;
  out.type = static_cast<HopMessage::Type>(msg.type());
  if (msg.has_peer()) out.peer = get_peer(msg.peer());
  if (msg.has_reservation()) {
    RelayReservationMsg r;
    r.expire = msg.reservation().expire();
    for (const auto& a : msg.reservation().addrs()) r.addrs.emplace_back(a.begin(), a.end());
    r.voucher.assign(msg.reservation().voucher().begin(), msg.reservation().voucher().end());
    out.reservation = std::move(r);
  }
  if (msg.has_limit()) out.limit = get_limit(msg.limit());
  if (msg.has_status()) {
    if (!known_status(msg.status()))
      return fail(fmt::format("relay: unknown status {}", static_cast<int>(msg.status())));
    out.status = static_cast<RelayStatus>(msg.status());
  }
  return out;
}

Bytes encode_stop(const StopMessage& m) {
  pb::relay::StopMessage msg;
  msg.set_type(static_cast<pb::relay::StopMessage::Type>(m.type));
  if (m.peer) put_peer(msg.mutable_peer(), *m.peer);
  if (m.limit) put_limit(msg.mutable_limit(), *m.limit);
  if (m.status) msg.set_status(static_cast<pb::relay::Status>(*m.status));
  return serialize(msg);
}

Result<StopMessage> decode_stop(BytesView body) {
  pb::relay::StopMessage msg;
  if (!msg.ParseFromArray(body.data(), static_cast<int>(body.size()))) return fail("relay: malformed stop message");
  if (!msg.has_type()) return fail("relay: stop message without a known type");
  StopMessage out;
  out.type = static_cast<StopMessage::Type>(msg.type());
  if (msg.has_peer()) out.peer = get_peer(msg.peer());
  if (msg.has_limit()) out.limit = get_limit(msg.limit());
  if (msg.has_status()) {
    if (!known_status(msg.status()))
      return fail(fmt::format("relay: unknown status {}", static_cast<int>(msg.status())));
    out.status = static_cast<RelayStatus>(msg.status());
  }
  return out;
}

std::vector<Multiaddr> Reservation::circuit_addrs() const {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) out.push_back(a.with(MultiaddrComponent{ma::P2P_CIRCUIT, {}}));
  return out;
}

}  // namespace kb::p2p
