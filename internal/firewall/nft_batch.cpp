#include "internal/firewall/nft_batch.hpp"

#include <filesystem>

#include "internal/util/text/utf8.hpp"

namespace kb::firewall {
namespace {

using util::Json;

struct SourceNet {
  const char* addr;
  int len;
};
constexpr SourceNet kPrivateV4[] = {{"10.0.0.0", 8}, {"172.16.0.0", 12}, {"192.168.0.0", 16}, {"169.254.0.0", 16}};
constexpr SourceNet kPrivateV6[] = {{"fc00::", 7}, {"fe80::", 10}};

Json chain_fields(const ChainRef& c) { return Json{{"family", c.family}, {"table", c.table}, {"chain", c.name}}; }

Json payload_match(const char* protocol, const char* field, Json right) {
  return Json{{"match",
               {{"op", "=="},
                {"left", {{"payload", {{"protocol", protocol}, {"field", field}}}}},
                {"right", std::move(right)}}}};
}

Json source_set(std::span<const SourceNet> nets) {
  Json set = Json::array();
  for (const auto& n : nets) set.push_back({{"prefix", {{"addr", n.addr}, {"len", n.len}}}});
  return Json{{"set", std::move(set)}};
}

Json accept_rule(const ChainRef& c, const char* proto, int port, const std::string& comment, const Json* source) {
  Json rule = chain_fields(c);
  Json expr = Json::array();
  if (source) expr.push_back(*source);
  expr.push_back(payload_match(proto, "dport", port));
  expr.push_back(Json{{"accept", nullptr}});
  rule["expr"] = std::move(expr);
  rule["comment"] = comment;
  return Json{{"insert", {{"rule", std::move(rule)}}}};
}

}  // namespace

std::string rule_comment(std::string_view proto_word, const std::string& exe) {
  const std::filesystem::path p(exe);
  const std::string raw = std::string(kCommentPrefix) + std::string(proto_word) + ") " +
                          p.parent_path().filename().string() + " - " + p.filename().string();
  std::string out;
  std::string_view rest = raw;
  while (!rest.empty()) {
    const auto r = util::decode_rune(rest);
    const std::string_view bytes = rest.substr(0, r.width);
    rest.remove_prefix(r.width);
    if (!r.valid || util::is_control(r.value)) continue;
    if (out.size() + bytes.size() > kMaxComment) break;
    out += bytes;
  }
  return out;
}

Json change_batch(const std::vector<RuleRef>& remove, const std::vector<ChainRef>& open_in, const std::string& exe,
                  std::string_view mode, int port) {
  Json cmds = Json::array();
  cmds.push_back({{"metainfo", {{"json_schema_version", 1}}}});
  for (const auto& r : remove) {
    Json rule = chain_fields(r.chain);
    rule["handle"] = r.handle;
    cmds.push_back({{"delete", {{"rule", std::move(rule)}}}});
  }
  if (mode != "remove") {
    const Json v4 = payload_match("ip", "saddr", source_set(kPrivateV4));
    const Json v6 = payload_match("ip6", "saddr", source_set(kPrivateV6));
    for (const auto& c : open_in) {
      for (const auto& [word, proto] : {std::pair{"TCP", "tcp"}, std::pair{"UDP", "udp"}}) {
        const std::string comment = rule_comment(word, exe);
        if (mode != "private") {
          cmds.push_back(accept_rule(c, proto, port, comment, nullptr));
          continue;
        }
        if (c.family != "ip6") cmds.push_back(accept_rule(c, proto, port, comment, &v4));
        if (c.family != "ip") cmds.push_back(accept_rule(c, proto, port, comment, &v6));
      }
    }
  }
  return Json{{"nftables", std::move(cmds)}};
}

bool has_commands(const Json& batch) { return batch["nftables"].size() > 1; }

}  // namespace kb::firewall
