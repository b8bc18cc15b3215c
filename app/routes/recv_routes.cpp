#include "app/routes/recv_routes.hpp"

#include "app/app.hpp"
#include "app/routes/state.hpp"
#include "internal/i18n/i18n.hpp"
#include "internal/util/files.hpp"

namespace kb::app {
namespace {

// Blocking desktop calls (the folder dialog) wait here, off the I/O threads. Never
// destroyed: a dialog still open at exit must not hold the process up.
asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

}  // namespace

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
    auto pick = [&a, initial = s.recv_dir, title]() -> Task<std::optional<std::string>> {
      co_return a.platform().pick_folder(initial, title);
    };
    auto picked = co_await asio::co_spawn(blocking_pool().get_executor(), pick(), asio::use_awaitable);
    if (picked) {
      (void)a.st().update([&](settings::Settings& cur) { cur.recv_dir = *picked; });
      a.logev("info", "ev.recvdir", {{"dir", *picked}}, "Received files folder: %s", *picked);
    }
    co_return state_reply(state(a));
  };
}

}  // namespace kb::app
