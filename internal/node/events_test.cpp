#include "internal/node/events.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kb::node {
namespace {

using namespace std::chrono_literals;

const std::string kPeer = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
const std::string kShort = "…4kx6nXTN";

p2p::Multiaddr addr(std::string_view text) { return *p2p::Multiaddr::parse(text); }

// Every event the node emits, pinned: a changed letter here is a changed log line,
// translation key or variable for the application and the interface.
TEST(Events, EveryEventMakesItsExactLine) {
  using R = ev::Refusal;
  const struct Row {
    Event event;
    std::string kind, key;
    Vars vars;
    std::string text;
  } rows[] = {
      {ev::PairedUnreadable{Error("bad json")},
       "warn",
       "",
       {},
       "[SEC] paired list unreadable, starting empty: bad json"},
      {ev::SharesUnreadable{Error("bad json")},
       "warn",
       "",
       {},
       "[SHARE] shares.json unreadable, starting empty: bad json"},
      {ev::HostStart{"0.4.0", kPeer, 4001, 2},
       "info",
       "ev.hoststart",
       {},
       "Sharing started (core 0.4.0), Peer ID " + kPeer + ", port 4001, 2 paired device(s)"},
      {ev::HostStop{}, "info", "ev.hoststop", {}, "Sharing stopped"},
      {ev::NoDirectUpgrade{5s}, "info", "", {}, "[DIAL] no direct upgrade after 5s; staying on relay path"},
      {ev::DirectUpgrade{1500ms, "direct quic"},
       "info",
       "",
       {},
       "[DIAL] direct upgrade succeeded after 1.5s: direct quic"},
      {ev::Connected{kPeer, "saved-addrs", "direct /ip4/127.0.0.1/tcp/4001"},
       "info",
       "ev.connected",
       {{"id", kShort}, {"peer", kPeer}},
       "[DIAL] Connected to " + kShort + " (saved-addrs) via direct /ip4/127.0.0.1/tcp/4001"},
      {ev::Denied{kPeer, "/fernhold/msg/1.0.0", addr("/ip4/10.0.0.2/tcp/4001")},
       "warn",
       "ev.denied",
       {{"id", kShort}, {"peer", kPeer}},
       "[DENY] unpaired peer " + kPeer + " on /fernhold/msg/1.0.0 (/ip4/10.0.0.2/tcp/4001)"},
      {ev::RateLimited{kPeer, "/fernhold/tunnel/0.5.0"},
       "warn",
       "ev.ratelimited",
       {{"id", kShort}},
       "[DENY] rate limit for " + kShort + " on /fernhold/tunnel/0.5.0"},
      {ev::HostWarning{"listen /ip6/::/tcp/4001: address not available"},
       "warn",
       "",
       {},
       "[WAN] listen /ip6/::/tcp/4001: address not available"},
      {ev::WanLine{"[WAN] DHT bootstrap 2/4 peers"}, "info", "", {}, "[WAN] DHT bootstrap 2/4 peers"},

      {ev::PairOn{5}, "info", "ev.pairon", {}, "[PAIR] pairing mode on for 5 min (new one-time code)"},
      {ev::PairOff{}, "info", "ev.pairoff", {}, "[PAIR] pairing mode off"},
      {ev::DevicePaired{"Olohuone PC", kPeer},
       "info",
       "ev.devicepaired",
       {{"name", "Olohuone PC"}, {"peer", kPeer}, {"id", kShort}},
       "[PAIR] paired new device 'Olohuone PC' " + kPeer},
      {ev::PairRefused{kPeer, "code expired"},
       "warn",
       "ev.pairrefused",
       {{"id", kShort}},
       "[PAIR] refused " + kShort + ": code expired"},
      {ev::PairRateLimited{kPeer}, "warn", "ev.ratelimited", {{"id", kShort}}, "[PAIR] rate limited " + kShort},
      {ev::PairFail{Error("PAIR_ERR pairing mode is off")},
       "error",
       "ev.pairfail",
       {},
       "[PAIR] PAIR_ERR pairing mode is off"},
      {ev::PairReply{kPeer, "PAIR_OK\tx"}, "info", "", {}, "[PAIR] -> " + kShort + ": PAIR_OK x"},

      {ev::MdnsAdvertising{"_fernhold._udp", 4001},
       "info",
       "",
       {},
       "[MDNS] advertising _fernhold._udp on port 4001 while pairing is open"},
      {ev::MdnsFailed{Error("no interface")}, "warn", "", {}, "[MDNS] advertising failed: no interface"},
      {ev::MdnsStopped{}, "info", "", {}, "[MDNS] advertising stopped"},

      {ev::GrantChanged{kPeer, "s1", "", "rw"}, "info", "", {}, "[SHARE] grant " + kShort + " on s1: \"\" -> \"rw\""},
      {ev::Revoked{"Old\tphone", kPeer},
       "warn",
       "ev.revoked",
       {{"name", "Old\tphone"}, {"peer", kPeer}, {"id", kShort}},
       "[PAIR] revoked Old phone (" + kPeer + ")"},
      {ev::SavePairedFailed{Error("disk full")}, "warn", "", {}, "[SEC] save paired list failed: disk full"},
      {ev::ShareAdded{"s_abcdefgh", "Pho\ntos"},
       "info",
       "ev.shareadd",
       {{"name", "Pho\ntos"}},
       "[SHARE] added s_abcdefgh (Pho tos)"},
      {ev::DeviceShareAdded{"d_abcdefgh", "Cam", "192.168.1.40", {80, 443}},
       "info",
       "ev.shareadd",
       {{"name", "Cam"}},
       "[SHARE] added device d_abcdefgh (Cam, 192.168.1.40 ports [80 443])"},
      {ev::ShareRemoved{"s_abcdefgh", "Photos"},
       "info",
       "ev.shareremove",
       {{"name", "Photos"}},
       "[SHARE] removed s_abcdefgh"},

      {ev::SendMsg{kPeer, "FERNHOLD_OK: received 'hi'"},
       "send",
       "ev.sendmsg",
       {{"peer", kPeer}, {"id", kShort}},
       "[SEND] message -> " + kShort + ": FERNHOLD_OK: received 'hi'"},
      {ev::SendMsgFail{kPeer, Error("FERNHOLD_ERR: not paired")},
       "error",
       "ev.sendmsgfail",
       {{"peer", kPeer}, {"id", kShort}},
       "[SEND] message: FERNHOLD_ERR: not paired"},
      {ev::SendFile{kPeer, "a\nb.bin", 52428800, "a b (1).bin", "FILE_OK: saved a b (1).bin (52428800 bytes)"},
       "send",
       "ev.sendfile",
       {{"peer", kPeer}, {"id", kShort}, {"file", "a\nb.bin"}, {"size", "50.0 MB"}, {"final", "a b (1).bin"}},
       "[SEND] file a b.bin (52428800 bytes) -> " + kShort + ": FILE_OK: saved a b (1).bin (52428800 bytes)"},
      {ev::SendFileFail{kPeer, "f.bin", 5001, Error("FILE_ERR: too large (5001 > 5000 bytes)")},
       "error",
       "ev.sendfilefail",
       {{"peer", kPeer}, {"id", kShort}, {"file", "f.bin"}, {"size", "5 kB"}},
       "[SEND] file f.bin: FILE_ERR: too large (5001 > 5000 bytes)"},
      {ev::Msg{kPeer, "hello  there"},
       "msg",
       "ev.msg",
       {{"text", "hello  there"}, {"peer", kPeer}},
       "[MSG] From " + kPeer + ": hello  there"},
      {ev::MsgRejected{kPeer, Error("line too long")},
       "warn",
       "",
       {},
       "[MSG] rejected from " + kShort + ": line too long"},
      {ev::File{"big.bin", 52428800, kPeer},
       "file",
       "ev.file",
       {{"name", "big.bin"}, {"size", "50.0 MB"}, {"peer", kPeer}},
       "[FILE] Saved 'big.bin' (52428800 bytes) from " + kPeer},
      {ev::NameSanitized{"../../x\t.txt", "x .txt"},
       "info",
       "",
       {},
       R"([FILE] name sanitized: "../../x .txt" -> "x .txt")"},
      {ev::SenderAborted{kPeer, Error("EOF")},
       "info",
       "",
       {},
       "[FILE] " + kShort + " closed the stream before sending a file name (sender aborted: EOF)"},
      {ev::FileRejected{R::busy, kPeer, "busy, try again later"},
       "warn",
       "ev.rej.busy",
       {{"peer", kPeer}, {"id", kShort}},
       "[FILE] rejected from " + kShort + ": busy, try again later"},
      {ev::FileRejected{R::bad_name, kPeer, "bad file name"},
       "warn",
       "ev.rej.badname",
       {{"peer", kPeer}, {"id", kShort}},
       "[FILE] rejected from " + kShort + ": bad file name"},
      {ev::FileRejected{R::bad_size, kPeer, "bad size"},
       "warn",
       "ev.rej.badsize",
       {{"peer", kPeer}, {"id", kShort}},
       "[FILE] rejected from " + kShort + ": bad size"},
      {ev::FileRejected{R::too_large, kPeer, "too large (2 > 1 bytes)"},
       "warn",
       "ev.rej.toolarge",
       {{"peer", kPeer}, {"id", kShort}},
       "[FILE] rejected from " + kShort + ": too large (2 > 1 bytes)"},
      {ev::FileRejected{R::no_space, kPeer, "not enough free space on host"},
       "warn",
       "ev.rej.nospace",
       {{"peer", kPeer}, {"id", kShort}},
       "[FILE] rejected from " + kShort + ": not enough free space on host"},
      {ev::FileRejected{R::save, kPeer, "write failed"},
       "warn",
       "ev.rej.save",
       {{"peer", kPeer}, {"id", kShort}},
       "[FILE] rejected from " + kShort + ": write failed"},
      {ev::FileRejected{R::incomplete, kPeer, "transfer incomplete (1 of 2 bytes)"},
       "warn",
       "ev.rej.incomplete",
       {{"peer", kPeer}, {"id", kShort}},
       "[FILE] rejected from " + kShort + ": transfer incomplete (1 of 2 bytes)"},
      {ev::ShareRefused{kPeer, "ls\nx", "s_1", "forbidden"},
       "warn",
       "",
       {},
       "[SHARE] " + kShort + " ls x on s_1 refused: forbidden"},
      {ev::ShareRefused{kPeer, std::string(70, 'o'), std::string(70, 's'), "forbidden"},
       "warn",
       "",
       {},
       "[SHARE] " + kShort + " " + std::string(64, 'o') + "… on " + std::string(64, 's') + "… refused: forbidden"},
      {ev::CtlRefused{kPeer, "s_\x01" + std::string(70, 'x')},
       "warn",
       "",
       {},
       "[CTL] " + kShort + " control of s_ " + std::string(61, 'x') + "… refused: not granted"},
      {ev::CtlChanged{kPeer, "s_1", "{\"on\":\ttrue}" + std::string(120, ' ')},
       "info",
       "",
       {},
       "[CTL] " + kShort + " changed s_1: {\"on\": true}" + std::string(108, ' ') + "…"},
      {ev::TunnelRefused{kPeer, "s_1", 65536, "forbidden"},
       "warn",
       "",
       {},
       "[TUNNEL] " + kShort + " open s_1:65536 refused: forbidden"},
      {ev::TunnelUsed{kPeer, "s_1", "Cam\nera", 554},
       "info",
       "ev.devopen",
       {{"name", "Cam\nera"}},
       "[TUNNEL] " + kShort + " uses s_1 (Cam era port 554)"},
      {ev::ShareDownloaded{kPeer, "a/b.bin", 2000000, 5},
       "info",
       "",
       {},
       "[SHARE] " + kShort + " downloaded a/b.bin (2000000 bytes from 5)"},
      {ev::SharePut{"a (1).txt", "Docs", "s_1", "sub/", 2048, kPeer},
       "file",
       "ev.put",
       {{"name", "a (1).txt"}, {"share", "Docs"}, {"size", "2 kB"}, {"peer", kPeer}, {"bytes", "2048"}},
       "[SHARE] " + kShort + " uploaded a (1).txt into s_1sub/a (1).txt (2048 bytes)"},
      {ev::ShareUploaded{kPeer, "a\tb.txt", 10, "a b (1).txt"},
       "send",
       "",
       {},
       "[SHARE] uploaded a b.txt (10 bytes) to " + kShort + " as a b (1).txt"},
      {ev::ShareUploadFailed{kPeer, std::string(90, 'n'), Error("no reply from host")},
       "error",
       "",
       {},
       "[SHARE] upload " + std::string(80, 'n') + "… to " + kShort + ": no reply from host"},

      {ev::DialCandidates{{addr("/ip4/127.0.0.1/tcp/1"), addr("/ip4/127.0.0.1/tcp/2")}},
       "info",
       "",
       {},
       "[DIAL] candidates: [/ip4/127.0.0.1/tcp/1 /ip4/127.0.0.1/tcp/2]"},
      {ev::DialCandidateError{Error("connection refused")},
       "info",
       "",
       {},
       "[DIAL] candidate dial error: connection refused"},
      {ev::DialFound{kPeer, "dht-findpeer", 1},
       "info",
       "",
       {},
       "[DIAL] found " + kShort + " via dht-findpeer (1 addrs)"},
      {ev::DialFoundAddrs{"dht-record", {addr("/ip4/127.0.0.1/udp/3/quic-v1")}},
       "info",
       "",
       {},
       "[DIAL] dht-record addrs: [/ip4/127.0.0.1/udp/3/quic-v1]"},
      {ev::DialLookupError{"dht-findpeer", Error("timeout")},
       "info",
       "",
       {},
       "[DIAL] dht-findpeer dial error: timeout"},
  };

  std::set<std::size_t> types;
  std::set<ev::Refusal> refusals;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const EventLine got = describe(row.event);
    EXPECT_EQ(got.kind, row.kind);
    EXPECT_EQ(got.key, row.key);
    EXPECT_EQ(got.vars, row.vars);
    EXPECT_EQ(got.text, row.text);
    types.insert(row.event.index());
    if (const auto* r = std::get_if<ev::FileRejected>(&row.event)) refusals.insert(r->refusal);
  }
  EXPECT_EQ(types.size(), std::variant_size_v<Event>) << "an event type without its pinned line";
  EXPECT_EQ(refusals.size(), static_cast<std::size_t>(ev::Refusal::incomplete) + 1)
      << "a refusal without its pinned line";
}

// Texts from peers reach the line cleaned and cut; the variables keep them as received.
TEST(Events, PeerTextsAreCutInTheLine) {
  const std::string long_name(100, 'n');
  const auto sent = describe(ev::SendFile{kPeer, long_name, 1, long_name, std::string(300, 'r')});
  EXPECT_EQ(sent.vars.at("file"), long_name);
  EXPECT_EQ(sent.text,
            "[SEND] file " + std::string(80, 'n') + "… (1 bytes) -> " + kShort + ": " + std::string(200, 'r') + "…");
  const auto revoked = describe(ev::Revoked{std::string(70, 'd'), kPeer});
  EXPECT_EQ(revoked.vars.at("name"), std::string(70, 'd'));
  EXPECT_EQ(revoked.text, "[PAIR] revoked " + std::string(64, 'd') + "… (" + kPeer + ")");
  EXPECT_EQ(describe(ev::NameSanitized{std::string(130, 'x'), "x"}).text,
            "[FILE] name sanitized: \"" + std::string(120, 'x') + "…\" -> \"x\"");
}

}  // namespace
}  // namespace kb::node
