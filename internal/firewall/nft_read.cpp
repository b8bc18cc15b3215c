#include "internal/firewall/nft_read.hpp"

#include <map>
#include <optional>
#include <set>

#include "internal/util/text/json.hpp"

namespace kb::firewall {
namespace {

using util::Json;

struct NftRule {
  std::int64_t handle = 0;
  std::string comment;
  Json expr;
};

struct TableKey {
  std::string family, table;
  auto operator<=>(const TableKey&) const = default;
};

struct Listing {
  std::map<ChainRef, std::vector<NftRule>> rules;
  std::vector<std::pair<ChainRef, Json>> chains;  // in listing order, with their objects
  std::map<std::pair<TableKey, std::string>, Json> sets;
};

std::string nft_text(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether one element of a port expression holds `port`: a number, a range, a set of
// those, a named set ("@name") of the table, or an element wrapped with its options.
bool holds_port(const Json& v, int port, const Listing& l, const TableKey& t, int depth = 0) {
  if (depth > 8) return false;
  if (v.is_number_integer()) return v.get<std::int64_t>() == port;
  if (v.is_string()) {
    const auto s = v.get<std::string>();
    if (s.size() > 1 && s.front() == '@') {
      const auto it = l.sets.find({t, s.substr(1)});
      return it != l.sets.end() && holds_port(it->second, port, l, t, depth + 1);
    }
    return false;
  }
  if (v.is_array()) {
    for (const auto& e : v) {
      if (holds_port(e, port, l, t, depth + 1)) return true;
    }
    return false;
  }
  if (!v.is_object()) return false;
  if (const auto r = v.find("range");
      r != v.end() && r->is_array() && r->size() == 2 && (*r)[0].is_number_integer() && (*r)[1].is_number_integer()) {
    return (*r)[0].get<std::int64_t>() <= port && port <= (*r)[1].get<std::int64_t>();
  }
  if (const auto s = v.find("set"); s != v.end()) return holds_port(*s, port, l, t, depth + 1);
  if (const auto e = v.find("elem"); e != v.end()) {
    if (e->is_object() && e->contains("val")) return holds_port((*e)["val"], port, l, t, depth + 1);
    return holds_port(*e, port, l, t, depth + 1);
  }
  return false;
}

// The transport protocols a "meta l4proto" (or "ip protocol") match admits.
void l4_protocols(const Json& v, bool& tcp, bool& udp) {
  if (v.is_string()) {
    tcp = tcp || v == "tcp";
    udp = udp || v == "udp";
  } else if (v.is_number_integer()) {
    tcp = tcp || v == kProtoTcp;
    udp = udp || v == kProtoUdp;
  } else if (v.is_object() && v.contains("set")) {
    l4_protocols(v["set"], tcp, udp);
  } else if (v.is_array()) {
    for (const auto& e : v) l4_protocols(e, tcp, udp);
  }
}

// What one rule says about the port.
struct RuleMeaning {
  bool port_named = false;  // it matches on a destination port
  bool port_held = true;    // ... and every such match admits the port
  int protocol = kProtoAny;
  bool source_limited = false;
  std::optional<int> action;  // kActionAllow or kActionBlock
  std::vector<std::string> jumps;
};

RuleMeaning meaning_of(const NftRule& rule, int port, const Listing& l, const TableKey& t) {
  RuleMeaning m;
  bool l4_named = false, l4_tcp = false, l4_udp = false;
  std::optional<int> port_proto;
  if (!rule.expr.is_array()) return m;
  for (const auto& stmt : rule.expr) {
    if (!stmt.is_object() || stmt.empty()) continue;
    const auto first = stmt.begin();
    const std::string& kind = first.key();
    const Json& body = first.value();
    if (kind == "match" && body.is_object()) {
      const Json& left = body.value("left", Json());
      const Json& right = body.value("right", Json());
      const std::string op = nft_text(body, "op");
      const Json payload = left.is_object() ? left.value("payload", Json()) : Json();
      const Json meta = left.is_object() ? left.value("meta", Json()) : Json();
      const std::string proto = payload.is_object() ? nft_text(payload, "protocol") : "";
      const std::string field = payload.is_object() ? nft_text(payload, "field") : "";
      if (field == "dport" && (proto == "tcp" || proto == "udp" || proto == "th")) {
        m.port_named = true;
        const bool held = holds_port(right, port, l, t);
        if (op == "!=" ? held : !held) m.port_held = false;
        port_proto = proto == "tcp" ? kProtoTcp : proto == "udp" ? kProtoUdp : kProtoAny;
      } else if (field == "saddr" && (proto == "ip" || proto == "ip6")) {
        m.source_limited = true;
      } else if ((meta.is_object() && nft_text(meta, "key") == "l4proto") || (field == "protocol" && proto == "ip") ||
                 (field == "nexthdr" && proto == "ip6")) {
        if (op != "!=") {
          l4_named = true;
          l4_protocols(right, l4_tcp, l4_udp);
        }
      }
    } else if (kind == "accept") {
      m.action = kActionAllow;
    } else if (kind == "drop" || kind == "reject") {
      m.action = kActionBlock;
    } else if ((kind == "jump" || kind == "goto") && body.is_object()) {
      m.jumps.push_back(nft_text(body, "target"));
    }
  }
  if (port_proto) {
    m.protocol = *port_proto;
    if (*port_proto == kProtoAny && l4_named) {
      m.protocol = l4_tcp && l4_udp ? kProtoAny : l4_tcp ? kProtoTcp : l4_udp ? kProtoUdp : 0;
      if (m.protocol == 0) m.port_held = false;  // neither TCP nor UDP
    }
  }
  return m;
}

Result<Listing> parse_listing(std::string_view text) {
  auto parsed = util::parse_json(text);
  if (!parsed) return fail(parsed.error());
  const Json& root = *parsed;
  if (!root.is_object() || !root.contains("nftables") || !root["nftables"].is_array()) {
    return fail("not an nftables listing");
  }
  Listing l;
  for (const auto& item : root["nftables"]) {
    if (!item.is_object()) continue;
    if (const auto c = item.find("chain"); c != item.end() && c->is_object()) {
      l.chains.push_back({{nft_text(*c, "family"), nft_text(*c, "table"), nft_text(*c, "name")}, *c});
    } else if (const auto r = item.find("rule"); r != item.end() && r->is_object()) {
      NftRule rule;
      rule.handle = r->value("handle", std::int64_t{0});
      rule.comment = nft_text(*r, "comment");
      rule.expr = r->value("expr", Json::array());
      l.rules[{nft_text(*r, "family"), nft_text(*r, "table"), nft_text(*r, "chain")}].push_back(std::move(rule));
    } else if (const auto s = item.find("set"); s != item.end() && s->is_object()) {
      l.sets[{{nft_text(*s, "family"), nft_text(*s, "table")}, nft_text(*s, "name")}] = s->value("elem", Json::array());
    }
  }
  return l;
}

bool filters_input(const Json& chain) {
  const std::string family = nft_text(chain, "family");
  return nft_text(chain, "type") == "filter" && nft_text(chain, "hook") == "input" &&
         (family == "ip" || family == "ip6" || family == "inet");
}

// Walks the chain and, in place of each jump, the chain it jumps to (each once).
void collect(const ChainRef& c, const Listing& l, int port, const std::string& exe, std::set<std::string>& seen,
             FilteringChain& out, bool& drops) {
  if (!seen.insert(c.name).second) return;
  const auto it = l.rules.find(c);
  if (it == l.rules.end()) return;
  const TableKey t{c.family, c.table};
  for (const auto& rule : it->second) {
    const auto m = meaning_of(rule, port, l, t);
    if (m.action == kActionBlock && (!m.port_named || m.port_held)) drops = true;
    if (m.action && m.port_named && m.port_held) {
      FirewallRule r;
      r.name = rule.comment;
      r.app = exe;
      r.group = rule.comment.starts_with(kCommentPrefix) ? std::string(kGroup) : "";
      r.action = *m.action;
      r.protocol = m.protocol;
      r.profiles = m.source_limited ? kProfilesPrivate : kProfilesPublic;
      r.enabled = true;
      r.inbound = true;
      out.rules.push_back(std::move(r));
    }
    for (const auto& target : m.jumps) collect({c.family, c.table, target}, l, port, exe, seen, out, drops);
  }
}

}  // namespace

Result<Ruleset> read_ruleset(std::string_view nft_json, const std::string& exe, int port) {
  auto listing = parse_listing(nft_json);
  if (!listing) return fail(listing.error());
  Ruleset rs;
  for (const auto& [chain, rules] : listing->rules) {
    for (const auto& r : rules) {
      if (r.comment.starts_with(kCommentPrefix)) rs.ours.push_back({chain, r.handle});
    }
  }
  for (const auto& [ref, obj] : listing->chains) {
    if (!filters_input(obj)) continue;
    FilteringChain fc{ref, {}};
    std::set<std::string> seen;
    bool drops = nft_text(obj, "policy") == "drop";
    collect(ref, *listing, port, exe, seen, fc, drops);
    if (drops) rs.filtering.push_back(std::move(fc));
  }
  return rs;
}

FirewallState state_of(const Ruleset& rs, const std::string& exe) {
  if (rs.filtering.empty()) return {"na", exe, "", ""};
  FirewallState out{"ok", exe, "", "public"};
  for (const auto& fc : rs.filtering) {
    const auto st = evaluate_firewall(exe, fc.rules, file_exists);
    if (st.status == "blocked") return st;
    if (st.status != "ok") {
      out = {"none", exe, "", ""};
    } else if (out.status == "ok" && st.mode == "private") {
      out.mode = "private";
    }
  }
  return out;
}

}  // namespace kb::firewall
