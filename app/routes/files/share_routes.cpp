#include "app/routes/files/share_routes.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "app/app.hpp"
#include "app/errs.hpp"
#include "app/files/folder_path.hpp"
#include "app/routes/body.hpp"
#include "app/routes/state.hpp"
#include "internal/i18n/i18n.hpp"
#include "internal/settings/detail/fields.hpp"

namespace kb::app {

using util::Json;

namespace {

// The request body, or the empty text when it cannot be read: the routes that read it
// this way go on with empty fields.
Task<std::string> share_body_text(Request& req) {
  auto read = req.body();
  auto body = co_await std::move(read);
  co_return body ? std::move(*body) : std::string();
}

Reply share_ok_reply() { return Reply(Json{{"ok", "1"}}); }

// The state with the id of the share just added under "added".
Reply added_reply(App& a, const std::string& id) {
  State st = state(a);
  st.keys["added"] = id;
  return state_reply(st);
}

// The folder dialog for a new share, without a start folder; it blocks until it closes,
// so it waits on the worker pool.
struct SharePick {
  winutil::Platform* platform;
  std::string title;
  std::optional<std::string> operator()() const { return platform->pick_folder("", title); }
};

Task<std::optional<std::string>> pick_share_folder(App& a) {
  SharePick pick{&a.platform(), i18n::T(a.st().get().lang, "share.pickTitle")};
  auto answer = co_await a.workers().run(pick);
  co_return answer ? *answer : std::nullopt;
}

// The last element of a path as a name: trailing separators dropped, "." for nothing.
std::string recv_last_element(std::string_view p) {
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// "/api/recv/set" and "/api/downloads/set": the folder is checked, cleaned, made when
// missing and saved as the setting `field`.
Handler folder_set_route(App& a, std::string settings::Settings::*field) {
  return [&a, field](Request& req, Response&) -> Task<Reply> {
    std::string path;
    auto read = share_body_text(req);
    const std::string body = co_await std::move(read);
    (void)read_texts(body, {{"path", &path}});
    auto checked = check_folder_path(path, true);
    if (!checked) co_return Reply(uerr("err.folderpath", checked.error()));
    // A failed save shows as the old folder in the state.
    (void)a.st().update([&](settings::Settings& s) { s.*field = *checked; });
    co_return state_reply(state(a));
  };
}

Handler shares_add_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    std::string path, name;
    auto read = share_body_text(req);
    const std::string body = co_await std::move(read);
    (void)read_texts(body, {{"path", &path}, {"name", &name}});
    // A typed path is checked here, a picked one by the node; neither twice.
    Result<node::Share> added = fail("no folder");
    if (path.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
      auto checked = check_folder_path(path, false);
      if (!checked) co_return Reply(uerr("err.folderpath", checked.error()));
      added = a.node().add_checked_share(name, *checked);
    } else {
      auto picked = co_await pick_share_folder(a);
      if (!picked) co_return state_reply(state(a));
      added = a.node().add_share(name, *picked);
    }
    if (!added) co_return Reply(uerr("err.sharefolder", added.error()));
    co_return added_reply(a, added->id);
  };
}

Handler shares_pick_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    auto picked = co_await pick_share_folder(a);
    if (!picked) co_return Reply(Json{{"path", ""}});
    co_return Reply(Json{{"path", *picked}, {"name", recv_last_element(*picked)}});
  };
}

Handler shares_add_device_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    std::string name, ip, subtype;
    auto read = share_body_text(req);
    const std::string body = co_await std::move(read);
    (void)read_texts(body, {{"name", &name}, {"ip", &ip}, {"subtype", &subtype}});
    if (subtype.empty()) subtype = "camera";
    auto added = a.node().add_device_share(name, subtype, ip);
    if (!added) co_return Reply(uerr("err.deviceip", added.error()));
    co_return added_reply(a, added->id);
  };
}

Handler shares_remove_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = body_id(req);
    const std::string id = co_await std::move(read);
    (void)a.node().remove_share(id);
    a.devp().close("own|" + id);
    co_return state_reply(state(a));
  };
}

Handler shares_rename_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    std::string id, name;
    auto read = share_body_text(req);
    const std::string body = co_await std::move(read);
    (void)read_texts(body, {{"id", &id}, {"name", &name}});
    (void)a.node().rename_share(id, name);
    co_return state_reply(state(a));
  };
}

Handler shares_open_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = body_id(req);
    const std::string id = co_await std::move(read);
    for (const auto& s : a.node().list_shares()) {
      if (s.id != id || !s.is_folder()) continue;
      if (auto opened = a.platform().shell_open(s.path); !opened) co_return Reply(opened.error());
      break;
    }
    co_return share_ok_reply();
  };
}

// The body of "/api/grants": one permission, or under "all" one per share id.
struct GrantBody {
  std::string peer, share, perm;
  std::optional<std::map<std::string, std::string>> all;
};

Result<GrantBody> decode_grant_body(std::string_view text) {
  namespace d = settings::detail;
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::unexpected(uerr("err.send", "invalid request body"));
  GrantBody b;
  const d::Field fields[] = {
      d::field("peer", b.peer, d::as_text),
      d::field("share", b.share, d::as_text),
      d::field("perm", b.perm, d::as_text),
      {"all",
       [&b](const Json& v) -> Result<void> {
         if (v.is_null()) return {};
         if (!v.is_object()) return fail(std::string("request: all: cannot decode ") + std::string(d::json_type(v)));
         std::map<std::string, std::string> all;
         for (const auto& [share, perm] : v.items()) {
           auto t = d::as_text(perm, "all");
           if (!t) return std::unexpected(t.error());
           all[share] = std::move(*t);
         }
         b.all = std::move(all);
         return {};
       }},
  };
  if (auto read = d::read_fields(j, fields, "request"); !read) return std::unexpected(read.error());
  return b;
}

Handler grants_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    auto read = req.body();
    auto body = co_await std::move(read);
    if (!body) co_return Reply(body.error());
    auto decoded = decode_grant_body(*body);
    if (!decoded) co_return Reply(decoded.error());
    if (decoded->all) {
      // The grants set before a failure stay.
      for (const auto& [share, perm] : *decoded->all) {
        if (auto set = a.node().set_grant(decoded->peer, share, perm); !set) co_return Reply(set.error());
      }
    } else if (auto set = a.node().set_grant(decoded->peer, decoded->share, decoded->perm); !set) {
      co_return Reply(set.error());
    }
    co_return state_reply(state(a));
  };
}

Handler devices_inbox_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    namespace d = settings::detail;
    std::string id;
    bool allow = false;
    auto read = share_body_text(req);
    const std::string body = co_await std::move(read);
    {
      const Json j = Json::parse(body, nullptr, false);
      const d::Field fields[] = {d::field("id", id, d::as_text), d::field("allow", allow, d::as_bool)};
      if (j.is_object()) (void)d::read_fields(j, fields, "request");
    }
    if (auto set = a.node().set_inbox(id, allow); !set) co_return Reply(set.error());
    co_return state_reply(state(a));
  };
}

Handler received_route(App& a) {
  return [&a](Request&, Response&) -> Task<Reply> {
    const std::string dir = a.st().get().recv_dir;
    Json items = Json::array();
    for (const auto& e : a.received().list(dir)) items.push_back(to_json(e));
    co_return Reply(Json{{"items", std::move(items)}, {"dir", dir}});
  };
}

Handler received_reveal_route(App& a) {
  return [&a](Request& req, Response&) -> Task<Reply> {
    std::string name;
    auto read = share_body_text(req);
    const std::string body = co_await std::move(read);
    (void)read_texts(body, {{"name", &name}});
    const std::string dir = a.st().get().recv_dir;
    std::string file = std::filesystem::path(dir + "/" + recv_last_element(name)).lexically_normal().string();
    while (file.size() > 1 && file.ends_with('/')) file.pop_back();
    struct stat st {};
    auto shown = ::stat(file.c_str(), &st) == 0 ? a.platform().reveal_file(file) : a.platform().shell_open(dir);
    if (!shown) co_return Reply(shown.error());
    co_return share_ok_reply();
  };
}

}  // namespace

RouteRows share_routes(App& a) {
  return {
      {"/api/recv/set", BodyUse::whole, folder_set_route(a, &settings::Settings::recv_dir)},
      {"/api/downloads/set", BodyUse::whole, folder_set_route(a, &settings::Settings::download_dir)},
      {"/api/shares/add", BodyUse::whole, shares_add_route(a)},
      {"/api/shares/pick", BodyUse::whole, shares_pick_route(a)},
      {"/api/shares/add-device", BodyUse::whole, shares_add_device_route(a)},
      {"/api/shares/remove", BodyUse::whole, shares_remove_route(a)},
      {"/api/shares/rename", BodyUse::whole, shares_rename_route(a)},
      {"/api/shares/open", BodyUse::whole, shares_open_route(a)},
      {"/api/grants", BodyUse::whole, grants_route(a)},
      {"/api/devices/inbox", BodyUse::whole, devices_inbox_route(a)},
      {"/api/received", BodyUse::whole, received_route(a)},
      {"/api/received/reveal", BodyUse::whole, received_reveal_route(a)},
  };
}

}  // namespace kb::app
