#include "app/routes/pairing/pairing_routes.hpp"

#include <sstream>

#include "app/app.hpp"
#include "app/errs.hpp"
#include "app/pairing/invite_mail.hpp"
#include "app/routes/body.hpp"
#include "app/routes/pairing/qr.hpp"
#include "app/routes/state.hpp"

namespace kb::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kPairLimit = 45s;
constexpr std::size_t kMailBodyMax = 2048;

// The invitation's {"to", "lang"}, read from the first 2048 bytes of the body: the
// object must end within them; what follows it is not read.
Result<std::pair<std::string, std::string>> read_mail_body(std::string_view body) {
  std::istringstream in(std::string(body.substr(0, kMailBodyMax)));
  util::Json j;
  try {
    in >> j;
  } catch (const util::Json::exception& e) {
    return fail(uerr("err.mailInvalid", e.what()));
  }
  if (!j.is_object()) return fail(uerr("err.mailInvalid", "request body is not an object"));
  std::pair<std::string, std::string> out;
  for (auto [key, into] : {std::pair{"to", &out.first}, std::pair{"lang", &out.second}}) {
    const util::Json& v = body_member(j, key);
    if (v.is_null()) continue;
    if (!v.is_string()) return fail(uerr("err.mailInvalid", std::string("member \"") + key + "\" is not a text"));
    *into = v.get<std::string>();
  }
  return out;
}

Handler pairing_start_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    auto started = a.node().start_pairing();
    if (!started) co_return Reply(uerr("err.sharingoff", started.error().message()));
    co_return state_reply(state(a));
  };
}

Handler pairing_email_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = req.body();
    auto body = co_await std::move(read);
    if (!body) co_return Reply(body.error());
    auto fields = read_mail_body(*body);
    if (!fields) co_return Reply(fields.error());
    // The service's exchange is not cut short when the browser goes away: it runs on a
    // strand of its own, out of reach of this request's cancellation.
    auto ex = co_await asio::this_coro::executor;
    auto sent = co_await asio::co_spawn(asio::make_strand(ex),
                                        send_invite_mail(a, std::move(fields->first), std::move(fields->second)),
                                        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if (!sent) co_return Reply(sent.error());
    util::Json answer = std::move(*sent);
    answer["state"] = to_json(state(a));
    co_return Reply(std::move(answer));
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

}  // namespace

RouteRows pairing_routes(App& a) {
  return {
      {"/api/pairing/start", BodyUse::whole, pairing_start_route(a)},
      {"/api/pairing/stop", BodyUse::whole, pairing_stop_route(a)},
      {"/api/pairing/email", BodyUse::whole, pairing_email_route(a)},
      {"/api/pairing/qr.png", BodyUse::whole, pairing_qr_route(a)},
  };
}

RouteRows pair_link_routes(App& a) {
  return {
      {"/api/pair/incoming", BodyUse::whole, pair_incoming_route(a)},
      {"/api/pair/dismiss", BodyUse::whole, pair_dismiss_route(a)},
      {"/api/pair/confirm", BodyUse::whole, pair_confirm_route(a)},
  };
}

}  // namespace kb::app
