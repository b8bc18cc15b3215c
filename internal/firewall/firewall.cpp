#include "internal/firewall/firewall.hpp"

#include "internal/firewall/nft_batch.hpp"
#include "internal/firewall/nft_read.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/json.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::firewall {
namespace {

// The listing, or nothing when nft cannot be run or gave no usable answer.
std::optional<std::string> list_ruleset(const System& sys, const std::string& nft) {
  auto ran = sys.run({nft, "-j", "list", "ruleset"}, "", kCheckLimit);
  if (ran && ran->status == 0) return std::move(ran->output);
  // A failure that still printed something is read for what it printed.
  if (ran && !util::trim_space(ran->output).empty()) return std::move(ran->output);
  return std::nullopt;
}

std::vector<std::string> helper_args(const std::string& exe, std::string_view mode, int port) {
  return {exe, "--setup-firewall=" + std::string(mode), "--port=" + std::to_string(port)};
}

}  // namespace

bool valid_mode(std::string_view mode) { return mode == "private" || mode == "public" || mode == "remove"; }

FirewallState firewall_check(const System& sys, const std::string& exe, int port) {
  const FirewallState na{"na", exe, "", ""};
  const auto nft = sys.find_program("nft");
  if (!nft) return na;
  const auto listing = list_ruleset(sys, *nft);
  if (!listing) return na;
  const auto rs = read_ruleset(*listing, exe, port);
  if (!rs) return na;
  return state_of(*rs, exe);
}

int firewall_helper(const System& sys, std::string_view mode, const std::optional<std::string>& exe, int port) {
  if (!valid_mode(mode)) return kExitBadMode;
  if (!sys.elevated()) return kExitNotElevated;
  if (!exe) return kExitFailed;
  const auto nft = sys.find_program("nft");
  if (!nft) return kExitFailed;
  const auto listing = list_ruleset(sys, *nft);
  if (!listing) return kExitFailed;
  const auto rs = read_ruleset(*listing, *exe, port);
  if (!rs) return kExitFailed;
  // A rule that blocks the port is the user's choice: it stays, and nothing is added.
  std::vector<ChainRef> open_in;
  if (mode != "remove" && state_of(*rs, *exe).status != "blocked") {
    for (const auto& fc : rs->filtering) open_in.push_back(fc.chain);
  }
  const auto batch = change_batch(rs->ours, open_in, *exe, mode, port);
  if (has_commands(batch)) {
    auto ran = sys.run({*nft, "-j", "-f", "-"}, util::dump_compact(batch), kChangeLimit);
    if (!ran || ran->status != 0) return kExitFailed;
  }
  const bool ok = firewall_check(sys, *exe, port).status == "ok";
  if (mode == "remove") return ok ? kExitFailed : kExitDone;
  return ok ? kExitDone : kExitFailed;
}

ApplyOutcome firewall_apply(const System& sys, std::string_view mode, const std::optional<std::string>& exe, int port) {
  ApplyOutcome out;
  if (!exe) {
    out.error = Error("executable path unknown");
    return out;
  }
  auto argv = helper_args(*exe, mode, port);
  if (!sys.elevated()) {
    const auto pkexec = sys.find_program("pkexec");
    if (!pkexec) {
      out.error = Error("pkexec not found");
      return out;
    }
    argv.insert(argv.begin(), *pkexec);
  }
  auto waited = sys.run_unkilled(argv, kHelperLimit);
  if (!waited) {
    out.error = waited.error();
  } else if (!*waited) {
    out.error = Error("timeout waiting for the firewall helper");
  } else if (**waited == kExitDeclined) {
    out.declined = true;
  } else if (**waited != 0) {
    out.error = Error(util::sprintf("firewall helper exit code %d", **waited));
  }
  return out;
}

}  // namespace kb::firewall
