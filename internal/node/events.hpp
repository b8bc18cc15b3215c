// What the node reports to the application, and the one table of the events it emits:
// kind, translation key, variable names and the exact English format of each.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace kb::node {

using Vars = std::map<std::string, std::string>;

struct Event {
  std::string kind;  // "info", "warn", "error", "send", "msg", "file"
  std::string key;   // a translation key beginning "ev.", or empty
  node::Vars vars;   // named values; empty when the event has none
  std::string text;  // the English log line, already formatted
};

// One event as the node emits it. `vars` names the variables it carries, separated by
// blanks (empty: none); `format` takes Go's printf verbs.
struct EventSpec {
  std::string_view kind;
  std::string_view key;
  std::string_view vars;
  std::string_view format;
};

namespace ev {

inline constexpr EventSpec PairedUnreadable{"warn", "", "", "[SEC] paired list unreadable, starting empty: %v"};
inline constexpr EventSpec SharesUnreadable{"warn", "", "", "[SHARE] shares.json unreadable, starting empty: %v"};
// Core version, peer id, port, number of paired devices.
inline constexpr EventSpec HostStart{"info", "ev.hoststart", "",
                                     "Sharing started (core %s), Peer ID %s, port %d, %d paired device(s)"};
inline constexpr EventSpec HostStop{"info", "ev.hoststop", "", "Sharing stopped"};
// Time waited (whole seconds).
inline constexpr EventSpec NoDirectUpgrade{"info", "", "", "[DIAL] no direct upgrade after %s; staying on relay path"};
// Time waited (tenths of a second), connection path.
inline constexpr EventSpec DirectUpgrade{"info", "", "", "[DIAL] direct upgrade succeeded after %s: %s"};
// Short peer id, route taken, best connection.
inline constexpr EventSpec Connected{"info", "ev.connected", "id peer", "[DIAL] Connected to %s (%s) via %s"};
// Full peer id, protocol id, remote address.
inline constexpr EventSpec Denied{"warn", "ev.denied", "id peer", "[DENY] unpaired peer %s on %s (%s)"};
// Short peer id, protocol id.
inline constexpr EventSpec RateLimited{"warn", "ev.ratelimited", "id", "[DENY] rate limit for %s on %s"};
// A listener or transport problem of a host; the host's own text.
inline constexpr EventSpec HostWarning{"warn", "", "", "[WAN] %s"};


// Pairing (the home's window and protocol, the remote's call).
inline constexpr EventSpec PairOn{"info", "ev.pairon", "", "[PAIR] pairing mode on for %d min (new one-time code)"};
inline constexpr EventSpec PairOff{"info", "ev.pairoff", "", "[PAIR] pairing mode off"};
// Stored name, full peer id.
inline constexpr EventSpec DevicePaired{"info", "ev.devicepaired", "name peer id", "[PAIR] paired new device '%s' %s"};
// Short peer id, refusal reason.
inline constexpr EventSpec PairRefused{"warn", "ev.pairrefused", "id", "[PAIR] refused %s: %s"};
// Short peer id.
inline constexpr EventSpec PairRateLimited{"warn", "ev.ratelimited", "id", "[PAIR] rate limited %s"};
inline constexpr EventSpec PairFail{"error", "ev.pairfail", "", "[PAIR] %v"};
// Short id of the home, the reply line cleaned for the log (200 bytes).
inline constexpr EventSpec PairReply{"info", "", "", "[PAIR] -> %s: %s"};

// The advertisement while pairing is open.
// Service type, port.
inline constexpr EventSpec MdnsAdvertising{"info", "", "", "[MDNS] advertising %s on port %d while pairing is open"};
inline constexpr EventSpec MdnsFailed{"warn", "", "", "[MDNS] advertising failed: %v"};
inline constexpr EventSpec MdnsStopped{"info", "", "", "[MDNS] advertising stopped"};

// Paired devices and their rights.
// Short peer id, share id, old and new permission.
inline constexpr EventSpec GrantChanged{"info", "", "", "[SHARE] grant %s on %s: %q -> %q"};
// Stored name (cleaned for the log), full peer id.
inline constexpr EventSpec Revoked{"warn", "ev.revoked", "name peer id", "[PAIR] revoked %s (%s)"};
inline constexpr EventSpec SavePairedFailed{"warn", "", "", "[SEC] save paired list failed: %v"};


// Messages and files. "size" is the human_size text; "file" the name as sent.
// Short peer id, reply line.
inline constexpr EventSpec SendMsg{"send", "ev.sendmsg", "peer id", "[SEND] message -> %s: %s"};
inline constexpr EventSpec SendMsgFail{"error", "ev.sendmsgfail", "peer id", "[SEND] message: %v"};
// Name, byte count, short peer id, reply line.
inline constexpr EventSpec SendFile{"send", "ev.sendfile", "peer id file size final",
                                    "[SEND] file %s (%d bytes) -> %s: %s"};
// Name, error.
inline constexpr EventSpec SendFileFail{"error", "ev.sendfilefail", "peer id file size", "[SEND] file %s: %v"};
// Full peer id, the text variable.
inline constexpr EventSpec Msg{"msg", "ev.msg", "text peer", "[MSG] From %s: %s"};
// Short peer id, read error.
inline constexpr EventSpec MsgRejected{"warn", "", "", "[MSG] rejected from %s: %v"};
// Saved name, bytes received, full peer id.
inline constexpr EventSpec File{"file", "ev.file", "name size peer", "[FILE] Saved '%s' (%d bytes) from %s"};
// Received name (cleaned), saved name.
inline constexpr EventSpec NameSanitized{"info", "", "", "[FILE] name sanitized: %q -> %q"};
// Short peer id, read error.
inline constexpr EventSpec SenderAborted{"info", "", "",
                                         "[FILE] %s closed the stream before sending a file name (sender aborted: %v)"};
// File refusals: short peer id, the reason.
inline constexpr EventSpec RejBusy{"warn", "ev.rej.busy", "peer id", "[FILE] rejected from %s: %s"};
inline constexpr EventSpec RejBadName{"warn", "ev.rej.badname", "peer id", "[FILE] rejected from %s: %s"};
inline constexpr EventSpec RejBadSize{"warn", "ev.rej.badsize", "peer id", "[FILE] rejected from %s: %s"};
inline constexpr EventSpec RejTooLarge{"warn", "ev.rej.toolarge", "peer id", "[FILE] rejected from %s: %s"};
inline constexpr EventSpec RejNoSpace{"warn", "ev.rej.nospace", "peer id", "[FILE] rejected from %s: %s"};
inline constexpr EventSpec RejSave{"warn", "ev.rej.save", "peer id", "[FILE] rejected from %s: %s"};
inline constexpr EventSpec RejIncomplete{"warn", "ev.rej.incomplete", "peer id", "[FILE] rejected from %s: %s"};

// Dial diagnostics (FERNHOLD_WAN_DEBUG) and DHT finds.
inline constexpr EventSpec DialCandidates{"info", "", "", "[DIAL] candidates: %v"};
inline constexpr EventSpec DialCandidateError{"info", "", "", "[DIAL] candidate dial error: %v"};
// Short peer id, label, number of addresses.
inline constexpr EventSpec DialFound{"info", "", "", "[DIAL] found %s via %s (%d addrs)"};
inline constexpr EventSpec DialFoundAddrs{"info", "", "", "[DIAL] %s addrs: %v"};
inline constexpr EventSpec DialLookupError{"info", "", "", "[DIAL] %s dial error: %v"};

inline constexpr std::array kAll{
    PairedUnreadable, SharesUnreadable, HostStart,      HostStop,           NoDirectUpgrade, DirectUpgrade,
    Connected,        Denied,           RateLimited,    HostWarning,        PairOn,          PairOff,
    DevicePaired,     PairRefused,      PairRateLimited, PairFail,          PairReply,       MdnsAdvertising,
    MdnsFailed,       MdnsStopped,      GrantChanged,   Revoked,            SavePairedFailed, SendMsg,
    SendMsgFail,      SendFile,         SendFileFail,   Msg,                MsgRejected,     File,
    NameSanitized,    SenderAborted,    RejBusy,        RejBadName,         RejBadSize,      RejTooLarge,
    RejNoSpace,       RejSave,          RejIncomplete,  DialCandidates,     DialCandidateError, DialFound,
    DialFoundAddrs,   DialLookupError};

}  // namespace ev

}  // namespace kb::node
