// Philips Hue bridges (local API version 1): linking by the bridge's button, lights as
// channels, one light switched, dimmed or coloured per command.
#include "internal/ctl/hue/hue.hpp"

#include <cmath>
#include <list>

#include "internal/ctl/drivers.hpp"
#include "internal/util/async/timeout.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/text.hpp"

namespace kb::ctl {

using util::Json;

namespace hue {

std::optional<std::uint32_t> parse_hex(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.starts_with('#')) text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                        : (std::tolower(c) - 'a' + 10));
  }
  return v;
}

std::pair<double, double> rgb_to_xy(std::uint32_t rgb) {
  auto lin = [](std::uint32_t c) {
    const double v = c / 255.0;
    return v > 0.04045 ? std::pow((v + 0.055) / 1.055, 2.4) : v / 12.92;
  };
  const double r = lin((rgb >> 16) & 0xFF), g = lin((rgb >> 8) & 0xFF), b = lin(rgb & 0xFF);
  const double X = 0.664511 * r + 0.154324 * g + 0.162028 * b;
  const double Y = 0.283881 * r + 0.668433 * g + 0.047685 * b;
  const double Z = 0.000088 * r + 0.072310 * g + 0.986039 * b;
  const double sum = X + Y + Z;
  if (sum == 0) return {0.3227, 0.329};
  return {round_to(X / sum, 4), round_to(Y / sum, 4)};
}

std::uint32_t xy_to_rgb(double x, double y) {
  if (y == 0) return 0xFFFFFF;
  const double X = x / y, Z = (1 - x - y) / y;
  double c[3] = {1.656492 * X - 0.354851 - 0.255038 * Z, -0.707196 * X + 1.655397 + 0.036152 * Z,
                 0.051713 * X - 0.121364 + 1.011530 * Z};
  const double top = std::max({c[0], c[1], c[2]});
  if (top > 1) {
    for (double& v : c) v /= top;
  }
  std::uint32_t out = 0;
  for (double v : c) {
    v = std::clamp(v, 0.0, 1.0);
    v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    out = out * 256 + static_cast<std::uint32_t>(std::round(v * 255));
  }
  return out;
}

std::int64_t bri_to_bridge(std::int64_t percent) {
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::round(static_cast<double>(percent) * 2.54)), 1, 254);
}

std::int64_t bri_from_bridge(double bridge) {
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::round(bridge / 2.54)));
}

}  // namespace hue

namespace {

constexpr auto kLinkWindow = std::chrono::seconds(30);
constexpr auto kLinkTry = std::chrono::seconds(5);
constexpr auto kLinkPause = std::chrono::milliseconds(1500);
constexpr auto kChangeSpacing = std::chrono::milliseconds(120);

bool decimal_id(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string base_of(const Device& d) {
  if (d.port == 0 || d.port == 80) return "http://" + d.addr;
  return util::sprintf("http://%s:%d", d.addr, d.port);
}

std::string user_of(const Device& d) {
  auto it = d.cfg.find("user");
  return it == d.cfg.end() ? std::string() : it->second;
}

struct LinkJob {
  Clock::time_point until;
  std::string err;  // the bridge's refusal, empty while none
};

// What the driver keeps for the process, shared with its link tasks.
struct HueShared {
  std::mutex mu;  // guards the maps, the jobs' fields and the task list
  std::map<std::string, std::shared_ptr<LinkJob>> jobs;
  std::map<std::string, Clock::time_point> last_change;
  std::list<std::shared_ptr<struct LinkHandle>> tasks;
  bool stopped = false;
};

// A running link task: its strand, and the signal that ends it (emitted on the strand).
struct LinkHandle {
  explicit LinkHandle(Executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;
};

// What a link task needs, copied so that it depends on nothing the request owns.
struct LinkTools {
  std::shared_ptr<httpc::Client> client;
  std::function<Clock::time_point()> now;
  std::function<Task<void>(Clock::duration)> sleep;
};

struct LinkTry {
  bool linked = false;
  std::string text;  // the user name, or the bridge's refusal
};

// One request for a user name; the caller saves it.
Task<Result<LinkTry>> try_link(httpc::Client& client, const Device& d) {
  Json answer;
  auto ex = co_await http_json(client, "POST", base_of(d) + "/api", std::string(R"({"devicetype":"kitebarrow#home"})"),
                               {}, &answer);
  if (ex.err) co_return fail(*ex.err);
  if (!answer.is_array()) {
    if (answer.is_null()) co_return LinkTry{};
    co_return fail(util::errorf("bad answer (HTTP %d): not a list", ex.status));
  }
  for (const auto& item : answer) {
    const Json& e = member(item, "error");
    if (e.is_object()) {
      const Json& type = member(e, "type");
      if (type.is_number() && type.get<double>() == 101) co_return LinkTry{};
      const Json& desc = member(e, "description");
      co_return LinkTry{false, desc.is_string() ? desc.get<std::string>() : std::string()};
    }
    const Json& name = member(member(item, "success"), "username");
    if (name.is_string()) co_return LinkTry{true, name.get<std::string>()};
  }
  co_return LinkTry{};
}

// Asks the bridge until the window closes, the bridge gives a name, or it refuses.
Task<void> link_task(std::shared_ptr<HueShared> sh, std::shared_ptr<LinkJob> job, LinkTools tools, Device d,
                     std::string base) {
  for (;;) {
    {
      std::lock_guard lk(sh->mu);
      if (sh->stopped || !(tools.now() < job->until)) co_return;
    }
    auto attempt = util::with_timeout(try_link(*tools.client, d), kLinkTry, Error("i/o timeout"));
    auto r = co_await std::move(attempt);
    if (r && r->linked) {
      // Saved under the lock, so that no save starts once the driver has stopped.
      std::lock_guard lk(sh->mu);
      if (sh->stopped) co_return;
      if (d.save_cfg) d.save_cfg(Config{{"user", r->text}});
      if (auto it = sh->jobs.find(base); it != sh->jobs.end() && it->second == job) sh->jobs.erase(it);
      co_return;
    }
    if (r && !r->text.empty()) {
      std::lock_guard lk(sh->mu);
      job->err = r->text;
      co_return;
    }
    co_await tools.sleep(kLinkPause);
  }
}

class Hue final : public Driver {
 public:
  explicit Hue(Controller& c) : ex_(c.executor()) {}

  Task<Outcome> get(Controller& c, const Device& d) override {
    const std::string user = user_of(d);
    if (user.empty()) co_return unlinked(c, base_of(d));
    if (auto ok = c.check_mac(d); !ok) co_return light_failure(ok.error());
    Json answer;
    auto ex = co_await http_json(*c.plain_client(), "GET", base_of(d) + "/api/" + user + "/lights", std::nullopt, {},
                                 &answer, user);
    if (ex.err) co_return light_failure(*ex.err);
    State s;
    s.type = "light";
    s.model = "Philips Hue";
    if (answer.is_array() && !answer.empty()) {
      s.need = "link";
      s.err = "unauthorized";
      co_return Outcome{std::move(s), std::nullopt};
    }
    std::vector<std::pair<std::int64_t, std::string>> ids;
    if (answer.is_object()) {
      for (const auto& [k, v] : answer.items()) ids.emplace_back(decimal_id(k) && k.size() < 18 ? std::stoll(k) : 0, k);
    }
    std::stable_sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [n, id] : ids) {
      if (auto ch = channel_of(id, answer[id])) s.channels.push_back(std::move(*ch));
    }
    co_return Outcome{std::move(s), std::nullopt};
  }

  Task<Outcome> set(Controller& c, const Device& d, const Cmd& cmd) override {
    if (cmd.link) co_return link(c, d);
    const std::string user = user_of(d);
    if (user.empty()) {
      State s;
      s.type = "light";
      s.need = "link";
      co_return Outcome{std::move(s), std::nullopt};
    }
    if (cmd.ch.empty()) co_return co_await get(c, d);
    if (!decimal_id(cmd.ch)) co_return Outcome{State{}, Error("bad channel")};
    if (auto ok = c.check_mac(d); !ok) co_return light_failure(ok.error());
    Json body = Json::object();  // keys in sorted order, as the bridge's clients write them
    std::optional<bool> on = cmd.on;
    if (cmd.bri) {
      body["bri"] = hue::bri_to_bridge(*cmd.bri);
      on = true;
    }
    std::optional<std::pair<double, double>> xy;
    if (auto rgb = hue::parse_hex(cmd.color)) {
      xy = hue::rgb_to_xy(*rgb);
      on = true;
    }
    if (on) body["on"] = *on;
    if (xy) body["xy"] = Json::array({xy->first, xy->second});
    co_await space_changes(c, base_of(d));
    Json answer;
    auto ex = co_await http_json(*c.plain_client(), "PUT",
                                 util::sprintf("%s/api/%s/lights/%s/state", base_of(d), user, cmd.ch),
                                 util::dump_compact(body), {}, &answer, user);
    if (ex.err) co_return light_failure(*ex.err);
    auto out = co_await get(c, d);
    if (answer.is_array()) {
      for (const auto& item : answer) {
        const Json& desc = member(member(item, "error"), "description");
        if (member(item, "error").is_object()) {
          out.state.err = desc.is_string() ? desc.get<std::string>() : std::string();
          out.err.reset();
          break;
        }
      }
    }
    co_return out;
  }

  void stop() override {
    std::list<std::shared_ptr<LinkHandle>> tasks;
    {
      std::lock_guard lk(sh_->mu);
      sh_->stopped = true;
      tasks = sh_->tasks;
    }
    for (auto& t : tasks) {
      asio::post(t->strand, [t] { t->signal.emit(asio::cancellation_type::terminal); });
    }
  }

 private:
  static Outcome light_failure(Error e) {
    State s;
    s.type = "light";
    return Outcome{std::move(s), std::move(e)};
  }

  // Seconds left in the bridge's link window (whole seconds plus one) and its text.
  std::pair<std::int64_t, std::string> link_left(Controller& c, const std::string& base) {
    std::lock_guard lk(sh_->mu);
    auto it = sh_->jobs.find(base);
    if (it == sh_->jobs.end()) return {0, {}};
    const LinkJob& j = *it->second;
    if (!j.err.empty()) return {0, j.err};
    const auto now = c.now();
    if (!(now < j.until)) return {0, "link_timeout"};
    return {std::chrono::duration_cast<std::chrono::seconds>(j.until - now).count() + 1, {}};
  }

  Outcome unlinked(Controller& c, const std::string& base) {
    State s;
    s.type = "light";
    s.model = "Philips Hue";
    s.need = "link";
    std::tie(s.linking, s.err) = link_left(c, base);
    return Outcome{std::move(s), std::nullopt};
  }

  Outcome link(Controller& c, const Device& d) {
    const std::string base = base_of(d);
    if (link_left(c, base).first == 0) {
      auto job = std::make_shared<LinkJob>();
      job->until = c.now() + kLinkWindow;
      auto handle = std::make_shared<LinkHandle>(ex_);
      {
        std::lock_guard lk(sh_->mu);
        sh_->jobs[base] = job;
        sh_->tasks.push_back(handle);
      }
      LinkTools tools{c.plain_client(), c.options().now, c.options().sleep};
      auto sh = sh_;
      asio::co_spawn(handle->strand, link_task(sh_, job, std::move(tools), d, base),
                     asio::bind_cancellation_slot(handle->signal.slot(), [sh, handle](std::exception_ptr) {
                       std::lock_guard lk(sh->mu);
                       sh->tasks.remove(handle);
                     }));
    }
    return unlinked(c, base);
  }

  // At least 120 ms between two changes sent to one bridge.
  Task<void> space_changes(Controller& c, const std::string& base) {
    Clock::duration wait{};
    {
      std::lock_guard lk(sh_->mu);
      auto it = sh_->last_change.find(base);
      if (it != sh_->last_change.end() && c.now() - it->second < kChangeSpacing) {
        wait = kChangeSpacing - (c.now() - it->second);
      }
    }
    if (wait > Clock::duration::zero()) co_await c.sleep(wait);
    std::lock_guard lk(sh_->mu);
    sh_->last_change[base] = c.now();
  }

  static std::optional<Channel> channel_of(const std::string& id, const Json& light) {
    if (!light.is_object()) return std::nullopt;
    const Json& st = member(light, "state");
    if (!st.is_null() && !st.is_object()) return std::nullopt;
    Channel ch;
    ch.id = id;
    const Json& name = member(light, "name");
    const Json& type = member(light, "type");
    if ((!name.is_null() && !name.is_string()) || (!type.is_null() && !type.is_string())) return std::nullopt;
    ch.name = name.is_string() ? name.get<std::string>() : std::string();
    ch.kind = "light";
    const Json& on = member(st, "on");
    if (!on.is_null() && !on.is_boolean()) return std::nullopt;
    ch.on = on.is_boolean() && on.get<bool>();
    const Json& bri = member(st, "bri");
    if (bri.is_number()) ch.bri = hue::bri_from_bridge(bri.get<double>());
    const std::string t = type.is_string() ? util::ascii_lower(type.get<std::string>()) : std::string();
    const Json& xy = member(st, "xy");
    const bool two = xy.is_array() && xy.size() == 2 && xy[0].is_number() && xy[1].is_number();
    ch.has_color = t.find("color light") != std::string::npos || (two && t.find("temperature") == std::string::npos);
    const Json& mode = member(st, "colormode");
    if (two && !(mode.is_string() && mode.get<std::string>() == "ct")) {
      ch.color = util::sprintf("#%06x", hue::xy_to_rgb(xy[0].get<double>(), xy[1].get<double>()));
    }
    const Json& reach = member(st, "reachable");
    if (reach.is_boolean() && !reach.get<bool>()) {
      ch.ro = true;
      ch.on = false;
    }
    return ch;
  }

  Executor ex_;
  std::shared_ptr<HueShared> sh_ = std::make_shared<HueShared>();
};

}  // namespace

std::unique_ptr<Driver> make_hue_driver(Controller& c) { return std::make_unique<Hue>(c); }

}  // namespace kb::ctl
