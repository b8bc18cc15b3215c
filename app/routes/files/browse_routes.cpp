#include "app/routes/files/browse_routes.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "app/app.hpp"
#include "app/errs.hpp"
#include "app/homes/homes.hpp"
#include "app/routes/body.hpp"
#include "app/routes/state.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/util/text/text.hpp"

namespace kb::app {
namespace {

using util::Json;

constexpr std::chrono::seconds kBrowseLimit{30};
constexpr std::int64_t kThumbMax = 256;

// The body's texts for routes where a body that does not decode leaves them empty.
Task<std::string> loose_body(Request& req) {
  auto read = req.body();
  auto body = co_await std::move(read);
  co_return body ? std::move(*body) : std::string();
}

// A share-client failure as the API answers it: its share error code and its text.
Error share_failure(const Error& e) { return uerr(share_err_code(e), e); }

// Runs `op` with a cancel handle that fires after `d`.
template <class T, class Op>
Task<Result<T>> within(Clock::duration d, Op op) {
  // The timer's handler may run after this frame ended, so it holds the handle.
  auto handle = std::make_shared<util::Cancel>();
  asio::steady_timer limit(co_await asio::this_coro::executor, d);
  limit.async_wait([handle](boost::system::error_code ec) {
    if (!ec) handle->cancel();
  });
  auto run = op(handle.get());
  auto r = co_await std::move(run);
  limit.cancel();
  co_return r;
}

// The last element of a slash-separated path, as Go's path.Base gives it.
std::string_view last_element(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

Json entry_json(const node::Entry& e) {
  Json j{{"n", e.n}, {"t", e.t}};
  if (e.sz != 0) j["sz"] = e.sz;
  if (e.mt != 0) j["mt"] = e.mt;
  if (!e.mime.empty()) j["mime"] = e.mime;
  if (e.th) j["th"] = true;
  if (e.cnt >= 0) j["cnt"] = e.cnt;
  return j;
}

// The bytes of a home's file for the server to copy; the home's stream is closed in order
// after the whole body, and reset when the browser went away first.
class HomeFileSource final : public BodySource {
 public:
  explicit HomeFileSource(std::unique_ptr<node::StreamBody> body) : body_(std::move(body)) {}
  Task<Result<std::size_t>> read(std::span<char> buf) override {
    auto got = co_await body_->read_some(std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()));
    if (!got && got.error().is(p2p::ErrEof)) co_return std::size_t{0};
    co_return got;
  }
  Task<void> finish(bool whole) override {
    if (whole) {
      co_await body_->close();
    } else {
      body_->stream()->reset();
    }
    body_.reset();
  }

 private:
  std::unique_ptr<node::StreamBody> body_;
};

}  // namespace

std::string served_type(std::string_view mime) {
  const std::string low = util::ascii_lower(mime);
  std::string out(mime);
  if (low.empty() || std::ranges::any_of(std::initializer_list<std::string_view>{"html", "svg", "xml", "javascript"},
                                         [&low](std::string_view w) { return low.find(w) != std::string::npos; })) {
    out = "application/octet-stream";
  }
  if (util::ascii_lower(out).starts_with("text/")) out = "text/plain; charset=utf-8";
  return out;
}

std::string inline_disposition(std::string_view path) {
  return "inline; filename*=UTF-8''" + url_path_escape(last_element(path));
}

namespace {

Handler homes_refresh_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = body_id(req);
    const std::string id = co_await std::move(read);
    if (id.empty()) {
      a.homes().refresh(true);
    } else {
      a.homes().refresh_one(id);
    }
    co_return state_reply(state(a));
  };
}

Handler homes_rename_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    std::string id, name;
    auto read = loose_body(req);
    const std::string body = co_await std::move(read);
    (void)read_texts(body, {{"id", &id}, {"name", &name}});
    const bool blank = std::ranges::all_of(name, [](unsigned char c) { return std::isspace(c); });
    if (!blank) {
      const std::string clean = node::clean_device_name(name);
      (void)a.st().update([&](settings::Settings& s) {
        for (auto& h : s.hosts) {
          if (h.id == id) h.name = clean;
        }
      });
    }
    co_return state_reply(state(a));
  };
}

Handler ls_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto home = a.target(req.param("h"));
    if (!home) co_return Reply(home.error());
    node::ShareClient client = a.node().share_client();
    auto op = [&](util::Cancel* c) {
      return client.ls(c, home->id, home->addrs, req.param("s"), req.param("p"), req.param("cursor"),
                       util::decimal_or_zero(req.param("limit")), req.param("sort"), req.param("q"));
    };
    auto run = within<node::LsAnswer>(kBrowseLimit, op);
    auto got = co_await std::move(run);
    if (!got) co_return Reply(share_failure(got.error()));
    Json entries = Json::array();
    for (const auto& e : got->entries) entries.push_back(entry_json(e));
    co_return Reply(Json{{"entries", std::move(entries)}, {"next", got->next}, {"total", got->total}});
  };
}

Handler mkdir_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    std::string h, s, dir, name;
    auto read = loose_body(req);
    const std::string body = co_await std::move(read);
    (void)read_texts(body, {{"h", &h}, {"s", &s}, {"dir", &dir}, {"name", &name}});
    auto home = a.target(h);
    if (!home) co_return Reply(home.error());
    node::ShareClient client = a.node().share_client();
    auto op = [&](util::Cancel* c) { return client.mkdir(c, home->id, home->addrs, s, dir, name); };
    auto run = within<std::string>(kBrowseLimit, op);
    auto got = co_await std::move(run);
    if (!got) co_return Reply(share_failure(got.error()));
    co_return Reply(Json{{"name", *got}});
  };
}

Handler thumb_route(App& a) {
  return [&a](Request& req, Response& res) -> Task<Reply> {
    const std::string h = req.param("h"), s = req.param("s"), p = req.param("p");
    const std::string key = h + "|" + s + "|" + p + "|" + req.param("v");
    auto bytes = a.thumbs().get(key);
    if (!bytes) {
      auto home = a.target(h);
      if (!home) co_return Reply(home.error());
      node::ShareClient client = a.node().share_client();
      auto op = [&](util::Cancel* c) { return client.thumb(c, home->id, home->addrs, kThumbMax, s, p); };
      auto run = within<std::string>(kBrowseLimit, op);
      auto got = co_await std::move(run);
      if (!got) {
        res.text(404, "no thumbnail");
        co_return Reply();
      }
      a.thumbs().put(key, *got);
      bytes = std::move(*got);
    }
    res.status = 200;
    res.set("Content-Type", "image/jpeg");
    res.set("Cache-Control", "private, max-age=600");
    res.body = std::move(*bytes);
    co_return Reply();
  };
}

Handler file_route(App& a) {
  return [&a](Request& req, Response& res) -> Task<Reply> {
    const std::string p = req.param("p");
    auto home = a.target(req.param("h"));
    if (!home) co_return Reply(home.error());
    node::ShareClient client = a.node().share_client();
    auto open = client.get_stream(nullptr, home->id, home->addrs, 0, req.param("s"), p);
    auto got = co_await std::move(open);
    if (!got) co_return Reply(share_failure(got.error()));
    auto& [head, body] = *got;
    res.status = 200;
    res.set("Content-Type", served_type(head.mime));
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Content-Security-Policy",
            "default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'; sandbox");
    res.set("Content-Disposition", inline_disposition(p));
    res.stream = std::make_shared<HomeFileSource>(std::move(body));
    res.stream_length = static_cast<std::uint64_t>(std::max<std::int64_t>(head.length, 0));
    co_return Reply();
  };
}

}  // namespace

RouteRows browse_routes(App& a) {
  return {
      {"/api/homes/refresh", BodyUse::whole, homes_refresh_route(a)},
      {"/api/homes/rename", BodyUse::whole, homes_rename_route(a)},
      {"/api/ls", BodyUse::whole, ls_route(a)},
      {"/api/mkdir", BodyUse::whole, mkdir_route(a)},
      {"/api/thumb", BodyUse::whole, thumb_route(a)},
      {"/api/file", BodyUse::whole, file_route(a)},
  };
}

}  // namespace kb::app
