#include "internal/firewall/firewall.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/util/text/json.hpp"

namespace kb::firewall {
namespace {

std::string listing_of(const std::string& name) {
  std::ifstream in(std::string(KB_SOURCE_DIR) + "/internal/firewall/testdata/" + name + ".json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A system whose nft answers from a fixture; a batch it is given changes the listing to
// `after`.
struct FakeNft {
  bool have_nft = true;
  bool root = true;
  std::string listing;
  std::string after;
  int list_status = 0;
  bool list_output_on_failure = false;
  int batch_status = 0;
  std::vector<std::string> batches;
  std::vector<std::vector<std::string>> started;
  Result<std::optional<int>> helper_result = std::optional<int>(0);
  bool have_pkexec = true;

  System system() {
    System s;
    s.find_program = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "nft" && have_nft) return "/usr/sbin/nft";
      if (name == "pkexec" && have_pkexec) return "/usr/bin/pkexec";
      return std::nullopt;
    };
    s.elevated = [this] { return root; };
    s.run = [this](const std::vector<std::string>& argv, std::string_view input,
                   std::chrono::milliseconds) -> Result<Ran> {
      if (argv == std::vector<std::string>{"/usr/sbin/nft", "-j", "list", "ruleset"}) {
        return Ran{list_status, list_status == 0 || list_output_on_failure ? listing : ""};
      }
      if (argv == std::vector<std::string>{"/usr/sbin/nft", "-j", "-f", "-"}) {
        batches.emplace_back(input);
        if (batch_status == 0) listing = after;
        return Ran{batch_status, ""};
      }
      return fail("unexpected program");
    };
    s.run_unkilled = [this](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
      EXPECT_EQ(limit, kHelperLimit);
      started.push_back(argv);
      return helper_result;
    };
    return s;
  }
};

const std::string kHelperExe = "/opt/kb/kitebarrow";

TEST(FirewallCheck, NotAvailable) {
  FakeNft missing;
  missing.have_nft = false;
  EXPECT_EQ(firewall_check(missing.system(), kHelperExe, 4001).status, "na");
  FakeNft refused;  // an ordinary user may not list the ruleset
  refused.list_status = 1;
  refused.listing = listing_of("plain_drop");
  const auto st = firewall_check(refused.system(), kHelperExe, 4001);
  EXPECT_EQ(st.status, "na");
  EXPECT_EQ(st.exe, kHelperExe);
  FakeNft open;
  open.listing = listing_of("jump_open");
  EXPECT_EQ(firewall_check(open.system(), kHelperExe, 4001).status, "ok");
  // A failing nft that still printed a listing is read for it.
  FakeNft failed_with_output = open;
  failed_with_output.list_status = 1;
  failed_with_output.list_output_on_failure = true;
  EXPECT_EQ(firewall_check(failed_with_output.system(), kHelperExe, 4001).status, "ok");
}

TEST(FirewallHelper, ExitCodes) {
  struct Case {
    const char* what;
    std::string mode;
    bool root;
    bool exe;
    const char* before;
    const char* after;
    int batch_status;
    int code;
    std::size_t batches;
  };
  const Case cases[] = {
      {"mode letter case", "Private", true, true, "plain_drop", "two_tables", 0, kExitBadMode, 0},
      {"unknown mode", "open", false, true, "plain_drop", "two_tables", 0, kExitBadMode, 0},
      {"not root", "public", false, true, "plain_drop", "two_tables", 0, kExitNotElevated, 0},
      {"no executable", "public", true, false, "plain_drop", "two_tables", 0, kExitFailed, 0},
      {"opened", "private", true, true, "plain_drop", "two_tables", 0, kExitDone, 1},
      {"nft refuses the batch", "public", true, true, "plain_drop", "two_tables", 1, kExitFailed, 1},
      {"re-check disagrees", "public", true, true, "plain_drop", "tcp_only", 0, kExitFailed, 1},
      {"a user's block stays", "public", true, true, "mixed", "mixed", 0, kExitFailed, 1},
      {"remove, closed after", "remove", true, true, "two_tables", "plain_drop", 0, kExitDone, 1},
      {"remove, still open by others", "remove", true, true, "two_tables", "jump_open", 0, kExitFailed, 1},
      {"remove with nothing of ours", "remove", true, true, "plain_drop", "", 0, kExitDone, 0},
  };
  for (const auto& c : cases) {
    FakeNft f;
    f.root = c.root;
    f.listing = listing_of(c.before);
    f.after = c.after[0] ? listing_of(c.after) : "";
    f.batch_status = c.batch_status;
    const auto exe = c.exe ? std::optional<std::string>(kHelperExe) : std::nullopt;
    EXPECT_EQ(firewall_helper(f.system(), c.mode, exe, 4001), c.code) << c.what;
    EXPECT_EQ(f.batches.size(), c.batches) << c.what;
  }
}

TEST(FirewallHelper, BlockedPortGetsOnlyTheRemoval) {
  FakeNft f;
  f.listing = listing_of("mixed");
  f.after = f.listing;
  EXPECT_EQ(firewall_helper(f.system(), "public", kHelperExe, 4001), kExitFailed);
  ASSERT_EQ(f.batches.size(), 1u);
  const auto batch = util::parse_json(f.batches[0]);
  ASSERT_TRUE(batch);
  ASSERT_EQ((*batch)["nftables"].size(), 2u);
  EXPECT_TRUE((*batch)["nftables"][1].contains("delete"));
}

TEST(FirewallApply, Outcomes) {
  struct Case {
    const char* what;
    bool root;
    bool have_pkexec;
    Result<std::optional<int>> waited;
    bool declined;
    const char* error;
    std::vector<std::string> argv;
  };
  const std::vector<std::string> direct{kHelperExe, "--setup-firewall=public", "--port=4123"};
  std::vector<std::string> via = direct;
  via.insert(via.begin(), "/usr/bin/pkexec");
  const Case cases[] = {
      {"root runs it directly", true, false, std::optional<int>(0), false, "", direct},
      {"pkexec", false, true, std::optional<int>(0), false, "", via},
      {"declined", false, true, std::optional<int>(126), true, "", via},
      {"helper code", false, true, std::optional<int>(4), false, "firewall helper exit code 4", via},
      {"not authorised", false, true, std::optional<int>(127), false, "firewall helper exit code 127", via},
      {"time out", false, true, std::optional<int>(), false, "timeout waiting for the firewall helper", via},
      {"no start", true, true, fail("start: no such file"), false, "start: no such file", direct},
      {"no pkexec", false, false, std::optional<int>(0), false, "pkexec not found", {}},
  };
  for (const auto& c : cases) {
    FakeNft f;
    f.root = c.root;
    f.have_pkexec = c.have_pkexec;
    f.helper_result = c.waited;
    const auto out = firewall_apply(f.system(), "public", kHelperExe, 4123);
    EXPECT_EQ(out.declined, c.declined) << c.what;
    EXPECT_EQ(out.error ? out.error->message() : "", c.error) << c.what;
    if (c.argv.empty()) {
      EXPECT_TRUE(f.started.empty()) << c.what;
    } else {
      ASSERT_EQ(f.started.size(), 1u) << c.what;
      EXPECT_EQ(f.started[0], c.argv) << c.what;
    }
  }
  FakeNft f;
  EXPECT_EQ(firewall_apply(f.system(), "public", std::nullopt, 4001).error->message(), "executable path unknown");
}

}  // namespace
}  // namespace kb::firewall
