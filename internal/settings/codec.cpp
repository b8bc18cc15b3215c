// settings.json: the record as indented JSON and back.
#include <array>

#include "internal/settings/detail/fields.hpp"
#include "internal/settings/settings.hpp"

namespace kb::settings {

using detail::Field;
using detail::Json;

namespace {

void put_text(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// The reader of one text field into `out`.
Field text(std::string_view name, std::string& out) {
  return {name, [name, &out](const Json& v) -> Result<void> {
            auto t = detail::as_text(v, name);
            if (!t) return fail(t.error());
            out = std::move(*t);
            return {};
          }};
}

Field flag(std::string_view name, bool& out) {
  return {name, [name, &out](const Json& v) -> Result<void> {
            auto b = detail::as_bool(v, name);
            if (!b) return fail(b.error());
            out = *b;
            return {};
          }};
}

Field integer(std::string_view name, std::int64_t& out) {
  return {name, [name, &out](const Json& v) -> Result<void> {
            auto n = detail::as_int(v, name);
            if (!n) return fail(n.error());
            out = *n;
            return {};
          }};
}

Field texts(std::string_view name, std::vector<std::string>& out) {
  return {name, [name, &out](const Json& v) -> Result<void> {
            if (!v.is_array())
              return fail("json: cannot unmarshal " + std::string(detail::json_type(v)) + " into field \"" +
                          std::string(name) + "\" of type list");
            out.clear();
            for (const auto& e : v) {
              if (e.is_null()) {
                out.emplace_back();
                continue;
              }
              auto t = detail::as_text(e, name);
              if (!t) return fail(t.error());
              out.push_back(std::move(*t));
            }
            return {};
          }};
}

Field added(std::string& out) {
  return {"added", [&out](const Json& v) -> Result<void> {
            auto t = detail::as_text(v, "added");
            if (!t) return fail(t.error());
            auto normal = normalize_rfc3339(*t);
            if (!normal) return fail("parsing time \"" + *t + "\" as RFC 3339: invalid time");
            out = std::move(*normal);
            return {};
          }};
}

Result<PairedHost> decode_host(const Json& v) {
  PairedHost h;
  const std::array fields{
      text("id", h.id), text("name", h.name),     texts("addrs", h.addrs),
      added(h.added),   flag("legacy", h.legacy), integer("lastSeen", h.last_seen),
  };
  if (auto r = detail::read_fields(v, fields, "paired host"); !r) return fail(r.error());
  return h;
}

Field hosts(std::vector<PairedHost>& out) {
  return {"hosts", [&out](const Json& v) -> Result<void> {
            if (!v.is_array())
              return fail("json: cannot unmarshal " + std::string(detail::json_type(v)) +
                          " into field \"hosts\" of type list");
            out.clear();
            for (const auto& e : v) {
              auto h = decode_host(e);
              if (!h) return fail(h.error());
              out.push_back(std::move(*h));
            }
            return {};
          }};
}

}  // namespace

Json to_json(const PairedHost& h) {
  Json j = Json::object();
  j["id"] = h.id;
  j["name"] = h.name;
  j["addrs"] = h.addrs;
  j["added"] = h.added;
  if (h.legacy) j["legacy"] = true;
  if (h.last_seen != 0) j["lastSeen"] = h.last_seen;
  return j;
}

std::string encode(const Settings& s) {
  Json j = Json::object();
  j["role"] = s.role;
  j["lang"] = s.lang;
  j["recvDir"] = s.recv_dir;
  j["hostOn"] = s.host_on;
  put_text(j, "deviceName", s.device_name);
  if (s.max_file_mb != 0) j["maxFileMB"] = s.max_file_mb;
  Json hosts = Json::array();
  for (const auto& h : s.hosts) hosts.push_back(to_json(h));
  j["hosts"] = std::move(hosts);
  j["selected"] = s.selected;
  put_text(j, "registeredExe", s.registered_exe);
  put_text(j, "theme", s.theme);
  put_text(j, "downloadDir", s.download_dir);
  put_text(j, "view", s.view);
  put_text(j, "sort", s.sort);
  if (s.setup_done) j["setupDone"] = true;
  put_text(j, "updateEvery", s.update_every);
  if (s.firewall_asked) j["firewallAsked"] = true;
  put_text(j, "firewallMode", s.firewall_mode);
  put_text(j, "relays", s.relays);
  put_text(j, "updateKey", s.update_key);
  return util::dump_indent(j, 2);
}

Result<Settings> decode(std::string_view text_in) {
  auto doc = util::parse_json(text_in);
  if (!doc) return fail(doc.error());
  Settings s;
  const std::array fields{
      text("role", s.role),
      text("lang", s.lang),
      text("recvDir", s.recv_dir),
      flag("hostOn", s.host_on),
      text("deviceName", s.device_name),
      integer("maxFileMB", s.max_file_mb),
      hosts(s.hosts),
      text("selected", s.selected),
      text("registeredExe", s.registered_exe),
      text("theme", s.theme),
      text("downloadDir", s.download_dir),
      text("view", s.view),
      text("sort", s.sort),
      flag("setupDone", s.setup_done),
      text("updateEvery", s.update_every),
      flag("firewallAsked", s.firewall_asked),
      text("firewallMode", s.firewall_mode),
      text("relays", s.relays),
      text("updateKey", s.update_key),
  };
  if (auto r = detail::read_fields(*doc, fields, "settings"); !r) return fail(r.error());
  return s;
}

}  // namespace kb::settings
