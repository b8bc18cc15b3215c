#include "internal/node/events.hpp"

#include "internal/node/wire/text.hpp"
#include "internal/util/text/format.hpp"

namespace kb::node {

namespace {

// {"peer": full id, "id": short id}.
Vars peer_vars(const std::string& peer) { return {{"peer", peer}, {"id", short_id(peer)}}; }
Vars short_vars(const std::string& peer) { return {{"id", short_id(peer)}}; }

// One function per event: its kind, key, variables and text side by side.

EventLine line(const ev::PairedUnreadable& e) {
  return {"warn", "", {}, util::sprintf("[SEC] paired list unreadable, starting empty: %v", e.error)};
}
EventLine line(const ev::SharesUnreadable& e) {
  return {"warn", "", {}, util::sprintf("[SHARE] shares.json unreadable, starting empty: %v", e.error)};
}
EventLine line(const ev::HostStart& e) {
  return {"info",
          "ev.hoststart",
          {},
          util::sprintf("Sharing started (core %s), Peer ID %s, port %d, %d paired device(s)", e.core, e.peer, e.port,
                        e.paired)};
}
EventLine line(const ev::HostStop&) { return {"info", "ev.hoststop", {}, "Sharing stopped"}; }
EventLine line(const ev::NoDirectUpgrade& e) {
  return {"info", "", {}, util::sprintf("[DIAL] no direct upgrade after %s; staying on relay path", e.waited)};
}
EventLine line(const ev::DirectUpgrade& e) {
  return {"info", "", {}, util::sprintf("[DIAL] direct upgrade succeeded after %s: %s", e.waited, e.path)};
}
EventLine line(const ev::Connected& e) {
  return {"info", "ev.connected", peer_vars(e.peer),
          util::sprintf("[DIAL] Connected to %s (%s) via %s", short_id(e.peer), e.route, e.via)};
}
EventLine line(const ev::Denied& e) {
  return {"warn", "ev.denied", peer_vars(e.peer),
          util::sprintf("[DENY] unpaired peer %s on %s (%s)", e.peer, e.protocol, e.addr)};
}
EventLine line(const ev::RateLimited& e) {
  return {"warn", "ev.ratelimited", short_vars(e.peer),
          util::sprintf("[DENY] rate limit for %s on %s", short_id(e.peer), e.protocol)};
}
EventLine line(const ev::HostWarning& e) { return {"warn", "", {}, util::sprintf("[WAN] %s", e.text)}; }
EventLine line(const ev::WanLine& e) { return {"info", "", {}, e.text}; }

EventLine line(const ev::PairOn& e) {
  return {"info", "ev.pairon", {}, util::sprintf("[PAIR] pairing mode on for %d min (new one-time code)", e.minutes)};
}
EventLine line(const ev::PairOff&) { return {"info", "ev.pairoff", {}, "[PAIR] pairing mode off"}; }
EventLine line(const ev::DevicePaired& e) {
  Vars vars = peer_vars(e.peer);
  vars["name"] = e.name;
  return {"info", "ev.devicepaired", std::move(vars),
          util::sprintf("[PAIR] paired new device '%s' %s", e.name, e.peer)};
}
EventLine line(const ev::PairRefused& e) {
  return {"warn", "ev.pairrefused", short_vars(e.peer),
          util::sprintf("[PAIR] refused %s: %s", short_id(e.peer), e.reason)};
}
EventLine line(const ev::PairRateLimited& e) {
  return {"warn", "ev.ratelimited", short_vars(e.peer), util::sprintf("[PAIR] rate limited %s", short_id(e.peer))};
}
EventLine line(const ev::PairFail& e) { return {"error", "ev.pairfail", {}, util::sprintf("[PAIR] %v", e.error)}; }
EventLine line(const ev::PairReply& e) {
  return {"info", "", {}, util::sprintf("[PAIR] -> %s: %s", short_id(e.home), clean_for_log(e.reply, 200))};
}

EventLine line(const ev::MdnsAdvertising& e) {
  return {"info", "", {}, util::sprintf("[MDNS] advertising %s on port %d while pairing is open", e.service, e.port)};
}
EventLine line(const ev::MdnsFailed& e) {
  return {"warn", "", {}, util::sprintf("[MDNS] advertising failed: %v", e.error)};
}
EventLine line(const ev::MdnsStopped&) { return {"info", "", {}, "[MDNS] advertising stopped"}; }

EventLine line(const ev::GrantChanged& e) {
  return {
      "info", "", {}, util::sprintf("[SHARE] grant %s on %s: %q -> %q", short_id(e.peer), e.share, e.before, e.after)};
}
EventLine line(const ev::Revoked& e) {
  Vars vars = peer_vars(e.peer);
  vars["name"] = e.name;
  return {"warn", "ev.revoked", std::move(vars),
          util::sprintf("[PAIR] revoked %s (%s)", clean_for_log(e.name, 64), e.peer)};
}
EventLine line(const ev::SavePairedFailed& e) {
  return {"warn", "", {}, util::sprintf("[SEC] save paired list failed: %v", e.error)};
}

EventLine line(const ev::ShareAdded& e) {
  return {"info",
          "ev.shareadd",
          {{"name", e.name}},
          util::sprintf("[SHARE] added %s (%s)", e.id, clean_for_log(e.name, 64))};
}
EventLine line(const ev::DeviceShareAdded& e) {
  return {"info",
          "ev.shareadd",
          {{"name", e.name}},
          util::sprintf("[SHARE] added device %s (%s, %s ports %v)", e.id, clean_for_log(e.name, 64), e.addr, e.ports)};
}
EventLine line(const ev::ShareRemoved& e) {
  return {"info", "ev.shareremove", {{"name", e.name}}, util::sprintf("[SHARE] removed %s", e.id)};
}

EventLine line(const ev::SendMsg& e) {
  return {"send", "ev.sendmsg", peer_vars(e.peer),
          util::sprintf("[SEND] message -> %s: %s", short_id(e.peer), clean_for_log(e.reply, 200))};
}
EventLine line(const ev::SendMsgFail& e) {
  return {"error", "ev.sendmsgfail", peer_vars(e.peer), util::sprintf("[SEND] message: %v", e.error)};
}
EventLine line(const ev::SendFile& e) {
  Vars vars = peer_vars(e.peer);
  vars["file"] = e.file;
  vars["size"] = human_size(e.size);
  vars["final"] = e.saved;
  return {"send", "ev.sendfile", std::move(vars),
          util::sprintf("[SEND] file %s (%d bytes) -> %s: %s", clean_for_log(e.file, 80), e.size, short_id(e.peer),
                        clean_for_log(e.reply, 200))};
}
EventLine line(const ev::SendFileFail& e) {
  Vars vars = peer_vars(e.peer);
  vars["file"] = e.file;
  vars["size"] = human_size(e.size);
  return {"error", "ev.sendfilefail", std::move(vars),
          util::sprintf("[SEND] file %s: %v", clean_for_log(e.file, 80), e.error)};
}
EventLine line(const ev::Msg& e) {
  return {"msg", "ev.msg", {{"text", e.text}, {"peer", e.peer}}, util::sprintf("[MSG] From %s: %s", e.peer, e.text)};
}
EventLine line(const ev::MsgRejected& e) {
  return {"warn", "", {}, util::sprintf("[MSG] rejected from %s: %v", short_id(e.peer), e.error)};
}
EventLine line(const ev::File& e) {
  return {"file",
          "ev.file",
          {{"name", e.name}, {"size", human_size(e.size)}, {"peer", e.peer}},
          util::sprintf("[FILE] Saved '%s' (%d bytes) from %s", e.name, e.size, e.peer)};
}
EventLine line(const ev::NameSanitized& e) {
  return {"info", "", {}, util::sprintf("[FILE] name sanitized: %q -> %q", clean_for_log(e.received, 120), e.saved)};
}
EventLine line(const ev::SenderAborted& e) {
  return {"info",
          "",
          {},
          util::sprintf("[FILE] %s closed the stream before sending a file name (sender aborted: %v)", short_id(e.peer),
                        e.error)};
}

std::string_view refusal_key(ev::Refusal r) {
  switch (r) {
    case ev::Refusal::busy:
      return "ev.rej.busy";
    case ev::Refusal::bad_name:
      return "ev.rej.badname";
    case ev::Refusal::bad_size:
      return "ev.rej.badsize";
    case ev::Refusal::too_large:
      return "ev.rej.toolarge";
    case ev::Refusal::no_space:
      return "ev.rej.nospace";
    case ev::Refusal::save:
      return "ev.rej.save";
    case ev::Refusal::incomplete:
      return "ev.rej.incomplete";
  }
  return "";
}
EventLine line(const ev::FileRejected& e) {
  return {"warn", std::string(refusal_key(e.refusal)), peer_vars(e.peer),
          util::sprintf("[FILE] rejected from %s: %s", short_id(e.peer), e.reason)};
}

EventLine line(const ev::ShareRefused& e) {
  return {"warn",
          "",
          {},
          util::sprintf("[SHARE] %s %s on %s refused: %s", short_id(e.peer), clean_for_log(e.op, 64),
                        clean_for_log(e.share, 64), e.code)};
}
// The share id of a refusal is the peer's text: cut and cleaned like other peer input.
EventLine line(const ev::CtlRefused& e) {
  return {"warn",
          "",
          {},
          util::sprintf("[CTL] %s control of %s refused: not granted", short_id(e.peer), clean_for_log(e.share, 64))};
}
EventLine line(const ev::CtlChanged& e) {
  return {
      "info", "", {}, util::sprintf("[CTL] %s changed %s: %s", short_id(e.peer), e.share, clean_for_log(e.cmd, 120))};
}
EventLine line(const ev::TunnelRefused& e) {
  return {"warn",
          "",
          {},
          util::sprintf("[TUNNEL] %s open %s:%d refused: %s", short_id(e.peer), clean_for_log(e.share, 64), e.port,
                        e.code)};
}
EventLine line(const ev::TunnelUsed& e) {
  return {
      "info",
      "ev.devopen",
      {{"name", e.name}},
      util::sprintf("[TUNNEL] %s uses %s (%s port %d)", short_id(e.peer), e.share, clean_for_log(e.name, 64), e.port)};
}
EventLine line(const ev::ShareDownloaded& e) {
  return {"info",
          "",
          {},
          util::sprintf("[SHARE] %s downloaded %s (%d bytes from %d)", short_id(e.peer), clean_for_log(e.path, 120),
                        e.length, e.offset)};
}
EventLine line(const ev::SharePut& e) {
  std::string_view dir = e.dir;
  while (dir.ends_with('/')) dir.remove_suffix(1);
  const std::string where = std::string(dir) + "/" + e.name;
  return {"file",
          "ev.put",
          {{"name", e.name},
           {"share", e.share_name},
           {"size", human_size(e.size)},
           {"peer", e.peer},
           {"bytes", std::to_string(e.size)}},
          util::sprintf("[SHARE] %s uploaded %s into %s%s (%d bytes)", short_id(e.peer), e.name, e.share,
                        clean_for_log(where, 200), e.size)};
}

EventLine line(const ev::ShareUploaded& e) {
  return {"send",
          "",
          {},
          util::sprintf("[SHARE] uploaded %s (%d bytes) to %s as %s", clean_for_log(e.name, 80), e.size,
                        short_id(e.peer), e.final_name)};
}
EventLine line(const ev::ShareUploadFailed& e) {
  return {"error",
          "",
          {},
          util::sprintf("[SHARE] upload %s to %s: %v", clean_for_log(e.name, 80), short_id(e.peer), e.error)};
}

EventLine line(const ev::DialCandidates& e) {
  return {"info", "", {}, util::sprintf("[DIAL] candidates: %v", e.addrs)};
}
EventLine line(const ev::DialCandidateError& e) {
  return {"info", "", {}, util::sprintf("[DIAL] candidate dial error: %v", e.error)};
}
EventLine line(const ev::DialFound& e) {
  return {"info", "", {}, util::sprintf("[DIAL] found %s via %s (%d addrs)", short_id(e.peer), e.label, e.addrs)};
}
EventLine line(const ev::DialFoundAddrs& e) {
  return {"info", "", {}, util::sprintf("[DIAL] %s addrs: %v", e.label, e.addrs)};
}
EventLine line(const ev::DialLookupError& e) {
  return {"info", "", {}, util::sprintf("[DIAL] %s dial error: %v", e.label, e.error)};
}

}  // namespace

EventLine describe(const Event& e) {
  return std::visit([](const auto& x) { return line(x); }, e);
}

}  // namespace kb::node
