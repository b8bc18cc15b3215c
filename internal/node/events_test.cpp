#include "internal/node/events.hpp"

#include <gtest/gtest.h>

#include <iterator>

namespace kb::node {
namespace {

// Every event the node emits, pinned: a changed letter here is a changed log line,
// translation key or variable for the application and the interface.
TEST(Events, TableIsExact) {
  const struct {
    std::string_view kind, key, vars, format;
  } want[] = {
      {"warn", "", "", "[SEC] paired list unreadable, starting empty: %v"},
      {"warn", "", "", "[SHARE] shares.json unreadable, starting empty: %v"},
      {"info", "ev.hoststart", "", "Sharing started (core %s), Peer ID %s, port %d, %d paired device(s)"},
      {"info", "ev.hoststop", "", "Sharing stopped"},
      {"info", "", "", "[DIAL] no direct upgrade after %s; staying on relay path"},
      {"info", "", "", "[DIAL] direct upgrade succeeded after %s: %s"},
      {"info", "ev.connected", "id peer", "[DIAL] Connected to %s (%s) via %s"},
      {"warn", "ev.denied", "id peer", "[DENY] unpaired peer %s on %s (%s)"},
      {"warn", "ev.ratelimited", "id", "[DENY] rate limit for %s on %s"},
      {"warn", "", "", "[WAN] %s"},
      {"info", "ev.pairon", "", "[PAIR] pairing mode on for %d min (new one-time code)"},
      {"info", "ev.pairoff", "", "[PAIR] pairing mode off"},
      {"info", "ev.devicepaired", "name peer id", "[PAIR] paired new device '%s' %s"},
      {"warn", "ev.pairrefused", "id", "[PAIR] refused %s: %s"},
      {"warn", "ev.ratelimited", "id", "[PAIR] rate limited %s"},
      {"error", "ev.pairfail", "", "[PAIR] %v"},
      {"info", "", "", "[PAIR] -> %s: %s"},
      {"info", "", "", "[MDNS] advertising %s on port %d while pairing is open"},
      {"warn", "", "", "[MDNS] advertising failed: %v"},
      {"info", "", "", "[MDNS] advertising stopped"},
      {"info", "", "", "[SHARE] grant %s on %s: %q -> %q"},
      {"warn", "ev.revoked", "name peer id", "[PAIR] revoked %s (%s)"},
      {"warn", "", "", "[SEC] save paired list failed: %v"},
      {"send", "ev.sendmsg", "peer id", "[SEND] message -> %s: %s"},
      {"error", "ev.sendmsgfail", "peer id", "[SEND] message: %v"},
      {"send", "ev.sendfile", "peer id file size final", "[SEND] file %s (%d bytes) -> %s: %s"},
      {"error", "ev.sendfilefail", "peer id file size", "[SEND] file %s: %v"},
      {"msg", "ev.msg", "text peer", "[MSG] From %s: %s"},
      {"warn", "", "", "[MSG] rejected from %s: %v"},
      {"file", "ev.file", "name size peer", "[FILE] Saved '%s' (%d bytes) from %s"},
      {"info", "", "", "[FILE] name sanitized: %q -> %q"},
      {"info", "", "", "[FILE] %s closed the stream before sending a file name (sender aborted: %v)"},
      {"warn", "ev.rej.busy", "peer id", "[FILE] rejected from %s: %s"},
      {"warn", "ev.rej.badname", "peer id", "[FILE] rejected from %s: %s"},
      {"warn", "ev.rej.badsize", "peer id", "[FILE] rejected from %s: %s"},
      {"warn", "ev.rej.toolarge", "peer id", "[FILE] rejected from %s: %s"},
      {"warn", "ev.rej.nospace", "peer id", "[FILE] rejected from %s: %s"},
      {"warn", "ev.rej.save", "peer id", "[FILE] rejected from %s: %s"},
      {"warn", "ev.rej.incomplete", "peer id", "[FILE] rejected from %s: %s"},
      {"info", "", "", "[DIAL] candidates: %v"},
      {"info", "", "", "[DIAL] candidate dial error: %v"},
      {"info", "", "", "[DIAL] found %s via %s (%d addrs)"},
      {"info", "", "", "[DIAL] %s addrs: %v"},
      {"info", "", "", "[DIAL] %s dial error: %v"},
  };
  ASSERT_EQ(ev::kAll.size(), std::size(want));
  for (std::size_t i = 0; i < ev::kAll.size(); ++i) {
    SCOPED_TRACE(want[i].format);
    EXPECT_EQ(ev::kAll[i].kind, want[i].kind);
    EXPECT_EQ(ev::kAll[i].key, want[i].key);
    EXPECT_EQ(ev::kAll[i].vars, want[i].vars);
    EXPECT_EQ(ev::kAll[i].format, want[i].format);
  }
}

}  // namespace
}  // namespace kb::node
