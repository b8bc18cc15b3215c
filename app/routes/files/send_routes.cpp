#include "app/routes/files/send_routes.hpp"

#include <unistd.h>

#include "app/app.hpp"
#include "app/errs.hpp"
#include "app/routes/body.hpp"
#include "app/routes/files/spool.hpp"
#include "app/server/multipart.hpp"
#include "internal/node/transfer/file_source.hpp"
#include "internal/node/transfer/filename.hpp"
#include "internal/util/async/timeout.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::app {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxIdPart = 200;
constexpr auto kSendLimit = 2h;

Task<Reply> send_file(App& a, Request& req) {
  if (req.method != "POST") co_return Reply(uerr("err.nofile", "POST required"));
  auto boundary = form_boundary(req.header("Content-Type"));
  if (!boundary) co_return Reply(boundary.error());
  // Everything before the file's content stays under the API's body cap.
  MultipartReader form(std::move(*boundary), [&req](std::span<char> out) { return req.body_some(out); });
  const auto tmp = a.data_dir() / "tmp";
  (void)util::make_dir_all(tmp, 0700);

  std::string id;
  for (;;) {
    auto next = form.next_part();
    auto part = co_await std::move(next);
    if (!part) co_return Reply(part.error());
    if (!*part) co_return Reply(uerr("err.nofile", "no file"));
    if ((*part)->name == "id") {
      auto read = read_form_field(form, kMaxIdPart);
      auto got = co_await std::move(read);
      if (!got) co_return Reply(got.error());
      id = std::move(*got);
      continue;
    }
    if ((*part)->name != "file") continue;

    const std::string name = node::sanitize_file_name((*part)->filename);
    auto home = a.target(id);
    if (!home) co_return Reply(home.error());
    // The spool file's name is gone from the folder at once, so the file never outlives
    // its descriptor, whatever ends the request.
    auto spooled = create_spool(tmp, "upload-");
    if (!spooled) co_return Reply(spooled.error());
    ::unlink(spooled->path.c_str());
    node::FdSource source(spooled->fd);  // closes the spool file when the request ends
    req.lift_body_cap();
    auto copy = spool_part(form, spooled->fd);
    auto size = co_await std::move(copy);
    if (!size) co_return Reply(size.error());

    auto send = util::with_timeout(a.node().send_file(home->id, home->addrs, *size, name, source), kSendLimit,
                                   Error("file send timed out"));
    auto saved = co_await std::move(send);
    if (!saved) co_return Reply(saved.error());
    co_return Reply(util::Json{{"name", name}, {"savedAs", *saved}, {"size", *size}});
  }
}

Handler send_message_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = req.body();
    auto body = co_await std::move(read);
    if (!body) co_return Reply(body.error());
    std::string id, text;
    auto decoded = read_texts(*body, {{"id", &id}, {"text", &text}});
    if (!decoded) co_return Reply(decoded.error());
    auto home = a.target(id);
    if (!home) co_return Reply(home.error());
    auto send = a.node().send_message(home->id, home->addrs, std::move(text));
    auto reply = co_await std::move(send);
    if (!reply) co_return Reply(reply.error());
    co_return Reply(util::Json{{"reply", *reply}});
  };
}

Handler send_file_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> { return send_file(a, req); };
}

}  // namespace

RouteRows send_routes(App& a) {
  return {
      {"/api/send/message", BodyUse::whole, send_message_route(a)},
      {"/api/send/file", BodyUse::streamed, send_file_route(a)},
  };
}

}  // namespace kb::app
