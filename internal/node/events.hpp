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
  std::string Kind;  // "info", "warn", "error", "send", "msg", "file"
  std::string Key;   // a translation key beginning "ev.", or empty
  node::Vars Vars;   // named values; empty when the event has none
  std::string Text;  // the English log line, already formatted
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

inline constexpr std::array kAll{PairedUnreadable, SharesUnreadable, HostStart,       HostStop,     NoDirectUpgrade,
                                 DirectUpgrade,    Connected,        Denied,          RateLimited,  HostWarning,
                                 PairOn,           PairOff,          DevicePaired,    PairRefused,  PairRateLimited,
                                 PairFail,         PairReply,        MdnsAdvertising, MdnsFailed,   MdnsStopped,
                                 GrantChanged,     Revoked,          SavePairedFailed};

}  // namespace ev

}  // namespace kb::node
