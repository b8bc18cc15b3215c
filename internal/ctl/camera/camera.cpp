// The camera driver: reads through a discovery kept 10 minutes per address and login,
// and a still fetched on request.
#include "internal/ctl/camera/camera.hpp"

#include <map>
#include <mutex>

#include "internal/ctl/drivers.hpp"
#include "internal/httpc/login.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::ctl {

namespace {

using camera::CamInfo;

constexpr auto kCamCacheLife = std::chrono::seconds(600);
constexpr auto kStillTime = std::chrono::seconds(6);
constexpr std::size_t kStillCap = 6 * 1024 * 1024;

State camera_state(std::string model = {}) {
  State s;
  s.type = "camera";
  s.model = std::move(model);
  return s;
}

Outcome cam_needs_login(bool bad) {
  State s = camera_state("ONVIF");
  s.need = "auth";
  if (bad) s.err = "badauth";
  return Outcome{std::move(s), std::nullopt};
}

Outcome cam_not_onvif() {
  State s = camera_state();
  s.err = "not_onvif";
  return Outcome{std::move(s), std::nullopt};
}

State cam_state_of(const CamInfo& info) {
  std::string model = info.maker + " " + info.model;
  const auto b = model.find_first_not_of(" \t\r\n");
  const auto e = model.find_last_not_of(" \t\r\n");
  model = b == std::string::npos ? std::string() : model.substr(b, e - b + 1);
  State s = camera_state(model.empty() ? "ONVIF" : model);
  Cam cam;
  cam.has_snap = !info.snap.empty();
  cam.rtsp = info.rtsp;
  cam.maker = info.maker;
  cam.profile = info.profile;
  cam.profiles = info.profiles;
  s.cam = std::move(cam);
  return s;
}

bool is_jpeg_still(const std::string& b) {
  return b.size() > 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8;
}

class Camera final : public Driver {
 public:
  Task<Outcome> get(Controller& c, const Device& d) override {
    const std::string user = camera::setting(d, "user");
    if (!user.empty()) {
      if (auto ok = c.check_mac(d); !ok) co_return Outcome{camera_state(), ok.error()};
    }
    if (user.empty() || camera::setting(d, "pass").empty()) {
      auto found = co_await camera::discover(c, d);
      if (found.err && found.err->is(camera::err_no_onvif())) co_return cam_not_onvif();
      auto out = cam_needs_login(false);
      if (found.info && found.err && !found.err->is(camera::err_refused())) out.err = found.err;
      co_return out;
    }
    auto found = co_await info(c, d);
    if (!found.err) co_return Outcome{cam_state_of(*found.info), std::nullopt};
    if (found.err->is(camera::err_refused())) co_return cam_needs_login(true);
    if (found.err->is(camera::err_no_onvif())) co_return cam_not_onvif();
    co_return Outcome{camera_state(), found.err};
  }

  Task<Outcome> set(Controller& c, const Device& d, const Cmd& cmd) override {
    auto out = co_await get(c, d);
    if (out.err || !out.state.need.empty() || !out.state.cam || !cmd.snap) co_return out;
    auto entry = cached(d.addr);
    if (!entry || entry->snap.empty()) co_return out;
    auto fetching =
        util::with_timeout(httpc::send_with_login(*c.camera_client(), "GET", entry->snap, {}, {},
                                                  camera::setting(d, "user"), camera::setting(d, "pass"), kStillCap),
                           kStillTime, Error("i/o timeout", std::make_error_code(std::errc::timed_out)));
    auto r = co_await std::move(fetching);
    if (r && r->status == 401) {
      forget(d.addr);
      co_return cam_needs_login(true);
    }
    if (r && !r->body_error && r->status == 200 && is_jpeg_still(r->body)) {
      out.state.cam->snap = httpc::base64(r->body);
      co_return out;
    }
    out.state.err = "snap_failed";
    co_return out;
  }

 private:
  // A cached discovery, or a new one that replaces it (or removes it when it fails).
  Task<camera::Found> info(Controller& c, const Device& d) {
    const std::string fp = camera::login_fingerprint(camera::setting(d, "user"), camera::setting(d, "pass"));
    if (auto entry = cached(d.addr);
        entry && entry->sess == fp && !entry->media.empty() && c.now() - entry->at < kCamCacheLife) {
      co_return camera::Found{*entry, std::nullopt};
    }
    auto found = co_await camera::discover(c, d);
    std::lock_guard lk(mu_);
    if (found.err) {
      cache_.erase(d.addr);
    } else {
      cache_[d.addr] = std::make_shared<const CamInfo>(*found.info);
    }
    co_return found;
  }

  std::shared_ptr<const CamInfo> cached(const std::string& addr) {
    std::lock_guard lk(mu_);
    auto it = cache_.find(addr);
    return it == cache_.end() ? nullptr : it->second;
  }

  void forget(const std::string& addr) {
    std::lock_guard lk(mu_);
    cache_.erase(addr);
  }

  std::mutex mu_;  // guards cache_
  std::map<std::string, std::shared_ptr<const CamInfo>> cache_;
};

}  // namespace

std::unique_ptr<Driver> make_camera_driver(Controller&) { return std::make_unique<Camera>(); }

}  // namespace kb::ctl
