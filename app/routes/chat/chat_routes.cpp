#include "app/routes/chat/chat_routes.hpp"

#include "app/app.hpp"
#include "app/errs.hpp"
#include "app/routes/state.hpp"
#include "internal/settings/detail/fields.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::app {
namespace {

using util::Json;
using namespace std::chrono_literals;

constexpr auto kReplyLimit = 45s;

// The text members of a request body whose decoding failures are ignored: a body that
// does not decode leaves every member empty. Keys match exactly or else without regard
// to letter case.
using Members = std::vector<std::pair<std::string_view, std::string*>>;

Task<void> read_ignoring_errors(Request& req, Members out) {
  auto read = req.body();
  auto body = co_await std::move(read);
  if (!body) co_return;
  auto j = Json::parse(*body, nullptr, false);
  if (!j.is_object()) co_return;
  std::vector<std::string> got(out.size());
  std::vector<settings::detail::Field> fields;
  std::size_t i = 0;
  for (const auto& [name, dst] : out) {
    std::string* slot = &got[i++];
    fields.push_back({name, [name, slot](const Json& v) -> Result<void> {
                        auto t = settings::detail::as_text(v, name);
                        if (!t) return std::unexpected(t.error());
                        *slot = std::move(*t);
                        return {};
                      }});
  }
  if (!settings::detail::read_fields(j, fields, "request")) co_return;
  i = 0;
  for (const auto& [name, dst] : out) *dst = std::move(got[i++]);
}

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

Handler messages_read_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    std::string peer;
    auto read = read_ignoring_errors(req, Members{{"peer", &peer}});
    co_await std::move(read);
    if (auto marked = a.chat().mark_read(peer); !marked) co_return Reply(marked.error());
    co_return state_reply(state(a));
  };
}

Handler messages_reply_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    std::string peer, text;
    auto read = read_ignoring_errors(req, Members{{"peer", &peer}, {"text", &text}});
    co_await std::move(read);
    const std::string trimmed(trim_space(text));
    if (trimmed.empty()) co_return Reply(uerr("err.emptymsg", "empty"));

    auto send =
        util::with_timeout(a.node().send_message_to_peer(peer, trimmed), kReplyLimit, Error("no reply within 45s"));
    auto reply = co_await std::move(send);

    ChatMsg m;
    m.peer = peer;
    m.name = a.peer_name(peer);
    m.dir = "out";
    m.text = trimmed;
    m.read = true;
    if (!reply) {
      m.state = "failed";
      m.error = reply.error().message();
      (void)a.chat().add(std::move(m));  // the failed send is the answer either way
      co_return Reply(uerr("err.replyfail", reply.error()));
    }
    m.state = "sent";
    if (auto stored = a.chat().add(std::move(m)); !stored) co_return Reply(stored.error());
    Json answer = Json::object();
    answer["reply"] = *reply;
    answer["state"] = to_json(state(a));
    co_return Reply(std::move(answer));
  };
}

}  // namespace

RouteRows chat_routes(App& a) {
  return {
      {"/api/messages/read", BodyUse::whole, messages_read_route(a)},
      {"/api/messages/reply", BodyUse::whole, messages_reply_route(a)},
  };
}

}  // namespace kb::app
