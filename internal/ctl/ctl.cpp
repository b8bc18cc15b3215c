#include "internal/ctl/ctl.hpp"

#include <cmath>

#include "internal/ctl/drivers.hpp"
#include "internal/httpc/login.hpp"
#include "internal/util/async/timeout.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/text.hpp"

namespace kb::ctl {

constexpr std::size_t kAnswerCap = 4 * 1024 * 1024;

const Error& err_no_control() {
  static const Error e = Error::sentinel("no control for this device");
  return e;
}
const Error& err_need_password() {
  static const Error e = Error::sentinel("device needs a password");
  return e;
}

Task<bool> DeviceLock::lock() {
  auto [ec] = co_await slot_.async_send(boost::system::error_code{}, use_tuple);
  co_return !ec;
}

void DeviceLock::unlock() {
  slot_.try_receive([](boost::system::error_code) {});
}

namespace {

// Holds a device lock for a scope.
class Held {
 public:
  explicit Held(std::shared_ptr<DeviceLock> l) : l_(std::move(l)) {}
  ~Held() { l_->unlock(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  std::shared_ptr<DeviceLock> l_;
};

std::string masked(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "…");
  }
  return text;
}

httpc::Profile with_client_timeout(httpc::Profile p, const Options& opt) {
  if (opt.client_timeout) p.timeout = *opt.client_timeout;
  return p;
}

}  // namespace

Controller::Controller(Executor ex, Options opt)
    : ex_(ex),
      opt_(std::move(opt)),
      plain_(std::make_shared<httpc::Client>(with_client_timeout(httpc::plain_profile(opt_.trust_pem), opt_),
                                             opt_.dialer)),
      camera_(std::make_shared<httpc::Client>(with_client_timeout(httpc::camera_profile(), opt_), opt_.dialer)),
      mhi_http_(
          std::make_shared<httpc::Client>(with_client_timeout(httpc::old_device_profile(false), opt_), opt_.dialer)),
      mhi_https_(
          std::make_shared<httpc::Client>(with_client_timeout(httpc::old_device_profile(true), opt_), opt_.dialer)) {
  if (!opt_.now) opt_.now = [] { return Clock::now(); };
  if (!opt_.unix_now) {
    opt_.unix_now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!opt_.sleep) opt_.sleep = [](Clock::duration d) { return util::sleep_for(d); };
  if (!opt_.arp_mac) opt_.arp_mac = [](const std::string&) { return std::string(); };
  add_driver("camera", make_camera_driver(*this));
  add_driver("ha", make_ha_driver(*this));
  add_driver("hue", make_hue_driver(*this));
  add_driver("mhi", make_mhi_driver(*this));
  add_driver("shelly", make_shelly_driver(*this));
  add_driver("tasmota", make_tasmota_driver(*this));
}

Controller::~Controller() {
  for (auto& [kind, d] : drivers_) d->stop();
}

void Controller::add_driver(std::string kind, std::unique_ptr<Driver> d) { drivers_[std::move(kind)] = std::move(d); }

Driver* Controller::driver(std::string_view kind) const {
  auto it = drivers_.find(kind);
  return it == drivers_.end() ? nullptr : it->second.get();
}

std::shared_ptr<DeviceLock> Controller::lock_for(const std::string& key) {
  std::lock_guard lk(locks_mu_);
  auto& l = locks_[key];
  if (!l) l = std::make_shared<DeviceLock>(ex_);
  return l;
}

Task<Outcome> Controller::run(std::string kind, Device dev, Cmd cmd) {
  Driver* d = driver(kind);
  if (!d) co_return Outcome{State{}, err_no_control()};
  auto lock = lock_for(kind + "|" + dev.addr);
  const bool locked = co_await lock->lock();
  if (!locked) co_return Outcome{State{}, util::errorf("%s: context canceled", kind)};
  Held held(lock);
  Outcome out;
  if (cmd.empty()) {
    out = co_await d->get(*this, dev);
  } else {
    out = co_await d->set(*this, dev, cmd);
  }
  out.state.ts = unix_now();
  // A device's own texts ride in its errors (a decoder quoting the answer, a warning it
  // sent): they go on to states, answers and the event log only cut short.
  if (out.err) out.err = util::outside_error(std::move(*out.err));
  out.state.err = util::outside_text(out.state.err);
  co_return out;
}

Result<void> Controller::check_mac(const Device& d) const {
  if (d.recorded_mac.empty()) return {};
  const std::string now = util::ascii_lower(opt_.arp_mac(d.addr));
  if (now.empty() || now == util::ascii_lower(d.recorded_mac)) return {};
  return fail("device changed: another device answers at this address");
}

Task<Exchange> http_json(httpc::Client& client, std::string method, std::string url, std::optional<std::string> body,
                         httpc::Headers headers, util::Json* out, std::string mask) {
  httpc::Request rq;
  rq.method = std::move(method);
  rq.url = std::move(url);
  if (body) {
    rq.headers.emplace_back("Content-Type", "application/json");
    rq.body = std::move(body);
  }
  for (auto& h : headers) rq.headers.push_back(std::move(h));
  auto sending = client.send(std::move(rq), kAnswerCap);
  auto r = co_await std::move(sending);
  if (!r) co_return Exchange{0, Error(masked(r.error().message(), mask), r.error().code())};
  if (r->body_error) {
    co_return Exchange{r->status, Error(masked(r->body_error->message(), mask), r->body_error->code())};
  }
  if (r->status == 401 || r->status == 403) co_return Exchange{r->status, err_need_password()};
  if (out) {
    auto j = util::parse_json(r->body);
    if (!j) co_return Exchange{r->status, util::errorf("bad answer (HTTP %d): %w", r->status, j.error())};
    *out = std::move(*j);
  }
  co_return Exchange{r->status, std::nullopt};
}

std::string basic_auth(std::string_view user, std::string_view pass) { return httpc::basic_authorization(user, pass); }

double round_to(double v, int n) {
  const double p = std::pow(10.0, n);
  const double m = std::trunc(std::fabs(v) * p + 0.5) / p;
  return std::signbit(v) ? -m : m;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& kv) {
  auto esc = [](std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string o;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        o += static_cast<char>(c);
      } else if (c == ' ') {
        o += '+';
      } else {
        o += '%';
        o += kHex[c >> 4];
        o += kHex[c & 15];
      }
    }
    return o;
  };
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out += '&';
    out += esc(k) + "=" + esc(v);
  }
  return out;
}

}  // namespace kb::ctl
