#include "app/routes/devices/dev_routes.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/errs.hpp"
#include "app/routes/body.hpp"
#include "app/routes/state.hpp"
#include "internal/httpc/httpc.hpp"
#include "internal/node/errors.hpp"
#include "internal/node/tunnel/tunnel.hpp"
#include "internal/util/text/text.hpp"

namespace kb::app {
namespace {

constexpr auto kProbeLimit = std::chrono::seconds(45);
constexpr auto kSnapLimit = std::chrono::seconds(20);
constexpr int kRtspPort = 554;

// The byte stream to a home's device through that home (the application's device
// tunnel; without one no home's device is reached).
Task<Result<devproxy::ConnPtr>> through_home(DeviceTunnel tunnel, util::Cancel* c, node::PeerAddrs home, int port,
                                             std::string share) {
  if (!tunnel) co_return fail(uerr("err.s.unsupported", "device tunnels are not available in this version"));
  co_return co_await tunnel(c, std::move(home), port, std::move(share));
}

// The members of a device request body; a body that does not decode changes nothing.
struct DevBody {
  explicit DevBody(const util::Json& b) : body(b) {}
  const util::Json& body;
  std::optional<std::string> bad;

  std::string text(std::string_view name) {
    const auto& v = body_member(body, name);
    if (v.is_null()) return {};
    if (!v.is_string()) {
      note(name, "a text");
      return {};
    }
    return v.get<std::string>();
  }
  int integer(std::string_view name) {
    const auto& v = body_member(body, name);
    if (v.is_null()) return 0;
    if (!v.is_number_integer() || v.get<std::int64_t>() < INT32_MIN || v.get<std::int64_t>() > INT32_MAX) {
      note(name, "a whole number");
      return 0;
    }
    return static_cast<int>(v.get<std::int64_t>());
  }
  bool boolean(std::string_view name) {
    const auto& v = body_member(body, name);
    if (v.is_null()) return false;
    if (!v.is_boolean()) {
      note(name, "true or false");
      return false;
    }
    return v.get<bool>();
  }
  std::vector<int> integers(std::string_view name) {
    const auto& v = body_member(body, name);
    std::vector<int> out;
    if (v.is_null()) return out;
    if (!v.is_array()) {
      note(name, "a list of whole numbers");
      return out;
    }
    for (const auto& e : v) {
      if (!e.is_number_integer() || e.get<std::int64_t>() < INT32_MIN || e.get<std::int64_t>() > INT32_MAX) {
        note(name, "a list of whole numbers");
        return {};
      }
      out.push_back(static_cast<int>(e.get<std::int64_t>()));
    }
    return out;
  }
  void note(std::string_view name, std::string_view what) {
    if (!bad) bad = fmt::format("\"{}\" must be {}", name, what);
  }
};

// The device as the open route reaches it: its shared settings, how its ports are
// dialled, and the names of its proxies.
struct Reach {
  bool remote = false;
  std::vector<int> ports;
  int web = 0;
  bool tls = false;
  std::string snap, rtsp;
  std::string label_host;  // "device" behind a tunnel, else the address
  std::string key_base;    // "<home>|<share>" or "own|<share>"
  std::function<devproxy::DialFunc(int port)> dial;
};

Result<Reach> reach_home_device(App& a, const std::string& home, const std::string& id) {
  auto share = a.homes().remote_share(home, id);
  if (!share) return fail(uerr("err.s.forbidden", "device not shared with this computer"));
  auto peer = a.target(home);
  if (!peer) return fail(peer.error());
  Reach r;
  r.remote = true;
  for (auto p : share->ports) r.ports.push_back(static_cast<int>(p));
  r.web = static_cast<int>(share->web);
  r.tls = share->tls;
  r.snap = share->snap;
  r.rtsp = share->rtsp;
  r.label_host = "device";
  r.key_base = home + "|" + id;
  r.dial = [tunnel = a.device_access().tunnel, peer = *peer, id](int port) -> devproxy::DialFunc {
    return [tunnel, peer, id, port](util::Cancel* c) { return through_home(tunnel, c, peer, port, id); };
  };
  return r;
}

Result<Reach> reach_own_device(App& a, const std::string& id) {
  std::optional<node::Share> share;
  for (auto& s : a.node().list_shares()) {
    if (s.id == id && s.is_device()) share = std::move(s);
  }
  if (!share) return fail(uerr("err.s.forbidden", "unknown device"));
  Reach r;
  r.ports = share->ports;
  r.web = share->web;
  r.tls = share->tls;
  r.snap = share->snap;
  r.rtsp = share->rtsp;
  r.label_host = share->addr;
  r.key_base = "own|" + id;
  r.dial = [own = a.device_access().own_dial, addr = share->addr](int port) {
    return own(addr, static_cast<std::uint16_t>(port));
  };
  return r;
}

// The code of a failed probe.
std::string probe_code(const Error& e, bool remote) {
  if (e.is(node::ErrOldTunnelHost)) return "err.dev.oldhost";
  if (!remote) return "err.dev.unreached";
  if (auto s = node::as_share_error(e); s && s->code == "io_error") return "err.dev.unreached";
  return share_err_code(e);
}

}  // namespace

Task<std::string> snap_kind(std::string url) {
  httpc::Profile p;
  p.timeout = kSnapLimit;
  p.redirects = httpc::Redirects::none;
  p.verify = false;
  httpc::Client client(p);
  httpc::Request req;
  req.url = std::move(url);
  // Only the answer's head decides: an endless stream is never read.
  auto got = co_await client.send(std::move(req), 0);
  if (!got) co_return "jpeg";
  if (got->status == 401) co_return "auth";
  if (util::ascii_lower(got->header("Content-Type")).find("multipart") != std::string::npos) co_return "mjpeg";
  co_return "jpeg";
}

namespace {

Handler dev_open_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto reading = read_object_body(req);
    auto body = co_await std::move(reading);
    if (!body) co_return Reply(body.error());
    DevBody b(*body);
    const std::string h = b.text("h"), s = b.text("s"), mode = b.text("mode"), path = b.text("path");
    const int asked_port = b.integer("port");
    const bool open = b.boolean("open");
    if (b.bad) co_return Reply(uerr("err.generic", *b.bad));

    auto reach = h.empty() ? reach_own_device(a, s) : reach_home_device(a, h, s);
    if (!reach) co_return Reply(reach.error());
    const int port = asked_port != 0 ? asked_port : mode == "rtsp" ? kRtspPort : reach->web;
    if (port == 0 || std::find(reach->ports.begin(), reach->ports.end(), port) == reach->ports.end()) {
      co_return Reply(uerr("err.dev.noport", "port not shared"));
    }
    // A forwarder admits anyone on this computer: it serves the stream port only,
    // never the web page or another port, which stay behind the keyed proxy.
    if (mode == "rtsp" && (port != kRtspPort || port == reach->web)) {
      co_return Reply(uerr("err.dev.noport", "not the stream port"));
    }

    const devproxy::DialFunc probe_dial = reach->dial(port);
    auto probing = devproxy::dial_within(probe_dial, kProbeLimit);
    auto probe = co_await std::move(probing);
    if (!probe) co_return Reply(uerr(probe_code(probe.error(), reach->remote), probe.error()));
    (*probe)->close();

    const std::string label =
        reach->remote ? fmt::format("device:{}", port) : node::device_address(reach->label_host, port);
    const bool tls = port == reach->web && reach->tls;
    auto entry = a.devp().get(fmt::format("{}|{}", reach->key_base, port), label, tls, mode == "rtsp", reach->remote,
                              reach->dial(port));
    if (!entry) co_return Reply(uerr("err.dev.local", entry.error()));

    util::Json answer = util::Json::object();
    if (mode == "rtsp") {
      answer["url"] = fmt::format("rtsp://127.0.0.1:{}{}", entry->tcp->port(), path.empty() ? reach->rtsp : path);
      answer["port"] = entry->tcp->port();
    } else if (mode == "snap") {
      const std::string picture = path.empty() ? reach->snap : path;
      if (picture.empty()) co_return Reply(uerr("err.dev.nosnap", "no picture address"));
      answer["url"] = entry->http->direct_url(picture);
      auto asking = snap_kind(answer["url"].get<std::string>());
      answer["kind"] = co_await std::move(asking);
      answer["page"] = entry->http->open_url("/");
    } else {
      answer["url"] = entry->http->open_url(path);
      if (open) (void)a.platform().shell_open(answer["url"].get<std::string>());
    }
    a.logev("info", "", {}, "[DEV] open %s %s port %d (%s)", mode, s, port, reach->remote ? "remote" : "own");
    co_return Reply(std::move(answer));
  };
}

Handler shares_device_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto reading = read_object_body(req);
    auto body = co_await std::move(reading);
    if (!body) co_return Reply(body.error());
    DevBody b(*body);
    const std::string id = b.text("id");
    node::DeviceSpec spec;
    spec.name = b.text("name");
    spec.addr = b.text("ip");
    spec.subtype = b.text("subtype");
    spec.snap = b.text("snap");
    spec.rtsp = b.text("rtsp");
    spec.ctl = b.text("ctl");
    spec.ports = b.integers("ports");
    spec.web = b.integer("web");
    spec.tls = b.boolean("tls");
    if (b.bad) co_return Reply(uerr("err.generic", *b.bad));

    if (!id.empty()) {
      if (auto updated = a.node().update_device(id, std::move(spec)); !updated) {
        co_return Reply(uerr("err.dev.ports", updated.error()));
      }
      a.devp().close("own|" + id);
      co_return state_reply(state(a));
    }
    auto added = a.node().add_device(spec);
    if (!added) {
      const std::string& why = added.error().message();
      const bool ports = why == "bad port" || why == "no ports" || why == "unsupported control";
      co_return Reply(uerr(ports ? "err.dev.ports" : "err.deviceip", added.error()));
    }
    a.home_net().learn(&*added);
    State st = state(a);
    st.keys["added"] = added->id;
    co_return state_reply(st);
  };
}

}  // namespace

RouteRows dev_routes(App& a) {
  return {
      {"/api/dev/open", BodyUse::whole, dev_open_route(a)},
      {"/api/shares/device", BodyUse::whole, shares_device_route(a)},
  };
}

}  // namespace kb::app
