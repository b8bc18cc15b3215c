// The home's side of the tunnels: the open request, its checks in order, the dial to the
// device and the copying of bytes until both directions have ended.
#include <algorithm>
#include <atomic>
#include <charconv>

#include "internal/node/reach/wake.hpp"
#include "internal/node/reach/wan/clock.hpp"
#include "internal/node/shares/fields.hpp"
#include "internal/node/shares/paths.hpp"
#include "internal/node/shares/share_server.hpp"
#include "internal/node/tunnel/tunnel.hpp"
#include "internal/node/tunnel/tunnel_service.hpp"
#include "internal/node/wire/frame.hpp"
#include "internal/node/wire/refuse.hpp"
#include "internal/util/async/relay.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::node {

using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

constexpr auto kDeviceDialLimit = 8s;
constexpr auto kHalfCloseGrace = 30s;
constexpr std::size_t kTunnelChunk = 1024 * 1024;  // the most a chunk grows to

struct TunnelReq {
  std::string op, share;
  std::int64_t port = 0;
};

Result<TunnelReq> parse_tunnel_req(const util::Json& j) {
  TunnelReq r;
  if (!j.is_object()) return fail("request is not an object");
  if (auto ok = json_text(j, "op", r.op); !ok) return fail(ok.error());
  if (auto ok = json_text(j, "share", r.share); !ok) return fail(ok.error());
  if (auto ok = json_int(j, "port", r.port); !ok) return fail(ok.error());
  return r;
}

// A tunnel slot held until the handler ends.
struct TunnelSlot {
  PeerSlots& slots;
  std::string key;
  ~TunnelSlot() { slots.release(key); }
};

// Both ends of one tunnel and how far the copying has come; the copy tasks share it.
struct PipeState {
  PipeState(Executor ex, std::shared_ptr<p2p::MuxedStream> stream, std::unique_ptr<BufReader> reader,
            tcp::socket device)
      : s(std::move(stream)), r(std::move(reader)), dev(std::move(device)), first(ex, true), both(ex, true) {}
  std::shared_ptr<p2p::MuxedStream> s;
  std::unique_ptr<BufReader> r;  // reads the stream, bytes behind the open request included
  tcp::socket dev;
  Wake first, both;
  std::atomic<int> ended{0};

  void end_one() {
    if (++ended == 2) both.set();
    first.set();
  }
};

// Stream to device; at the stream's end the device's writing side is half-closed. (The
// functions are named before the await: g++ 12 mishandles lambdas passed as temporaries
// into a co_await expression.)
Task<void> copy_to_device(std::shared_ptr<PipeState> p) {
  util::RelayRead read = [p](std::span<std::uint8_t> buf) { return p->r->read_some(buf); };
  util::RelayWrite write = [p](std::span<const std::uint8_t> bytes) { return util::write_from(p->dev, bytes); };
  co_await util::relay(std::move(read), std::move(write), kTunnelChunk);
  boost::system::error_code ignored;
  p->dev.shutdown(tcp::socket::shutdown_send, ignored);
  p->end_one();
}

// Device to stream; at the device's end the stream's writing side is half-closed.
Task<void> copy_to_stream(std::shared_ptr<PipeState> p) {
  util::RelayRead read = [p](std::span<std::uint8_t> buf) { return util::read_into(p->dev, buf); };
  util::RelayWrite write = [p](std::span<const std::uint8_t> bytes) { return p->s->write(bytes); };
  co_await util::relay(std::move(read), std::move(write), kTunnelChunk);
  (void)co_await p->s->close_write();
  p->end_one();
}

// Copies both ways; after the first direction ends the other gets `grace` to end too.
// Then both ends close (a copy still running ends with them).
Task<void> pipe(std::shared_ptr<PipeState> p, WanClock& clock) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, copy_to_device(p), asio::detached);
  asio::co_spawn(ex, copy_to_stream(p), asio::detached);
  co_await p->first.wait();
  if (!p->both.is_set()) co_await (clock.sleep(kHalfCloseGrace) || p->both.wait());
  const bool done = p->both.is_set();
  boost::system::error_code ignored;
  p->dev.close(ignored);
  if (done) {
    co_await p->s->close();
  } else {
    p->s->reset();
    co_await p->both.wait();  // the copies end as their ends close
  }
}

}  // namespace

TunnelState::TunnelState(std::function<Clock::time_point()> clock) : lim(900, 60s, clock), seen(1, 600s, clock) {}

std::string device_slot_key(std::string_view peer, std::string_view share_id) {
  return std::string(peer).append("|").append(share_id);
}

std::string device_address(std::string_view addr, std::int64_t port) {
  const std::string p = std::to_string(port);
  if (addr.find(':') != std::string_view::npos) return std::string("[").append(addr).append("]:").append(p);
  return std::string(addr) + ":" + p;
}

TunnelState& TunnelService::tun() {
  std::call_once(tunnels_once_, [this] { tunnels_ = std::make_unique<TunnelState>(opt_.steady_now); });
  return *tunnels_;
}

std::pair<std::optional<Share>, std::string_view> TunnelService::authorize_device(const std::string& peer,
                                                                                  const std::string& share_id,
                                                                                  std::int64_t port) const {
  auto share = shares_.get(share_id);
  const auto perm = ctx_.perm(peer, share_id);
  if (!share || perm.empty() || !share->enabled) return {std::nullopt, kForbidden};
  if (!share->is_device() || share->addr.empty()) return {std::nullopt, kUnsupported};
  const bool listed = std::find(share->ports.begin(), share->ports.end(), port) != share->ports.end();
  if (!listed || port < 1 || port > 65535) return {std::nullopt, kForbidden};
  if (!device_ip_allowed(share->addr)) return {std::nullopt, kForbidden};
  return {std::move(share), ""};
}

Task<void> TunnelService::handle_tunnel(std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo info) {
  const std::string peer = info.conn.peer.to_base58();
  s->set_deadline(Clock::now() + opt_.header_timeout);
  auto r = std::make_unique<BufReader>(*s, BufReader::kDefaultSize);
  auto frame = co_await read_frame(*r);
  auto req = frame ? parse_tunnel_req(*frame) : Result<TunnelReq>(fail(frame.error()));
  if (!req || req->op != "open") co_return co_await reject_frame(std::move(s), kBadRequest, "expected open");
  TunnelState& t = tun();
  if (!t.lim.allow(peer)) co_return co_await reject_frame(std::move(s), "rate_limited", "");
  auto [share, code] = authorize_device(peer, req->share, req->port);
  if (!code.empty()) {
    if (deny_log_.allow(peer + req->share)) emit(ev::TunnelRefused{peer, req->share, req->port, std::string(code)});
    co_return co_await reject_frame(std::move(s), code, "");
  }
  const std::string device_key = device_slot_key(peer, share->id);
  if (!t.device_slots.acquire(device_key)) co_return co_await reject_frame(std::move(s), kBusy, "too many connections");
  if (!t.slots.acquire(peer)) {
    // Given back before the answer: a refused tunnel holds nothing once the peer hears of it.
    t.device_slots.release(device_key);
    co_return co_await reject_frame(std::move(s), kBusy, "too many connections");
  }
  TunnelSlot device_slot{t.device_slots, device_key};
  TunnelSlot slot{t.slots, peer};

  auto dial = util::with_timeout(opt_.device_dialer(device_address(share->addr, req->port)), kDeviceDialLimit,
                                 Error("i/o timeout", std::make_error_code(std::errc::timed_out)));
  auto dev = co_await std::move(dial);
  if (!dev) co_return co_await reject_frame(std::move(s), kIoError, "device did not answer");
  const util::Json ok{{"ok", true}};
  if (!co_await write_frame(*s, ok)) {
    s->reset();
    boost::system::error_code ignored;
    dev->close(ignored);
    co_return;
  }
  s->set_deadline(Clock::time_point::max());
  if (t.seen.allow(peer + share->id)) emit(ev::TunnelUsed{peer, share->id, share->name, req->port});
  // The copies get a strand of their own: on the connection's strand every device read
  // and write would wait behind the session's decrypting and framing, and those behind it.
  const auto copies = asio::make_strand(ex_);
  auto state = std::make_shared<PipeState>(copies, s, std::move(r), std::move(*dev));
  co_await asio::co_spawn(copies, pipe(std::move(state), *opt_.tunnel_clock), asio::use_awaitable);
}

namespace {

// A TCP connect to "addr:port" or "[addr]:port", the address an IP literal.
Task<Result<tcp::socket>> plain_dial(std::string address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return fail("missing port in address");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) co_return fail(Error(ec.message(), ec));
  int port = 0;
  const std::string_view digits = std::string_view(address).substr(colon + 1);
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (parsed.ec != std::errc() || port < 1 || port > 65535) co_return fail("invalid port");
  tcp::socket sock(co_await asio::this_coro::executor);
  const tcp::endpoint to(ip, static_cast<std::uint16_t>(port));
  auto connected = co_await sock.async_connect(to, use_tuple);
  const boost::system::error_code cec = std::get<0>(connected);
  if (cec) co_return fail(Error(cec.message(), cec));
  co_return std::move(sock);
}

}  // namespace

DeviceDialer plain_device_dialer() { return plain_dial; }

}  // namespace kb::node
