#include "app/flags.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "internal/firewall/firewall.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/text.hpp"

namespace kb::app {
namespace {

enum class Kind { text, integer, boolean };

struct FlagDef {
  std::string_view name;
  Kind kind;
  std::string_view usage;
};

// In the order the usage lists them (by name).
constexpr FlagDef kFlags[] = {
    {"data", Kind::text, "data folder (key, settings, received_files)"},
    {"no-browser", Kind::boolean, "do not open the browser on start"},
    {"no-tray", Kind::boolean, "no system tray icon"},
    {"port", Kind::integer, "P2P host port (TCP + QUIC)"},
    {"register", Kind::boolean, "register the fernhold:// link handler for the current user"},
    {"ui-port", Kind::integer, "local web UI port on 127.0.0.1 (0 = free port)"},
};

const FlagDef* find_flag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<bool> parse_bool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

std::optional<int> parse_int(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

bool set_value(Flags& flags, const FlagDef& def, std::string_view value) {
  if (def.kind == Kind::text) {
    flags.data = std::string(value);
    return true;
  }
  if (def.kind == Kind::integer) {
    auto n = parse_int(value);
    if (!n) return false;
    (def.name == "port" ? flags.port : flags.ui_port) = *n;
    return true;
  }
  auto b = parse_bool(value);
  if (!b) return false;
  if (def.name == "no-browser")
    flags.no_browser = *b;
  else if (def.name == "no-tray")
    flags.no_tray = *b;
  else
    flags.register_links = *b;
  return true;
}

}  // namespace

FlagResult parse_flags(const std::vector<std::string>& args, std::filesystem::path default_data) {
  FlagResult r;
  r.flags.data = std::move(default_data);
  auto bad = [&](std::string why) {
    r.outcome = FlagResult::Outcome::bad;
    r.error = std::move(why);
    return r;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first argument that is no flag
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad(util::sprintf("bad flag syntax: %s", a));
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* def = find_flag(name);
    if (!def) {
      if (name == "h" || name == "help") {
        r.outcome = FlagResult::Outcome::help;
        return r;
      }
      return bad(util::sprintf("flag provided but not defined: -%s", name));
    }
    if (!value) {
      if (def->kind == Kind::boolean) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return bad(util::sprintf("flag needs an argument: -%s", name));
      }
    }
    if (!set_value(r.flags, *def, *value)) {
      return bad(util::sprintf("invalid %s value %q for flag -%s: parse error",
                               def->kind == Kind::boolean ? "boolean" : "value", *value, name));
    }
  }
  return r;
}

std::string usage_text(const std::filesystem::path& default_data) {
  std::string out = "Usage of kitebarrow:\n";
  for (const auto& f : kFlags) {
    out += util::sprintf("  -%s%s\n    \t%s", f.name,
                         f.kind == Kind::text      ? " string"
                         : f.kind == Kind::integer ? " int"
                                                   : "",
                         f.usage);
    if (f.name == "data") out += util::sprintf(" (default %q)", default_data.string());
    if (f.name == "port") out += " (default 4001)";
    if (f.name == "register") out += " (default true)";
    out += "\n";
  }
  return out;
}

std::string pairing_link_arg(const std::vector<std::string>& args) {
  std::string link;
  for (const auto& a : args) {
    if (util::ascii_lower(a).starts_with("fernhold:")) link = a;
  }
  return link;
}

std::optional<int> firewall_helper_port(const std::vector<std::string>& args) {
  for (std::string_view a : args) {
    for (std::string_view prefix : {"--port=", "-port="}) {
      if (!a.starts_with(prefix)) continue;
      const std::string_view v = a.substr(prefix.size());
      int port = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc() || end != v.data() + v.size() || port < 1 || port > 65535) return std::nullopt;
      return port;
    }
  }
  return firewall::kDefaultPort;
}

std::optional<std::string> firewall_helper_mode(const std::vector<std::string>& args) {
  for (std::string_view a : args) {
    for (std::string_view prefix : {"--setup-firewall=", "-setup-firewall="}) {
      if (a.starts_with(prefix)) return std::string(a.substr(prefix.size()));
    }
  }
  return std::nullopt;
}

}  // namespace kb::app
