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

inline constexpr std::array kAll{PairedUnreadable, SharesUnreadable, HostStart,  HostStop, NoDirectUpgrade,
                                 DirectUpgrade,    Connected,        Denied,     RateLimited, HostWarning};

}  // namespace ev

}  // namespace kb::node
