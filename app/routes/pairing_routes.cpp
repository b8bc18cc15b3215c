#include "app/routes/pairing_routes.hpp"

#include "app/app.hpp"
#include "app/errs.hpp"
#include "app/routes/body.hpp"
#include "app/routes/state.hpp"

namespace kb::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kPairLimit = 45s;

}  // namespace

Handler pairing_start_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    auto started = a.node().start_pairing();
    if (!started) co_return Reply(uerr("err.sharingoff", started.error().message()));
    co_return state_reply(state(a));
  };
}

Handler pairing_stop_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    a.node().end_pairing();
    co_return state_reply(state(a));
  };
}

// A pairing link handed over by a second start (or pasted): it becomes the pending link.
Handler pair_incoming_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = req.body();
    auto body = co_await std::move(read);
    if (!body) co_return Reply(body.error());
    std::string link;
    auto decoded = read_texts(*body, {{"link", &link}});
    if (!decoded) co_return Reply(decoded.error());
    auto set = a.set_pending(link);
    if (!set) {
      a.logev("error", "ev.pairfail", {}, "Pairing link rejected: %v", set.error().message());
      co_return Reply(set.error());
    }
    co_return state_reply(state(a));
  };
}

Handler pair_dismiss_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    a.clear_pending();
    co_return state_reply(state(a));
  };
}

Handler pair_confirm_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = req.body();
    auto body = co_await std::move(read);
    if (!body) co_return Reply(body.error());
    std::string link, name;
    auto decoded = read_texts(*body, {{"link", &link}, {"name", &name}});
    if (!decoded) co_return Reply(decoded.error());
    // The limit goes to the node, so that a connection it cuts short still answers with
    // the node's own error.
    auto op = a.pair(std::move(link), std::move(name), Clock::now() + kPairLimit);
    auto paired = co_await std::move(op);
    if (!paired) co_return Reply(paired.error());
    if (paired->save_error) co_return Reply(*paired->save_error);
    a.clear_pending();
    auto st = state(a);
    st.keys["justPaired"] = settings::to_json(paired->host);
    co_return state_reply(st);
  };
}

}  // namespace kb::app
