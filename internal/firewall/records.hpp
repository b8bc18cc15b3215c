// The firewall's rules as records of the program's own kind, and the judgement of a
// set of them: whether the program's port is open for TCP and UDP, blocked, or not
// allowed at all.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kb::firewall {

inline constexpr int kActionBlock = 0;
inline constexpr int kActionAllow = 1;
inline constexpr int kProtoTcp = 6;
inline constexpr int kProtoUdp = 17;
inline constexpr int kProtoAny = 256;
inline constexpr int kProfilesPrivate = 3;  // domain and private networks
inline constexpr int kProfilesPublic = 7;   // also public networks
inline constexpr int kProfilesAll = 2147483647;
inline constexpr std::string_view kGroup = "Kitebarrow";

struct FirewallRule {
  std::string name;
  std::string app;
  std::string group;
  int action = 0;    // kActionBlock or kActionAllow
  int protocol = 0;  // kProtoTcp, kProtoUdp or kProtoAny
  int profiles = 0;  // bit mask: 1 domain, 2 private, 4 public; kProfilesAll
  bool enabled = false;
  bool inbound = false;
};

// The outcome of a check.
struct FirewallState {
  std::string status;    // "none", "blocked", "ok", "wrongpath" or "na"
  std::string exe;       // the executable that was checked
  std::string rule_exe;  // for "wrongpath": the program path of the rule that caused it
  std::string mode;      // for "ok": "private" or "public"
};

// One record per line "name|app|action|protocol|profiles|enabled|direction|group";
// shorter lines are skipped, fields after the eighth ignored.
std::vector<FirewallRule> parse_firewall_lines(std::string_view output);

using FileExists = std::function<bool(const std::string& path)>;

// Judges the rules for `exe`: a block rule wins at once; TCP and UDP both allowed give
// "ok"; an own-group allow rule for a program file that is gone gives "wrongpath".
FirewallState evaluate_firewall(const std::string& exe, const std::vector<FirewallRule>& rules,
                                const FileExists& exists);

// Whether two paths name the same file, compared as the rule store does: "/" read as
// "\", doubled separators and "." and ".." elements removed, letter case ignored.
bool same_path(std::string_view a, std::string_view b);

// True when `path` can be examined without error.
bool file_exists(const std::string& path);

}  // namespace kb::firewall
