#include "app/routes/desktop/firewall_routes.hpp"

#include "app/app.hpp"
#include "app/errs.hpp"
#include "app/routes/body.hpp"
#include "app/routes/state.hpp"

namespace kb::app {
namespace {

Task<void> recheck(App& a) {
  auto work = [&a] { return a.fw().check(); };
  (void)co_await a.workers().run(work);
}

// The change itself, run on a worker: the helper may wait minutes for the user.
struct ApplyWork {
  App* a;
  std::string mode;
  firewall::ApplyOutcome operator()() const { return a->fw().apply(mode); }
};

void record_outcome(App& a, const std::string& mode, const firewall::ApplyOutcome& out, const std::string& status) {
  if (out.declined) {
    (void)a.st().update([](settings::Settings& s) { s.firewall_asked = true; });
    a.logev("info", "ev.fwdeclined", {}, "[FIREWALL] UAC prompt declined");
  } else if (out.error) {
    a.logev("error", "ev.fwfail", {}, "[FIREWALL] %v", *out.error);
  } else {
    (void)a.st().update([&mode](settings::Settings& s) {
      s.firewall_asked = true;
      s.firewall_mode = mode == "remove" ? "" : mode;
    });
    a.logev("info", "ev.fwdone", {{"mode", mode}}, "[FIREWALL] %s: status now %s", mode, status);
  }
}

Handler firewall_check_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    co_await recheck(a);
    co_return state_reply(state(a));
  };
}

Handler firewall_skip_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    (void)a.st().update([](settings::Settings& s) { s.firewall_asked = true; });
    co_return state_reply(state(a));
  };
}

Handler firewall_apply_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = req.body();
    auto body = co_await std::move(read);
    std::string mode;
    if (body) (void)read_texts(*body, {{"mode", &mode}});
    if (!firewall::valid_mode(mode)) co_return Reply(uerr("err.fw.mode", ""));
    if (!a.fw().begin_change()) co_return state_reply(state(a));
    const ApplyWork work{&a, mode};
    auto ran = co_await a.workers().run(work);
    const firewall::ApplyOutcome out = ran ? *ran : firewall::ApplyOutcome{false, ran.error()};
    a.fw().end_change(out);
    auto check = [&a] { return a.fw().check(); };
    auto now = co_await a.workers().run(check);
    record_outcome(a, mode, out, now ? now->status : "");
    co_return state_reply(state(a));
  };
}

}  // namespace

RouteRows firewall_routes(App& a) {
  return {
      {"/api/firewall/check", BodyUse::whole, firewall_check_route(a)},
      {"/api/firewall/skip", BodyUse::whole, firewall_skip_route(a)},
      {"/api/firewall/apply", BodyUse::whole, firewall_apply_route(a)},
  };
}

void start_firewall_check(App& a) {
  (void)a.workers().post([weak = a.weak_from_this()] {
    if (auto app = weak.lock()) (void)app->fw().check();
  });
}

}  // namespace kb::app
