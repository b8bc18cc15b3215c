// Finding a camera: the device service's port by a clock probe without login, then its
// information, services, video profiles and the stream and still addresses.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/ctl/camera/camera.hpp"
#include "internal/util/async/timeout.hpp"
#include "internal/util/text/format.hpp"

namespace kb::ctl::camera {

namespace {

constexpr auto kCamProbeTime = std::chrono::seconds(3);
constexpr std::int64_t kCamSkewKept = 5;
constexpr std::int64_t kCameraPorts[] = {80, 2020, 8080, 8000, 8899, 5000};
constexpr const char* kMedia1 = "http://www.onvif.org/ver10/media/wsdl";
constexpr const char* kMedia2 = "http://www.onvif.org/ver20/media/wsdl";

std::vector<std::int64_t> cam_probe_ports(const Device& d) {
  std::vector<std::int64_t> out;
  if (d.port > 0) out.push_back(d.port);
  for (auto p : kCameraPorts) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

std::string cam_device_service(const Device& d, std::int64_t port) {
  if (port == 80) return util::sprintf("http://%s/onvif/device_service", d.addr);
  return util::sprintf("http://%s:%d/onvif/device_service", d.addr, port);
}

std::string stream_call(bool media2, const std::string& token) {
  if (media2) {
    return "<tr2:GetStreamUri><tr2:Protocol>RTSP</tr2:Protocol><tr2:ProfileToken>" + token +
           "</tr2:ProfileToken></tr2:GetStreamUri>";
  }
  return "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP"
         "</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>" +
         token + "</trt:ProfileToken></trt:GetStreamUri>";
}

std::string still_call(bool media2, const std::string& token) {
  const char* p = media2 ? "tr2" : "trt";
  return util::sprintf("<%s:GetSnapshotUri><%s:ProfileToken>%s</%s:ProfileToken></%s:GetSnapshotUri>", p, p, token, p,
                       p);
}

Task<bool> cam_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::string setting(const Device& d, const char* key) {
  auto it = d.cfg.find(key);
  return it == d.cfg.end() ? std::string() : it->second;
}

std::string our_host(std::string_view addr, std::string_view host) {
  auto parsed = boost::urls::parse_uri(addr);
  if (!parsed || parsed->encoded_host().empty()) return std::string(addr);
  const std::string current = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                                                  : std::string(parsed->host());
  if (current == host) return std::string(addr);
  boost::urls::url u(*parsed);
  u.set_host_address(host);
  u.remove_userinfo();
  return std::string(u.buffer());
}

std::string strip_login(std::string_view addr) {
  auto parsed = boost::urls::parse_uri(addr);
  if (!parsed) return std::string(addr);
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  return std::string(u.buffer());
}

Task<Found> discover(Controller& c, const Device& d) {
  // A caller that gives up gets its error back rather than an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::string user = setting(d, "user");
  const std::string pass = setting(d, "pass");
  Soap soap(c, user, pass);
  CamInfo info;
  info.ws = !user.empty();
  info.sess = login_fingerprint(user, pass);

  bool taken = false;
  for (auto port : cam_probe_ports(d)) {
    const std::string addr = cam_device_service(d, port);
    auto probe = util::with_timeout(soap.call(addr, "<tds:GetSystemDateAndTime/>", false, 0, false), kCamProbeTime,
                                    Error("i/o timeout", std::make_error_code(std::errc::timed_out)));
    auto r = co_await std::move(probe);
    if (r || r.error().is(err_refused())) {
      taken = true;
      info.dev = addr;
      if (r) {
        if (auto t = parse_utc(*r)) {
          const std::int64_t skew = *t - c.unix_now();
          if (skew > kCamSkewKept || skew < -kCamSkewKept) info.skew = skew;
        }
      }
      break;
    }
    if (co_await cam_cancelled()) co_return Found{std::nullopt, Error("context canceled")};
  }
  if (!taken) co_return Found{std::nullopt, err_no_onvif()};
  if (user.empty()) co_return Found{info, err_refused()};

  auto about = co_await soap.call_either(info, info.dev, "<tds:GetDeviceInformation/>");
  if (!about && about.error().is(err_refused())) co_return Found{info, err_refused()};
  if (about) {
    info.maker = xtag(*about, "Manufacturer");
    info.model = xtag(*about, "Model");
  }

  std::string media, media2;
  auto listed = co_await soap.call_either(
      info, info.dev, "<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability></tds:GetServices>");
  if (listed) {
    for (const auto& [ns, xaddr] : services(*listed)) {
      if (ns == kMedia1) media = xaddr;
      if (ns == kMedia2) media2 = xaddr;
    }
  }
  if (media.empty()) {
    auto caps = co_await soap.call_either(
        info, info.dev, "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>");
    if (caps) media = xtag(xtag(*caps, "Media"), "XAddr");
  }
  media = media.empty() ? info.dev : our_host(xunesc(media), d.addr);

  bool refused = false;
  std::vector<std::string> tokens;
  auto profiles = co_await soap.call_either(info, media, "<trt:GetProfiles/>");
  if (profiles) {
    tokens = profile_tokens(*profiles);
  } else {
    refused = profiles.error().is(err_refused());
  }
  if (tokens.empty()) {
    const std::string at2 = media2.empty() ? media : our_host(xunesc(media2), d.addr);
    auto profiles2 =
        co_await soap.call_either(info, at2, "<tr2:GetProfiles><tr2:Type>VideoSource</tr2:Type></tr2:GetProfiles>");
    if (profiles2) {
      tokens = profile_tokens(*profiles2);
      if (!tokens.empty()) {
        info.media2 = true;
        media = at2;
      }
    } else {
      refused = profiles2.error().is(err_refused());
    }
  }
  if (tokens.empty()) {
    co_return Found{info, refused ? err_refused() : Error("camera lists no video profiles")};
  }

  info.media = media;
  info.profile = tokens.front();
  info.profiles = static_cast<std::int64_t>(tokens.size());
  const std::string token = xesc(info.profile);
  if (auto s = co_await soap.call_either(info, media, stream_call(info.media2, token))) {
    const std::string uri = xunesc(xtag(*s, "Uri"));
    if (uri.size() > 3 && uri.starts_with("rtsp")) info.rtsp = strip_login(our_host(uri, d.addr));
  }
  if (auto s = co_await soap.call_either(info, media, still_call(info.media2, token))) {
    const std::string uri = xunesc(xtag(*s, "Uri"));
    if (uri.starts_with("http")) info.snap = strip_login(our_host(uri, d.addr));
  }
  info.at = c.now();
  co_return Found{std::move(info), std::nullopt};
}

}  // namespace kb::ctl::camera
