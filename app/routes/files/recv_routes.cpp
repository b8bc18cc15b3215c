#include "app/routes/files/recv_routes.hpp"

#include "app/app.hpp"
#include "app/routes/state.hpp"
#include "internal/i18n/i18n.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::app {

namespace {

Handler recv_open_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    const std::string dir = a.st().get().recv_dir;
    (void)util::make_dir_all(dir, 0700);
    auto opened = a.platform().shell_open(dir);
    if (!opened) co_return Reply(opened.error());
    co_return Reply(util::Json{{"ok", "1"}});
  };
}

Handler recv_browse_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    const auto s = a.st().get();
    const std::string title = i18n::T(s.lang, "recv.pickTitle");
    // The dialog blocks until it closes: it waits on the worker pool.
    auto pick = [platform = &a.platform(), initial = s.recv_dir, title] {
      return platform->pick_folder(initial, title);
    };
    const auto answer = co_await a.workers().run(std::move(pick));
    const std::optional<std::string> picked = answer ? *answer : std::nullopt;
    if (picked) {
      auto saved = a.st().update([&](settings::Settings& cur) { cur.recv_dir = *picked; });
      if (!saved) co_return Reply(saved.error());
      a.logev("info", "ev.recvdir", {{"dir", *picked}}, "Received files folder: %s", *picked);
    }
    co_return state_reply(state(a));
  };
}

}  // namespace

RouteRows recv_routes(App& a) {
  return {
      {"/api/recv/open", BodyUse::whole, recv_open_route(a)},
      {"/api/recv/browse", BodyUse::whole, recv_browse_route(a)},
  };
}

}  // namespace kb::app
