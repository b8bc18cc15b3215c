// Device control and tunnels between two nodes on loopback: every refusal of "ctl" and
// of the tunnel, the raw command and state, the slot limit, a device's banner right
// behind the answer, megabytes echoed back in order, and half-closes both ways with the
// grace on an injected clock.
#include <gtest/gtest.h>

#include <future>

#include "internal/node/errors.hpp"
#include "internal/node/node.hpp"
#include "internal/node/protocols.hpp"
#include "internal/node/testing/manual_clock.hpp"
#include "internal/node/testing/script_stream.hpp"
#include "internal/node/tunnel/tunnel.hpp"
#include "internal/node/wire/text.hpp"
#include "tests/node/testing/node_probe.hpp"
#include "tests/node/testing/two_nodes.hpp"

namespace kb::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::probe;

// A fake home device on 127.0.0.1: each accepted connection goes to `serve`. The
// acceptor lives on a strand of its own and closes with the fake.
class FakeDevice {
 public:
  using Serve = std::function<Task<void>(std::shared_ptr<tcp::socket>)>;
  FakeDevice(asio::io_context& io, Serve serve)
      : acceptor_(std::make_shared<tcp::acceptor>(asio::make_strand(io),
                                                  tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    asio::co_spawn(acceptor_->get_executor(), accept_loop(acceptor_, std::move(serve)), asio::detached);
  }
  ~FakeDevice() {
    asio::post(acceptor_->get_executor(), [a = acceptor_] {
      boost::system::error_code ignored;
      a->close(ignored);
    });
  }
  int port() const { return acceptor_->local_endpoint().port(); }

 private:
  static Task<void> accept_loop(std::shared_ptr<tcp::acceptor> a, Serve serve) {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(asio::make_strand(a->get_executor()));
      auto [ec] = co_await a->async_accept(*sock, use_tuple);
      if (ec) co_return;
      asio::co_spawn(sock->get_executor(), serve(sock), asio::detached);
    }
  }
  std::shared_ptr<tcp::acceptor> acceptor_;
};

// Reads a socket to its end.
Task<std::string> drain_socket(std::shared_ptr<tcp::socket> s) {
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), use_tuple);
    if (ec || n == 0) break;
    out.append(buf.data(), n);
  }
  co_return out;
}

Task<void> write_text(tcp::socket& s, std::string text) {
  (void)co_await asio::async_write(s, asio::buffer(text), use_tuple);
}

std::string refusal_text(const Error& e) {
  const auto se = as_share_error(e);
  return se ? se->text() : "not a refusal: " + e.message();
}

class DeviceLink : public testing::TwoNodes {
 protected:
  void SetUp() override {
    TwoNodes::SetUp();
    visitor = make("visitor");
    clock = std::make_shared<testing::ManualClock>(ioc_.get_executor());
    Options o;
    o.steady_now = [this] { return Clock::time_point{} + std::chrono::seconds(clock_s.load()); };
    o.tunnel_clock = clock;
    o.device_dialer = [this](std::string address) -> Task<Result<tcp::socket>> {
      {
        std::lock_guard lk(mu);
        dialled.push_back(address);
      }
      if (address.ends_with(":81")) co_return fail("connection refused");
      tcp::socket sock(co_await asio::this_coro::executor);
      auto [ec] =
          co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), device_port.load()), use_tuple);
      if (ec) co_return fail(Error(ec.message(), ec));
      co_return std::move(sock);
    };
    home = make("home", std::move(o), {visitor->peer_id()});
    DeviceSpec spec;
    spec.name = "Plug";
    spec.subtype = "web";
    spec.addr = "192.168.1.30";
    spec.ports = {80, 81, 554};
    spec.web = 80;
    spec.ctl = "shelly";
    auto d = home->add_device(spec);
    ASSERT_TRUE(d) << d.error().message();
    device = d->id;
    spec.ctl.clear();
    spec.name = "Cam";
    auto bare = home->add_device(spec);
    ASSERT_TRUE(bare);
    no_driver = bare->id;
    folder = home->add_share("docs", dir.native())->id;
    spec.name = "Off";
    spec.ctl = "shelly";
    disabled = home->add_device(spec)->id;
    ASSERT_TRUE(probe(*home).shares().update(disabled, false, [](Share& x) -> Result<void> {
      x.enabled = false;
      return {};
    }));
    ungranted = home->add_device(spec)->id;
    for (const auto& id : {device, no_driver, folder, disabled}) grant(id, "r");
    ASSERT_TRUE(home->start_host());
  }

  void grant(const std::string& id, const std::string& perm) {
    ASSERT_TRUE(home->set_grant(visitor->peer_id().to_base58(), id, perm));
  }
  // Changes a stored share directly, past the store's own checks.
  void edit(const std::string& id, std::function<void(Share&)> f) {
    ASSERT_TRUE(probe(*home).shares().update(id, false, [&](Share& x) -> Result<void> {
      f(x);
      return {};
    }));
  }

  // Runs `t` on a strand of the fixture's threads.
  template <class T>
  T run(Task<T> t) {
    return asio::co_spawn(asio::make_strand(ioc_), std::move(t), asio::use_future).get();
  }

  Result<std::string> control(const std::string& share, std::string cmd) {
    return run(visitor->control(home->peer_id(), loopback(*home), share, std::move(cmd)));
  }
  Result<std::shared_ptr<TunnelConn>> open(const std::string& share, std::int64_t port) {
    return run(visitor->open_tunnel(home->peer_id(), loopback(*home), share, port));
  }

  std::vector<std::string> dialled_now() {
    std::lock_guard lk(mu);
    return dialled;
  }

  std::shared_ptr<Node> visitor, home;
  std::shared_ptr<testing::ManualClock> clock;
  std::string device, no_driver, folder, disabled, ungranted;
  std::atomic<int> device_port{0};
  std::atomic<int> clock_s{1000};
  std::mutex mu;
  std::vector<std::string> dialled;  // guarded by mu
};

// A control function that answers what it was given.
struct EchoControl {
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  Task<Result<std::string>> operator()(const Share& s, std::string cmd) const {
    {
      std::lock_guard lk(*mu);
      seen->push_back(s.id + " " + cmd);
    }
    if (cmd == R"({"fail":1})") co_return fail("cannot decode command");
    if (cmd == R"({"big":1})") co_return "\"" + std::string(70000, 'x') + "\"";
    co_return R"({"type":"switch", "on" : true,"cmd":)" + (cmd.empty() ? std::string("null") : cmd) + "}";
  }
};

TEST_F(DeviceLink, ControlRefusals) {
  // Before the application installs its function every request is unsupported.
  EXPECT_EQ(refusal_text(control(device, "").error()), "unsupported: no control");
  EchoControl fn;
  home->set_control(fn);
  grant(device, "rw");
  const std::string at_limit = R"({"x":")" + std::string(4096 - 8, 'a') + "\"}";
  ASSERT_EQ(at_limit.size(), 4096u);
  const std::string over = R"({"x":")" + std::string(4096 - 7, 'a') + "\"}";
  const struct {
    const char* name;
    std::string share, cmd, want;
  } rows[] = {
      {"unknown share", "d_unknown", "", "forbidden"},
      {"no grant", ungranted, "", "forbidden"},
      {"disabled", disabled, "", "forbidden"},
      {"folder share", folder, "", "forbidden"},
      {"no driver", no_driver, "", "unsupported: no control"},
      {"command too long", device, over, "bad_request: command too long"},
      {"function fails", device, R"({"fail":1})", "io_error: cannot decode command"},
      {"state too large for a frame", device, R"({"big":1})", "too_large: answer too large"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = control(row.share, row.cmd);
    ASSERT_FALSE(got);
    EXPECT_EQ(refusal_text(got.error()), row.want);
  }
  // The too-large state ran once: the refusal is no stale connection to retry.
  EXPECT_EQ(std::count(fn.seen->begin(), fn.seen->end(), device + R"( {"big":1})"), 1);
  EXPECT_TRUE(control(device, at_limit));
  // Refusals of one peer and share are logged once per 10 s.
  const std::string peer = visitor->peer_id().to_base58();
  auto refused = events("home").with_text("[CTL] " + short_id(peer) + " control of");
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_EQ(refused[0].text, "[CTL] " + short_id(peer) + " control of d_unknown refused: not granted");
  EXPECT_EQ(refused[0].kind, "warn");
  ASSERT_FALSE(control("d_unknown", ""));
  EXPECT_EQ(events("home").with_text("[CTL] " + short_id(peer) + " control of").size(), 4u);
  clock_s += 11;
  ASSERT_FALSE(control("d_unknown", ""));
  EXPECT_EQ(events("home").with_text("[CTL] " + short_id(peer) + " control of").size(), 5u);
}

TEST_F(DeviceLink, ControlCarriesRawTextAndLogsChanges) {
  EchoControl fn;
  home->set_control(fn);
  grant(device, "rw");
  const std::string peer = visitor->peer_id().to_base58();
  // Reads: nothing in the frame, "{}" and "null"; none is a change.
  for (const std::string read : {"", "{}", "null"}) {
    auto st = control(device, read);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(*st, R"({"type":"switch", "on" : true,"cmd":)" + (read.empty() ? std::string("null") : read) + "}");
  }
  EXPECT_TRUE(events("home").with_text("[CTL] " + short_id(peer) + " changed").empty());
  // A change goes through byte for byte, escapes and white space as written.
  const std::string cmd = "{ \"on\" : false, \"n\": 1.50, \"t\": \"\\u00e9\\n\" }";
  auto st = control(device, cmd);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*st, R"({"type":"switch", "on" : true,"cmd":)" + cmd + "}");
  EXPECT_EQ(fn.seen->back(), device + " " + cmd);
  const auto changed = events("home").with_text("[CTL] " + short_id(peer) + " changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].text, "[CTL] " + short_id(peer) + " changed " + device + ": " + cmd);
  EXPECT_EQ(changed[0].kind, "info");
}

// A read grant reads the device and commands nothing; "rw" does both. Each refused
// command is logged as a share refusal.
TEST_F(DeviceLink, AReadGrantOnlyReads) {
  EchoControl fn;
  home->set_control(fn);
  const std::string peer = visitor->peer_id().to_base58();
  const std::string on = R"({"on":true})";
  const struct {
    std::string perm, cmd;
    bool runs;
  } rows[] = {
      {"r", "", true},  {"r", "{}", true},  {"r", "null", true},  {"r", on, false},
      {"rw", "", true}, {"rw", "{}", true}, {"rw", "null", true}, {"rw", on, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.perm + " " + row.cmd);
    grant(device, row.perm);
    const std::size_t before = fn.seen->size();
    auto got = control(device, row.cmd);
    if (row.runs) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(fn.seen->size(), before + 1);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(refusal_text(got.error()), "forbidden");
      EXPECT_EQ(fn.seen->size(), before) << "a refused command never reaches the device";
    }
  }
  const auto refused = events("home").with_text("[SHARE] " + short_id(peer));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].text, "[SHARE] " + short_id(peer) + " ctl on " + device + " refused: forbidden");
  EXPECT_EQ(refused[0].kind, "warn");
  EXPECT_EQ(events("home").with_text("[CTL] " + short_id(peer) + " changed").size(), 1u) << "only the rw command ran";
}

TEST_F(DeviceLink, TunnelRefusals) {
  edit(no_driver, [](Share& s) { s.ports = {0, 80, 65536}; });
  const std::string public_dev = home->add_device_share("pub", "web", "192.168.1.31")->id;
  const std::string loop_dev = home->add_device_share("loop", "web", "192.168.1.32")->id;
  const std::string bare = home->add_device_share("bare", "web", "192.168.1.33")->id;
  for (const auto& id : {public_dev, loop_dev, bare}) grant(id, "r");
  edit(public_dev, [](Share& s) { s.addr = "8.8.8.8"; });
  edit(loop_dev, [](Share& s) { s.addr = "127.0.0.1"; });
  edit(bare, [](Share& s) { s.addr.clear(); });
  const struct {
    const char* name;
    std::string share;
    std::int64_t port;
    std::string want;
  } rows[] = {
      {"unknown share", "d_unknown", 80, "forbidden"},
      {"no grant", ungranted, 80, "forbidden"},
      {"disabled", disabled, 80, "forbidden"},
      {"folder share", folder, 80, "unsupported"},
      {"no address", bare, 80, "unsupported"},
      {"port not listed", device, 8080, "forbidden"},
      {"port 0 even when listed", no_driver, 0, "forbidden"},
      {"port 65536 even when listed", no_driver, 65536, "forbidden"},
      {"public address", public_dev, 80, "forbidden"},
      {"loopback address", loop_dev, 80, "forbidden"},
      {"device does not answer", device, 81, "io_error: device did not answer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = open(row.share, row.port);
    ASSERT_FALSE(got);
    EXPECT_EQ(refusal_text(got.error()), row.want);
  }
  // Only the device that passed every check was dialled.
  EXPECT_EQ(dialled_now(), std::vector<std::string>{"192.168.1.30:81"});
  const std::string peer = visitor->peer_id().to_base58();
  const auto refused = events("home").with_text("[TUNNEL] " + short_id(peer) + " open");
  ASSERT_EQ(refused.size(), 9u);  // the two ports of one share are logged once
  EXPECT_EQ(refused[0].text, "[TUNNEL] " + short_id(peer) + " open d_unknown:80 refused: forbidden");

  // A request that is no open.
  auto bad = run([&]() -> Task<Result<util::Json>> {
    auto s = co_await visitor->open(home->peer_id(), loopback(*home), std::string(proto::Tunnel));
    if (!s) co_return fail(s.error());
    const util::Json req{{"op", "close"}, {"share", device}, {"port", 80}};
    (void)co_await write_frame(**s, req);
    BufReader r(**s);
    auto answer = co_await read_frame(r);
    co_await (*s)->close();
    co_return answer;
  }());
  ASSERT_TRUE(bad);
  EXPECT_EQ(util::dump_compact(*bad), R"({"ok":false,"err":"bad_request","msg":"expected open"})");
}

TEST_F(DeviceLink, IPv6DeviceDialsInBrackets) {
  edit(device, [](Share& s) { s.addr = "fd00::7"; });
  FakeDevice dev(ioc_, [](std::shared_ptr<tcp::socket> s) -> Task<void> { co_await write_text(*s, "hi"); });
  device_port = dev.port();
  auto t = open(device, 554);
  ASSERT_TRUE(t) << t.error().message();
  run((*t)->close());
  EXPECT_EQ(dialled_now(), std::vector<std::string>{"[fd00::7]:554"});
}

TEST_F(DeviceLink, BannerBehindTheAnswerIsKept) {
  // The device greets at once; its bytes may come in the same read as the answer frame.
  FakeDevice dev(ioc_, [](std::shared_ptr<tcp::socket> s) -> Task<void> {
    co_await write_text(*s, "220 device ready\r\n");
    auto rest = co_await drain_socket(s);
    co_await write_text(*s, "got " + rest);
  });
  device_port = dev.port();
  auto t = open(device, 80);
  ASSERT_TRUE(t) << t.error().message();
  auto got = run([](std::shared_ptr<TunnelConn> c) -> Task<std::string> {
    std::string banner;
    std::array<std::uint8_t, 64> buf{};
    while (banner.find('\n') == std::string::npos) {
      auto n = co_await c->read_some(buf);
      if (!n) break;
      banner.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    const std::string ping = "ping";
    (void)co_await c->write(p2p::BytesView(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()));
    (void)co_await c->close_write();
    // The remote's half-close reaches the device, which still answers.
    banner += co_await testing::read_to_end(*c);
    co_await c->close();
    co_return banner;
  }(*t));
  EXPECT_EQ(got, "220 device ready\r\ngot ping");
  const std::string peer = visitor->peer_id().to_base58();
  const auto used = events("home").with_key("ev.devopen");
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].text, "[TUNNEL] " + short_id(peer) + " uses " + device + " (Plug port 80)");
  EXPECT_EQ(used[0].vars, (Vars{{"name", "Plug"}}));
  // A second connection to the same share within 10 minutes logs nothing.
  auto again = open(device, 80);
  ASSERT_TRUE(again);
  run((*again)->close());
  EXPECT_EQ(events("home").with_key("ev.devopen").size(), 1u);
}

TEST_F(DeviceLink, BulkBytesComeBackInOrderWithTheHalfCloseAfterTheLast) {
  // Megabytes each way, so the copies run on full chunks; the device echoes what it
  // reads and half-closes only after the remote's half-close reached it.
  FakeDevice dev(ioc_, [](std::shared_ptr<tcp::socket> s) -> Task<void> {
    std::vector<char> buf(100000);
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), use_tuple);
      if (n > 0) (void)co_await asio::async_write(*s, asio::buffer(buf.data(), n), use_tuple);
      if (ec) break;
    }
    boost::system::error_code ignored;
    s->shutdown(tcp::socket::shutdown_send, ignored);
  });
  device_port = dev.port();
  auto t = open(device, 80);
  ASSERT_TRUE(t) << t.error().message();
  std::string sent(3 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i % 251);
  auto got = run([](std::shared_ptr<TunnelConn> c, const std::string& out) -> Task<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto pour = [](std::shared_ptr<TunnelConn> c, const std::string& out) -> Task<void> {
      for (std::size_t at = 0; at < out.size(); at += 70000) {
        const std::size_t n = std::min<std::size_t>(70000, out.size() - at);
        if (!co_await c->write(p2p::BytesView(reinterpret_cast<const std::uint8_t*>(out.data() + at), n))) co_return;
      }
      (void)co_await c->close_write();
    };
    std::string back = co_await (pour(c, out) && testing::read_to_end(*c));
    co_await c->close();
    co_return back;
  }(*t, sent));
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST_F(DeviceLink, DeviceHalfCloseThenGraceEndsTheTunnel) {
  std::promise<void> got_more, closed;
  FakeDevice dev(ioc_, [&](std::shared_ptr<tcp::socket> s) -> Task<void> {
    co_await write_text(*s, "bye");
    boost::system::error_code ignored;
    s->shutdown(tcp::socket::shutdown_send, ignored);
    // After its own half-close the device still gets the remote's bytes.
    std::string seen;
    std::array<char, 64> buf{};
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), use_tuple);
      if (ec || n == 0) break;
      seen.append(buf.data(), n);
      if (seen == "still here") got_more.set_value();
    }
    closed.set_value();
  });
  device_port = dev.port();
  auto t = open(device, 80);
  ASSERT_TRUE(t) << t.error().message();
  auto conn = *t;
  EXPECT_EQ(run(testing::read_to_end(*conn)), "bye");
  const std::string more = "still here";
  EXPECT_TRUE(run(conn->write(p2p::BytesView(reinterpret_cast<const std::uint8_t*>(more.data()), more.size()))));
  got_more.get_future().get();
  // The home waits on its clock; only when 30 s have passed there does it close both ends.
  auto ended = closed.get_future();
  clock->wait_for_waits(1);
  clock->jump(29s);
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(probe(*home).tun().slots.used(visitor->peer_id().to_base58()), 1u);
  clock->jump(1s);
  ended.get();
  EXPECT_TRUE(wait_until([&] { return probe(*home).tun().slots.used(visitor->peer_id().to_base58()) == 0; }));
  run(conn->close());
}

// 64 real tunnels of one peer (half to each of two devices) fit beside its other streams:
// the 65th is refused "busy" by the home, not held back or reset by the stream limits of
// the connection.
TEST_F(DeviceLink, SixtyFifthTunnelIsBusy) {
  FakeDevice dev(ioc_, [](std::shared_ptr<tcp::socket> s) -> Task<void> { (void)co_await drain_socket(s); });
  device_port = dev.port();
  EchoControl fn;
  home->set_control(fn);
  const std::string peer = visitor->peer_id().to_base58();
  std::vector<std::shared_ptr<TunnelConn>> open_ones;
  for (int i = 0; i < 64; ++i) {
    auto t = open(i < 32 ? device : no_driver, 80);
    ASSERT_TRUE(t) << i << ": " << t.error().message();
    open_ones.push_back(*t);
  }
  EXPECT_EQ(probe(*home).tun().slots.used(peer), 64u);
  // A third device with all its own slots free is refused too: the peer's are used up.
  DeviceSpec spec;
  spec.name = "Third";
  spec.subtype = "web";
  spec.web = 80;
  spec.addr = "192.168.1.31";
  spec.ports = {80};
  auto third = home->add_device(spec);
  ASSERT_TRUE(third) << third.error().message();
  grant(third->id, "r");
  for (const auto& share : {device, no_driver, third->id}) {
    auto over = open(share, 80);
    ASSERT_FALSE(over);
    EXPECT_EQ(refusal_text(over.error()), "busy: too many connections") << share;
    EXPECT_EQ(probe(*home).tun().device_slots.used(device_slot_key(peer, share)), share == third->id ? 0u : 32u)
        << "the refusal took no slot";
  }
  EXPECT_EQ(probe(*home).tun().slots.used(peer), 64u);
  // The peer's other requests still get through while its tunnels are full.
  EXPECT_TRUE(control(device, ""));
  // Every tunnel still carries bytes (none was dropped with a reconnect).
  static const std::uint8_t kByte[] = {'x'};
  for (auto& c : open_ones) ASSERT_TRUE(run(c->write(p2p::BytesView(kByte))));
  // A tunnel that ends gives its slot back.
  run(open_ones.back()->close());
  open_ones.pop_back();
  ASSERT_TRUE(wait_until([&] { return probe(*home).tun().slots.used(peer) == 63; }));
  auto next = open(no_driver, 80);
  ASSERT_TRUE(next) << next.error().message();
  open_ones.push_back(*next);
  for (auto& c : open_ones) run(c->close());
  EXPECT_TRUE(wait_until([&] { return probe(*home).tun().slots.used(peer) == 0; }));
}

// A device that keeps every tunnel it is given (it never answers) holds at most its share
// of the peer's slots; a tunnel to another device of the home still gets through and
// carries bytes.
TEST_F(DeviceLink, OneDeviceHoldsAtMostItsShareOfTheSlots) {
  FakeDevice dev(ioc_, [](std::shared_ptr<tcp::socket> s) -> Task<void> {
    std::array<char, 64> buf{};
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), use_tuple);
      if (ec) co_return;
      (void)co_await asio::async_write(*s, asio::buffer(buf.data(), n), use_tuple);
    }
  });
  device_port = dev.port();
  const std::string peer = visitor->peer_id().to_base58();
  std::vector<std::shared_ptr<TunnelConn>> held;
  Result<std::shared_ptr<TunnelConn>> t;
  while ((t = open(device, 80)) && held.size() <= TunnelState::kSlots) held.push_back(*t);
  ASSERT_FALSE(t) << "one device took every slot";
  EXPECT_EQ(refusal_text(t.error()), "busy: too many connections");
  EXPECT_EQ(held.size(), TunnelState::kDeviceSlots);
  EXPECT_EQ(probe(*home).tun().device_slots.used(device_slot_key(peer, device)), TunnelState::kDeviceSlots);
  auto other = open(no_driver, 80);
  ASSERT_TRUE(other) << other.error().message();
  static const std::uint8_t kHello[] = {'h', 'i'};
  ASSERT_TRUE(run((*other)->write(p2p::BytesView(kHello))));
  std::array<std::uint8_t, 2> back{};
  std::size_t got = 0;
  while (got < back.size()) {
    auto n = run((*other)->read_some(std::span(back).subspan(got)));
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  EXPECT_EQ(std::string(back.begin(), back.end()), "hi");
  // A tunnel of the full device that ends lets that device open one again.
  run(held.back()->close());
  held.pop_back();
  ASSERT_TRUE(
      wait_until([&] { return probe(*home).tun().device_slots.used(device_slot_key(peer, device)) == held.size(); }));
  auto again = open(device, 80);
  ASSERT_TRUE(again) << again.error().message();
  held.push_back(*again);
  held.push_back(*other);
  for (auto& c : held) run(c->close());
  EXPECT_TRUE(wait_until([&] { return probe(*home).tun().slots.used(peer) == 0; }));
  EXPECT_EQ(probe(*home).tun().device_slots.used(device_slot_key(peer, device)), 0u);
}

TEST_F(DeviceLink, NineHundredFirstOpenIsRateLimited) {
  const std::string peer = visitor->peer_id().to_base58();
  // The window counts opens before any other check, refused ones included.
  ASSERT_FALSE(open(device, 8080));
  for (int i = 1; i < 900; ++i) ASSERT_TRUE(probe(*home).tun().lim.allow(peer)) << i;
  auto over = open(device, 80);
  ASSERT_FALSE(over);
  EXPECT_EQ(refusal_text(over.error()), "rate_limited");
  EXPECT_TRUE(dialled_now().empty());
  clock_s += 61;
  EXPECT_EQ(refusal_text(open(device, 8080).error()), "forbidden");
}

TEST_F(DeviceLink, HomeWithoutTunnelsIsOld) {
  auto other = make("old", {}, {visitor->peer_id()});
  ASSERT_TRUE(other->start_host());
  // A host whose handler is gone answers as a home that predates the protocol.
  probe(*other).current_host()->remove_stream_handler(std::string(proto::Tunnel));
  auto t = run(visitor->open_tunnel(other->peer_id(), loopback(*other), device, 80));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(ErrOldTunnelHost)) << t.error().message();
  EXPECT_EQ(t.error().message(), "host does not support device access (old version)");
}

}  // namespace
}  // namespace kb::node
