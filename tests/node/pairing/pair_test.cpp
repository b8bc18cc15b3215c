// Pairing between a home and remote devices on loopback: the pairing window, the pair
// protocol on both sides with every refusal, and the rights of paired devices.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "internal/node/errors.hpp"
#include "internal/node/pairing/pairlink.hpp"
#include "internal/node/protocols.hpp"
#include "internal/node/wire/line.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/p2p/mdns/mdns.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/sys/time.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "tests/node/testing/node_probe.hpp"
#include "tests/node/testing/two_nodes.hpp"

namespace kb::node {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;
namespace fs = std::filesystem;
using testing::probe;

// A clock the test moves forward.
struct TestClock {
  std::shared_ptr<std::atomic<std::int64_t>> skew = std::make_shared<std::atomic<std::int64_t>>(0);
  std::function<std::chrono::system_clock::time_point()> fn() const {
    return [s = skew] { return std::chrono::system_clock::now() + std::chrono::seconds(s->load()); };
  }
  void advance(std::chrono::seconds d) { *skew += d.count(); }
};

class Pairing : public testing::TwoNodes {
 protected:
  // A sharing home with an open pairing window.
  std::shared_ptr<Node> home(Options o = {}, const std::vector<p2p::PeerId>& paired = {}) {
    auto h = make("home", std::move(o), paired);
    EXPECT_TRUE(h->start_host());
    return h;
  }
  std::string open(Node& h) {
    auto c = h.start_pairing();
    EXPECT_TRUE(c) << c.error().message();
    return c ? c->code : std::string();
  }
  Result<void> pair(Node& remote, const Node& h, const std::string& code, const std::string& name = "Laptop") {
    return await(remote.pair(h.peer_id(), loopback(h), code, name));
  }
  // The kind of the refusal `r` carries, or a note why there is none.
  static std::string kind(const Result<void>& r) {
    if (r) return "(paired)";
    auto re = as_reply_error(r.error());
    return re ? re->kind : "(no reply error: " + r.error().message() + ")";
  }
  // Sends `request` raw on the pair protocol (then half-closes) and gives the reply line.
  std::string raw(Node& from, const Node& to, std::string request) {
    return await([&]() -> Task<std::string> {
      auto s = co_await from.open(to.peer_id(), loopback(to), std::string(proto::Pair));
      if (!s) co_return "open: " + s.error().message();
      const p2p::BytesView out{reinterpret_cast<const std::uint8_t*>(request.data()), request.size()};
      (void)co_await (*s)->write(out);
      (void)co_await (*s)->close_write();
      BufReader r(**s);
      auto line = co_await read_line(r, 1024);
      co_await (*s)->close();
      co_return line ? *line : "read: " + line.error().message();
    }());
  }
  std::string file(const std::string& name) {
    auto t = util::read_file(dir / name / "paired_peers.json");
    return t ? *t : "";
  }
};

TEST_F(Pairing, ThroughALink) {
  std::promise<PairedDevice> paired;
  Options o;
  o.on_paired = [&](const PairedDevice& d) { paired.set_value(d); };
  auto h = home(o);
  auto remote = make("remote");
  const std::string code = open(*h);
  EXPECT_TRUE(h->pairing_info().valid);

  const std::string id = h->peer_id().to_base58();
  std::vector<std::string> addrs;
  for (const auto& a : loopback(*h)) addrs.push_back(a.to_string());
  auto link = parse_pair_input(build_pair_uri_v2(id, code, addrs, {}));
  ASSERT_TRUE(link) << link.error().message();
  auto target = addr_info(link->id, link->addrs);
  ASSERT_TRUE(target);
  auto r = await(remote->pair(target->id, target->addrs, link->code, "  Olohuone\tPC "));
  ASSERT_TRUE(r) << r.error().message();

  const std::string rid = remote->peer_id().to_base58();
  auto stored = probe(*h).paired().get(rid);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Olohuone PC");
  EXPECT_EQ(stored->inbox, std::optional<bool>(true));
  EXPECT_GT(stored->added, 0);
  EXPECT_EQ(stored->last_seen, stored->added);
  EXPECT_TRUE(stored->grants.empty());
  EXPECT_EQ(file("home"), encode_paired_file({*stored})) << "answered only after the save";

  auto fut = paired.get_future();
  ASSERT_EQ(fut.wait_for(util::testing::kHangGuard), std::future_status::ready);
  EXPECT_EQ(fut.get(), *stored);

  auto ev = events("home").with_key("ev.devicepaired");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].text, "[PAIR] paired new device 'Olohuone PC' " + rid);
  EXPECT_EQ(ev[0].vars, (Vars{{"name", "Olohuone PC"}, {"peer", rid}, {"id", short_id(rid)}}));
  auto reply = events("remote").with_text("[PAIR] -> ");
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].text, "[PAIR] -> " + short_id(id) + ": PAIR_OK " + id);

  // The code is spent, the window closed without "ev.pairoff", the advertisement ended.
  EXPECT_FALSE(h->pairing_info().valid);
  EXPECT_FALSE(h->advertising());
  EXPECT_TRUE(events("home").with_key("ev.pairoff").empty());

  // A paired device is answered "PAIR_OK" with any code, its record unchanged.
  EXPECT_TRUE(pair(*remote, *h, "-", "Other name"));
  EXPECT_EQ(probe(*h).paired().get(rid), stored);
  EXPECT_EQ(events("home").with_key("ev.devicepaired").size(), 1u);
  EXPECT_TRUE(events("remote").with_key("ev.pairfail").empty());
}

// When a device was added and last seen is read from the node's clock, like the code's
// validity: here one that runs ten days behind.
TEST_F(Pairing, AddedAndSeenTimesFollowTheNodesClock) {
  TestClock clock;
  clock.advance(-std::chrono::hours(240));
  Options o;
  o.now = clock.fn();
  auto h = home(o);
  auto remote = make("remote");
  const std::string code = open(*h);
  const auto now = [&] { return util::unix_millis(clock.fn()()); };
  const std::string rid = remote->peer_id().to_base58();

  const auto before = now();
  ASSERT_TRUE(pair(*remote, *h, code));
  const auto after = now();
  auto stored = probe(*h).paired().get(rid);
  ASSERT_TRUE(stored);
  EXPECT_GE(stored->added, before);
  EXPECT_LE(stored->added, after);

  const auto before_msg = now();
  auto sent = await(remote->send_message(h->peer_id(), loopback(*h), "hello"));
  ASSERT_TRUE(sent) << sent.error().message();
  const auto after_msg = now();
  EXPECT_GE(probe(*h).paired().last_seen(rid), before_msg);
  EXPECT_LE(probe(*h).paired().last_seen(rid), after_msg);
}

TEST_F(Pairing, RefusedCodes) {
  TestClock clock;
  Options o;
  o.now = clock.fn();
  auto h = home(o);
  auto a = make("a");
  auto b = make("b");

  auto r = pair(*a, *h, "-");
  EXPECT_EQ(kind(r), "pairoff");
  EXPECT_EQ(r.error().message(), "PAIR_ERR pairing mode is off");

  const std::string code = open(*h);
  r = pair(*a, *h, "abc");
  EXPECT_EQ(kind(r), "wrongcode");
  EXPECT_EQ(r.error().message(), "PAIR_ERR wrong code");
  // A near miss of the right length is as wrong.
  std::string near = code;
  near.back() = near.back() == 'a' ? 'b' : 'a';
  EXPECT_EQ(kind(pair(*a, *h, near)), "wrongcode");

  // The time is over: "code expired" once, then pairing is off.
  clock.advance(301s);
  EXPECT_FALSE(h->pairing_info().valid);
  r = pair(*b, *h, code);
  EXPECT_EQ(kind(r), "codeexpired");
  EXPECT_EQ(r.error().message(), "PAIR_ERR code expired");
  EXPECT_EQ(kind(pair(*b, *h, code)), "pairoff");
  EXPECT_FALSE(h->advertising());

  EXPECT_EQ(probe(*h).paired().count(), 0u);
  EXPECT_EQ(file("home"), "[]");
  // One refusal event per peer in 10 s; the remote reports each failure.
  auto refused = events("home").with_key("ev.pairrefused");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].kind, "warn");
  EXPECT_EQ(refused[0].text, "[PAIR] refused " + short_id(a->peer_id()) + ": pairing mode is off");
  EXPECT_EQ(refused[1].text, "[PAIR] refused " + short_id(b->peer_id()) + ": code expired");
  auto failed = events("remote").with_key("ev.pairfail");
  EXPECT_TRUE(failed.empty());
  failed = events("a").with_key("ev.pairfail");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].kind, "error");
  EXPECT_EQ(failed[0].text, "[PAIR] PAIR_ERR pairing mode is off");
}

TEST_F(Pairing, TooManyAttempts) {
  auto h = home();
  auto a = make("a");
  auto b = make("b");
  auto c = make("c");
  const std::string code = open(*h);

  // Five refusals within a minute and a peer is turned away before its code is read.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(kind(pair(*a, *h, "wrong")), "wrongcode") << i;
  auto r = pair(*a, *h, code);
  EXPECT_EQ(kind(r), "ratelimited");
  EXPECT_EQ(r.error().message(), "PAIR_ERR rate limited, wait a minute");
  EXPECT_TRUE(h->pairing_info().valid) << "a rate-limited offer is not looked at";
  // The refusal event of this peer within the last 10 s took the deny log's turn.
  EXPECT_TRUE(events("home").with_text("[PAIR] rate limited ").empty());

  // The tenth wrong offer of all peers together cancels the code.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(kind(pair(*b, *h, "wrong")), "wrongcode") << i;
  r = pair(*b, *h, "wrong");
  EXPECT_EQ(kind(r), "codecancelled");
  EXPECT_EQ(r.error().message(), "PAIR_ERR wrong code (code cancelled after too many attempts)");
  EXPECT_FALSE(h->pairing_info().valid);
  EXPECT_EQ(kind(pair(*c, *h, code)), "pairoff");
  EXPECT_EQ(probe(*h).paired().count(), 0u);
}

TEST_F(Pairing, SixtyFourDevicesAreTheLimit) {
  std::vector<p2p::PeerId> many;
  for (int i = 0; i < 64; ++i) many.push_back(p2p::PeerId::from_public_key(p2p::PrivateKey::generate().public_key()));
  auto h = home({}, many);
  ASSERT_EQ(probe(*h).paired().count(), 64u);
  const std::string before = file("home");
  auto remote = make("remote");
  const std::string code = open(*h);

  auto r = pair(*remote, *h, code);
  EXPECT_EQ(kind(r), "toomany");
  EXPECT_EQ(r.error().message(), "PAIR_ERR too many paired devices");
  EXPECT_FALSE(h->pairing_info().valid) << "the code is spent";
  EXPECT_EQ(kind(pair(*remote, *h, code)), "pairoff");
  EXPECT_EQ(probe(*h).paired().count(), 64u);
  EXPECT_EQ(file("home"), before);
  EXPECT_TRUE(events("home").with_key("ev.devicepaired").empty());
}

// A device is paired only when the list was saved; otherwise the home refuses as busy
// and keeps nothing, so both sides agree.
TEST_F(Pairing, UnsavedDeviceIsRefused) {
  auto h = home();
  auto remote = make("remote");
  fs::create_directory(dir / "home" / "paired_peers.json.tmp");  // the write cannot happen
  auto r = pair(*remote, *h, open(*h));
  EXPECT_EQ(kind(r), "busy");
  EXPECT_EQ(r.error().message(), "PAIR_ERR busy, try again later");
  EXPECT_EQ(probe(*h).paired().count(), 0u);
  EXPECT_EQ(events("home").with_text("[SEC] save paired list failed: ").size(), 1u);
  EXPECT_TRUE(events("home").with_key("ev.devicepaired").empty());
}

TEST_F(Pairing, RequestLines) {
  auto h = home();
  const std::string id = h->peer_id().to_base58();
  const struct {
    std::string_view name;
    std::string request;
    std::string reply;
  } rows[] = {
      {"lower case", "pair x name\n", "PAIR_ERR bad request"},
      {"no code", "PAIR\n", "PAIR_ERR bad request"},
      {"blank line", "   \n", "PAIR_ERR bad request"},
      {"nothing", "", "PAIR_ERR bad request"},
      {"over 400 bytes", "PAIR x " + std::string(400, 'n') + "\n", "PAIR_ERR bad request"},
  };
  for (const auto& row : rows) {
    auto visitor = make(std::string(row.name));
    EXPECT_EQ(raw(*visitor, *h, row.request), row.reply) << row.name;
  }
  EXPECT_TRUE(events("home").with_key("ev.pairrefused").empty()) << "bad requests are not refusals of a code";

  // The code without a name and without a line feed: stored as "device".
  auto plain = make("plain");
  EXPECT_EQ(raw(*plain, *h, "PAIR " + open(*h)), "PAIR_OK " + id);
  auto d = probe(*h).paired().get(plain->peer_id().to_base58());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "device");

  // A long name is cut at 64 bytes, white space made single blanks.
  auto long_name = make("long");
  const std::string name = "A  " + std::string(70, 'b');
  EXPECT_EQ(raw(*long_name, *h, "PAIR " + open(*h) + " " + name + "\n"), "PAIR_OK " + id);
  d = probe(*h).paired().get(long_name->peer_id().to_base58());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "A " + std::string(62, 'b') + "\u2026");
}

// The remote side against homes that answer otherwise.
TEST_F(Pairing, ClientChecksTheAnswer) {
  auto h = home();
  auto remote = make("remote");
  const std::string id = h->peer_id().to_base58();
  const std::string other = remote->peer_id().to_base58();
  auto srv = *h->dial_host();
  const struct {
    std::string_view name;
    std::string answer;  // without its line break
    bool newline;
    std::string want;  // "ok", "mismatch", or the kind
  } rows[] = {
      {"own id", "PAIR_OK " + id, true, "ok"},
      {"no line feed", "  PAIR_OK " + id + " ", false, "ok"},
      {"another id", "PAIR_OK " + other, true, "mismatch"},
      {"no id", "PAIR_OK", true, "mismatch"},
      {"bad request", "PAIR_ERR bad request", true, "hostrefused"},
      {"lower-case refusal", "pair_err wrong code", true, "wrongcode"},
      {"anything else", "HELLO", true, "hostrefused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string answer = row.answer + (row.newline ? "\n" : "");
    srv->set_stream_handler(
        std::string(proto::Pair), [answer](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo) -> Task<void> {
          BufReader r(*s);
          (void)co_await read_line(r, 512);
          const p2p::BytesView out{reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()};
          (void)co_await s->write(out);
          co_await s->close();
        });
    auto r = pair(*remote, *h, "code");
    if (row.want == "ok") {
      EXPECT_TRUE(r) << r.error().message();
    } else if (row.want == "mismatch") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrIdentityMismatch)) << r.error().message();
    } else {
      EXPECT_EQ(kind(r), row.want);
      EXPECT_EQ(r.error().message(), row.answer);
    }
  }

  // A home without the protocol is an old one, which the remote does not report.
  const auto before = events("remote").with_key("ev.pairfail").size();
  srv->remove_stream_handler(std::string(proto::Pair));
  auto r = pair(*remote, *h, "code");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrOldPairHost)) << r.error().message();
  EXPECT_EQ(events("remote").with_key("ev.pairfail").size(), before);
}

TEST_F(Pairing, WindowFollowsTheServerHost) {
  auto h = make("home");
  auto r = h->start_pairing();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNotRunning));
  EXPECT_FALSE(h->pairing_info().valid);

  ASSERT_TRUE(h->start_host());
  const std::string first = open(*h);
  EXPECT_EQ(first.size(), 32u);
  const std::string second = open(*h);
  EXPECT_NE(first, second);
  EXPECT_EQ(h->pairing_info().code, second) << "a new window replaces the code";
  auto on = events("home").with_key("ev.pairon");
  ASSERT_EQ(on.size(), 2u);
  EXPECT_EQ(on[0].text, "[PAIR] pairing mode on for 5 min (new one-time code)");

  h->stop_host();
  EXPECT_FALSE(h->pairing_info().valid);
  EXPECT_FALSE(h->advertising());
  auto off = events("home").with_key("ev.pairoff");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].text, "[PAIR] pairing mode off");
  h->end_pairing();  // nothing is open: silent
  EXPECT_EQ(events("home").with_key("ev.pairoff").size(), 1u);
}

// The node's own expiry timer ends pairing at the expiry, with "ev.pairoff".
TEST_F(Pairing, ExpiryTimerEndsTheWindow) {
  TestClock clock;
  Options o;
  o.now = clock.fn();
  auto h = home(o);
  open(*h);
  clock.advance(299s);  // one second left
  auto e = h->extend_pairing(1ms);
  ASSERT_TRUE(e.valid);
  EXPECT_EQ(e.expires, h->pairing_info().expires) << "never shortened";
  EXPECT_TRUE(wait_until([&] { return !events("home").with_key("ev.pairoff").empty(); }));
  EXPECT_FALSE(h->pairing_info().valid);
  EXPECT_FALSE(h->advertising());

  // An expired code cannot be extended.
  open(*h);
  clock.advance(301s);
  EXPECT_FALSE(h->extend_pairing(30min).valid);
}

TEST_F(Pairing, SignIdentity) {
  auto h = make("home");
  const std::string data = "fernhold invite";
  const p2p::BytesView bytes{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
  auto s = h->sign_identity(bytes);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sig.size(), 64u);
  EXPECT_EQ(s->pub.size(), 32u);
  auto pub = p2p::PublicKey::from_raw(p2p::KeyType::Ed25519, s->pub);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(pub->verify(bytes, s->sig));
  EXPECT_EQ(p2p::PeerId::from_public_key(*pub), h->peer_id());
}

// Rights of a paired device: every change is saved, and one that takes a right away
// closes the device's connections to the home at once.
TEST_F(Pairing, LoweredRightsCloseConnections) {
  auto visitor = make("visitor");
  auto h = home({}, {visitor->peer_id()});
  const std::string vid = visitor->peer_id().to_base58();
  std::atomic<int> bumps = 0;
  probe(*h).set_share_hooks({[](const std::string& s) { return s == "s1" || s == "s2"; }, [&] { ++bumps; }});
  auto srv = *h->dial_host();
  auto connect = [&] {
    auto c = await((*visitor->dial_host())->connect(h->peer_id(), loopback(*h)));
    ASSERT_TRUE(c) << c.error().message();
    // The visitor races every address it knows, and the home lists a losing dial until the
    // visitor's close reaches it, or lists the winner only after its own end of the handshake.
    // A ping answered over the winner shows the home has listed it; then wait until both
    // sides hold the same connections, so that all are there to be closed.
    auto pinged = await((*visitor->dial_host())->ping(h->peer_id()));
    ASSERT_TRUE(pinged) << pinged.error().message();
    auto transports = [](const std::vector<p2p::ConnectionInfo>& conns) {
      std::multiset<std::string> out;
      for (const auto& c : conns) out.insert(c.transport);
      return out;
    };
    ASSERT_TRUE(wait_until([&] {
      const auto home_side = transports(srv->connections(visitor->peer_id()));
      return !home_side.empty() && home_side == transports((*visitor->dial_host())->connections(h->peer_id()));
    }));
  };
  // Both ends: the visitor must have noticed before it connects again.
  auto closed = [&] {
    const bool ok = wait_until([&] {
      return srv->connections(visitor->peer_id()).empty() && (*visitor->dial_host())->connections(h->peer_id()).empty();
    });
    if (!ok) {
      auto list = [](const std::vector<p2p::ConnectionInfo>& conns) {
        std::string left;
        for (const auto& c : conns) {
          left += " " + c.transport + (c.direction == p2p::Direction::Inbound ? " in " : " out ") +
                  c.remote_addr.to_string() + " id " + std::to_string(c.id) + " age " +
                  std::to_string((Clock::now() - c.opened) / 1ms) + "ms";
        }
        return left;
      };
      ADD_FAILURE() << "home side:" << list(srv->connections(visitor->peer_id()))
                    << "; visitor side:" << list((*visitor->dial_host())->connections(h->peer_id()));
    }
    return ok;
  };
  auto stays = [&] {
    std::this_thread::sleep_for(100ms);
    return !srv->connections(visitor->peer_id()).empty();
  };
  auto saved = [&] {
    auto d = decode_paired_file(file("home"));
    EXPECT_TRUE(d);
    return d && d->size() == 1 ? (*d)[0] : PairedDevice{};
  };

  EXPECT_EQ(h->set_grant(vid, "nope", "r").error().message(), "unknown share");
  EXPECT_EQ(h->set_grant(vid, "s1", "x").error().message(), "bad permission");
  const std::string stranger = p2p::PeerId::from_public_key(p2p::PrivateKey::generate().public_key()).to_base58();
  EXPECT_EQ(h->set_grant(stranger, "s1", "r").error().message(), "unknown device");
  EXPECT_EQ(bumps, 0);

  connect();
  ASSERT_TRUE(h->set_grant(vid, "s1", "r"));
  ASSERT_TRUE(h->set_grant(vid, "s1", "rw"));  // raised: stays connected
  ASSERT_TRUE(h->set_grant(vid, "s2", "rw"));
  EXPECT_TRUE(stays());
  EXPECT_EQ(saved().grants, (std::map<std::string, std::string>{{"s1", "rw"}, {"s2", "rw"}}));
  EXPECT_EQ(bumps, 3);

  ASSERT_TRUE(h->set_grant(vid, "s1", "r"));  // lowered
  EXPECT_TRUE(closed());
  EXPECT_EQ(saved().grants, (std::map<std::string, std::string>{{"s1", "r"}, {"s2", "rw"}}));
  auto grant = events("home").with_text("[SHARE] grant ");
  ASSERT_EQ(grant.size(), 4u);
  EXPECT_EQ(grant[0].text, "[SHARE] grant " + short_id(vid) + " on s1: \"\" -> \"r\"");
  EXPECT_EQ(grant[3].text, "[SHARE] grant " + short_id(vid) + " on s1: \"rw\" -> \"r\"");

  connect();
  probe(*h).paired().drop_share_grants("s2");  // a removed share
  EXPECT_TRUE(closed());
  EXPECT_EQ(saved().grants, (std::map<std::string, std::string>{{"s1", "r"}}));

  connect();
  ASSERT_TRUE(h->set_grant(vid, "s1", "none"));
  EXPECT_TRUE(closed());
  EXPECT_TRUE(saved().grants.empty());

  connect();
  ASSERT_TRUE(h->set_inbox(vid, true));
  EXPECT_TRUE(stays());
  EXPECT_EQ(saved().inbox, std::optional<bool>(true));
  ASSERT_TRUE(h->set_inbox(vid, false));
  EXPECT_TRUE(closed());
  EXPECT_EQ(saved().inbox, std::optional<bool>(false));

  connect();
  EXPECT_TRUE(h->remove_paired(vid).value());
  EXPECT_TRUE(closed());
  EXPECT_EQ(file("home"), "[]");
  auto revoked = events("home").with_key("ev.revoked");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].text, "[PAIR] revoked visitor (" + vid + ")");
  EXPECT_FALSE(h->remove_paired(vid).value());
  EXPECT_EQ(events("home").with_key("ev.revoked").size(), 1u);
  EXPECT_TRUE(h->list_paired().empty());
}

// An independent browser (python3-zeroconf) in a second network namespace, joined to
// the test's namespace by a veth pair, sees the home's advertisement while pairing is
// open and its goodbye when pairing ends.
class PairingAdvert : public testing::TwoNodes {
 protected:
  static constexpr std::string_view kBrowser = R"(
import json, sys, threading
from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

found, gone = threading.Event(), threading.Event()

def say(obj):
    print(json.dumps(obj), flush=True)

def on_change(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Removed:
        if found.is_set():
            say({"removed": name})
            gone.set()
        return
    if found.is_set():
        return
    info = zeroconf.get_service_info(service_type, name, 3000)
    if info is None:
        return
    raw, txt, i = info.text, [], 0
    while i < len(raw):
        n = raw[i]
        txt.append(raw[i + 1:i + 1 + n].decode())
        i += 1 + n
    found.set()
    say({"name": name, "port": info.port, "txt": txt, "addrs": info.parsed_addresses()})

zc = Zeroconf(ip_version=IPVersion.V4Only)
ServiceBrowser(zc, "_fernhold._udp.local.", handlers=[on_change])
if not found.wait(20):
    say({"error": "no advertisement seen"})
elif not gone.wait(20):
    say({"error": "no goodbye seen"})
zc.close()
)";

  void SetUp() override {
    TwoNodes::SetUp();
    if (::geteuid() != 0) KB_SKIP_OR_FAIL("needs root to make a network namespace and a veth pair");
    if (::access("/usr/bin/python3", X_OK) != 0 || sh("/usr/bin/python3 -c 'import zeroconf' 2>/dev/null") != 0) {
      KB_SKIP_OR_FAIL("needs Debian's python3-zeroconf (scripts/setup installs it)");
    }
    // Only inside a namespace of the test's own: nothing but loopback may be here.
    auto ifaces = p2p::mdns::list_interfaces();
    ASSERT_TRUE(ifaces);
    for (const auto& i : *ifaces) {
      if (!i.loopback) KB_SKIP_OR_FAIL("run inside a fresh network namespace (found interface " + i.name + ")");
    }
    const std::string pid = std::to_string(::getpid());
    ns_ = "kbpair" + pid;
    const std::string here = "kbh" + pid, there = "kbr" + pid;
    if (sh("ip netns add " + ns_) != 0) KB_SKIP_OR_FAIL("cannot make a network namespace (ip netns add)");
    made_ = true;
    ASSERT_EQ(sh("ip link add " + here + " type veth peer name " + there), 0);
    ASSERT_EQ(sh("ip link set " + there + " netns " + ns_), 0);
    ASSERT_EQ(sh("ip addr add 192.168.77.1/24 dev " + here + " && ip link set " + here + " up"), 0);
    ASSERT_EQ(sh("ip -n " + ns_ + " addr add 192.168.77.2/24 dev " + there + " && ip -n " + ns_ + " link set " + there +
                 " up && ip -n " + ns_ + " link set lo up"),
              0);
  }
  void TearDown() override {
    TwoNodes::TearDown();
    if (made_) sh("ip netns del " + ns_);  // takes the veth pair with it
  }
  static int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

  std::string ns_;
  bool made_ = false;
};

TEST_F(PairingAdvert, SeenFromAnotherNamespace) {
  Options o;
  // 48 characters after cleaning; the TXT record carries the first 40.
  o.device_name = [] { return std::string("Olohuone  PC with a rather long name over forty"); };
  auto h = make("home", o);
  ASSERT_TRUE(h->start_host());
  const std::string script = (dir / "browse.py").string();
  ASSERT_TRUE(util::write_file(script, std::string(kBrowser), 0600));

  FILE* browser = ::popen(("ip netns exec " + ns_ + " /usr/bin/python3 " + script).c_str(), "r");
  ASSERT_NE(browser, nullptr);
  const std::string id = h->peer_id().to_base58();
  const std::string instance = "Fernhold-" + id.substr(id.size() - 8);
  // The next line about this node's instance: other tests of the suite advertise on the
  // same link at the same time.
  auto next = [&]() -> util::Json {
    for (;;) {
      char buf[4096];
      if (!std::fgets(buf, sizeof buf, browser)) return {{"error", "browser ended"}};
      auto j = util::parse_json(buf);
      if (!j) return util::Json{{"error", std::string("unreadable: ") + buf}};
      const util::Json& name = j->contains("name") ? (*j)["name"] : (*j)["removed"];
      if (!name.is_string() || name.get<std::string>().starts_with(instance + ".")) return *j;
    }
  };
  ASSERT_TRUE(h->start_pairing());
  EXPECT_TRUE(h->advertising());
  const util::Json seen = next();
  h->end_pairing();
  const util::Json left = next();
  ::pclose(browser);

  ASSERT_FALSE(seen.contains("error")) << seen.dump();
  EXPECT_EQ(seen["name"], instance + "._fernhold._udp.local.");
  EXPECT_EQ(seen["port"], h->port());
  EXPECT_EQ(seen["txt"],
            (util::Json{"v=1", "id=" + id, "role=host", "name=Olohuone PC with a rather long name over", "pair=1"}));
  ASSERT_TRUE(seen["addrs"].is_array());
  EXPECT_NE(std::find(seen["addrs"].begin(), seen["addrs"].end(), "192.168.77.1"), seen["addrs"].end())
      << seen["addrs"].dump();
  ASSERT_FALSE(left.contains("error")) << left.dump();
  EXPECT_EQ(left["removed"], instance + "._fernhold._udp.local.");
  EXPECT_FALSE(h->advertising());
  auto on = events("home").with_text("[MDNS] advertising _fernhold._udp on port ");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].text,
            "[MDNS] advertising _fernhold._udp on port " + std::to_string(h->port()) + " while pairing is open");
  EXPECT_EQ(events("home").with_text("[MDNS] advertising stopped").size(), 1u);
}

}  // namespace
}  // namespace kb::node
