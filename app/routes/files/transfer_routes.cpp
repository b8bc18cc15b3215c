#include "app/routes/files/transfer_routes.hpp"

#include <unistd.h>

#include "app/app.hpp"
#include "app/errs.hpp"
#include "app/files/download_dir.hpp"
#include "app/routes/body.hpp"
#include "app/routes/files/spool.hpp"
#include "app/routes/state.hpp"
#include "app/server/multipart.hpp"
#include "internal/i18n/i18n.hpp"
#include "internal/node/transfer/filename.hpp"
#include "internal/settings/detail/fields.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::app {
namespace {

namespace fields = settings::detail;

constexpr std::size_t kMaxFormField = 4096;

struct DownloadItem {
  std::string path, name;
  std::int64_t size = 0;
};

struct DownloadBody {
  std::string h, s;
  std::vector<DownloadItem> items;
};

Result<void> read_download_item(const util::Json& v, DownloadItem& item) {
  if (!v.is_object()) return fail("items: not an object");
  const fields::Field fs[] = {
      {"path",
       [&item](const util::Json& j) -> Result<void> {
         auto t = fields::as_text(j, "path");
         if (!t) return std::unexpected(t.error());
         item.path = std::move(*t);
         return {};
       }},
      {"name",
       [&item](const util::Json& j) -> Result<void> {
         auto t = fields::as_text(j, "name");
         if (!t) return std::unexpected(t.error());
         item.name = std::move(*t);
         return {};
       }},
      {"size",
       [&item](const util::Json& j) -> Result<void> {
         auto n = fields::as_int(j, "size");
         if (!n) return std::unexpected(n.error());
         item.size = *n;
         return {};
       }},
  };
  return fields::read_fields(v, fs, "item");
}

Result<DownloadBody> decode_download(std::string_view text) {
  auto j = util::Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::unexpected(uerr("err.send", "invalid request body"));
  DownloadBody b;
  auto text_field = [](std::string_view name, std::string& dst) {
    return fields::Field{name, [name, &dst](const util::Json& v) -> Result<void> {
                           auto t = fields::as_text(v, name);
                           if (!t) return std::unexpected(t.error());
                           dst = std::move(*t);
                           return {};
                         }};
  };
  const fields::Field fs[] = {
      text_field("h", b.h),
      text_field("s", b.s),
      {"items",
       [&b](const util::Json& v) -> Result<void> {
         if (v.is_null()) return {};
         if (!v.is_array()) return fail("items: not a list");
         b.items.clear();
         for (const auto& e : v) {
           DownloadItem item;
           if (auto r = read_download_item(e, item); !r) return r;
           b.items.push_back(std::move(item));
         }
         return {};
       }},
  };
  if (auto r = fields::read_fields(j, fs, "request"); !r) return std::unexpected(uerr("err.send", r.error()));
  return b;
}

// The name of the saved home with exactly this id; empty when none.
std::string saved_home_name(App& a, const std::string& id) {
  for (const auto& h : a.st().get().hosts) {
    if (h.id == id) return h.name;
  }
  return {};
}

Task<Reply> queue_downloads(App& a, Request& req) {
  auto read = req.body();
  auto body = co_await std::move(read);
  if (!body) co_return Reply(body.error());
  auto b = decode_download(*body);
  if (!b) co_return Reply(b.error());
  if (auto home = a.target(b->h); !home) co_return Reply(home.error());
  const std::string home_name = saved_home_name(a, b->h);
  for (auto& item : b->items) {
    Transfer t;
    t.dir = "down";
    t.home = b->h;
    t.home_name = home_name;
    t.share = b->s;
    t.path = std::move(item.path);
    t.name = node::sanitize_file_name(item.name);
    t.size = item.size;
    a.transfers().add(std::move(t));
  }
  co_return state_reply(state(a));
}

Task<Reply> handle_upload(App& a, Request& req) {
  if (req.method != "POST") co_return Reply(uerr("err.nofile", "POST required"));
  auto boundary = form_boundary(req.header("Content-Type"));
  if (!boundary) co_return Reply(boundary.error());
  MultipartReader form(std::move(*boundary), [&req](std::span<char> out) { return req.body_some(out); });
  const auto tmp = a.data_dir() / "tmp";
  (void)util::make_dir_all(tmp, 0700);  // a failure shows when the spool file is made

  std::string h, s, dir;
  int queued = 0;
  for (;;) {
    auto next = form.next_part();
    auto part = co_await std::move(next);
    if (!part) co_return Reply(part.error());
    if (!*part) break;
    const std::string& field = (*part)->name;
    if (field == "h" || field == "s" || field == "dir") {
      auto read = read_form_field(form, kMaxFormField);
      auto got = co_await std::move(read);
      if (!got) co_return Reply(got.error());
      (field == "h" ? h : field == "s" ? s : dir) = std::move(*got);
      continue;
    }
    if (field != "file") continue;

    if (auto home = a.target(h); !home) co_return Reply(home.error());
    const std::string name = node::sanitize_file_name((*part)->filename);
    auto spooled = create_spool(tmp, kSpoolPrefix);
    if (!spooled) co_return Reply(spooled.error());
    // The file's content has no size limit; the fields before it stay under the cap.
    req.lift_body_cap();
    auto copy = spool_part(form, spooled->fd);
    auto size = co_await std::move(copy);
    ::close(spooled->fd);
    if (!size) {
      std::error_code ec;
      std::filesystem::remove(spooled->path, ec);
      co_return Reply(size.error());
    }
    Transfer t;
    t.dir = "up";
    t.home = h;
    t.home_name = saved_home_name(a, h);
    t.share = s;
    t.path = dir;
    t.name = name;
    t.size = *size;
    t.local = spooled->path.string();
    t.tmp = true;
    a.transfers().add(std::move(t));
    ++queued;
  }
  if (queued == 0) co_return Reply(uerr("err.nofile", "no file"));
  co_return state_reply(state(a));
}

Task<Reply> reveal_download(App& a, Request& req) {
  auto read = body_id(req);
  const std::string id = co_await std::move(read);
  for (const auto& t : a.transfers().snapshot()) {
    if (t.id != id || t.dir != "down" || t.state != "done" || t.local.empty()) continue;
    auto shown = a.platform().reveal_file(t.local);
    if (!shown) co_return Reply(shown.error());
    break;
  }
  co_return Reply(util::Json{{"ok", "1"}});
}

// A route that hands the body's "id" to one operation of the queue and answers the state.
Handler transfer_id_route(App& a, void (Transfers::*op)(const std::string&)) {
  return [&a, op](Request& req, Response&) -> Task<Reply> {
    auto read = body_id(req);
    const std::string id = co_await std::move(read);
    (a.transfers().*op)(id);
    co_return state_reply(state(a));
  };
}

Handler download_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> { return queue_downloads(a, req); };
}

Handler upload_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> { return handle_upload(a, req); };
}

Handler transfers_cancel_route(App& a) { return transfer_id_route(a, &Transfers::cancel); }

Handler transfers_retry_route(App& a) { return transfer_id_route(a, &Transfers::retry); }

Handler transfers_clear_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    a.transfers().clear();
    co_return state_reply(state(a));
  };
}

Handler transfers_reveal_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> { return reveal_download(a, req); };
}

Handler downloads_open_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    const std::string dir = download_dir(a.st().get());
    (void)util::make_dir_all(dir, 0755);
    auto opened = a.platform().shell_open(dir);
    if (!opened) co_return Reply(opened.error());
    co_return Reply(util::Json{{"ok", "1"}});
  };
}

Handler downloads_browse_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    const auto s = a.st().get();
    const std::string title = i18n::T(s.lang, "set.dlPick");
    // The dialog blocks until it closes: it waits on the worker pool.
    auto pick = [platform = &a.platform(), initial = download_dir(s), title] {
      return platform->pick_folder(initial, title);
    };
    const auto answer = co_await a.workers().run(std::move(pick));
    const std::optional<std::string> picked = answer ? *answer : std::nullopt;
    // A failed save is not reported: the next successful one catches up.
    if (picked) (void)a.st().update([&](settings::Settings& cur) { cur.download_dir = *picked; });
    co_return state_reply(state(a));
  };
}

}  // namespace

RouteRows transfer_routes(App& a) {
  return {
      {"/api/download", BodyUse::whole, download_route(a)},
      {"/api/upload", BodyUse::streamed, upload_route(a)},
      {"/api/transfers/cancel", BodyUse::whole, transfers_cancel_route(a)},
      {"/api/transfers/retry", BodyUse::whole, transfers_retry_route(a)},
      {"/api/transfers/clear", BodyUse::whole, transfers_clear_route(a)},
      {"/api/transfers/reveal", BodyUse::whole, transfers_reveal_route(a)},
      {"/api/downloads/open", BodyUse::whole, downloads_open_route(a)},
      {"/api/downloads/browse", BodyUse::whole, downloads_browse_route(a)},
  };
}

}  // namespace kb::app
