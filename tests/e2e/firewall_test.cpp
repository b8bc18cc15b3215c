// The program's firewall check and change against real nftables, each test in network
// namespaces of its own, with a ruleset of "the user's" that drops inbound traffic and a
// later chain whose counters show what got through.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/waiter.hpp"
#include "tests/e2e/process.hpp"

namespace kb::e2e {
namespace {

namespace fs = std::filesystem;
using util::Json;

constexpr const char* kPublicIp[2] = {"203.0.113.1", "203.0.113.2"};  // no private range
constexpr int kControlPort = 4999;
constexpr int kNobody = 65534;

std::string nft_path() {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// Put before a program, runs it as the user nobody.
std::vector<std::string> as_nobody() {
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
          "--clear-groups"};
}

struct FirewallProgram : ::testing::Test {
  VethPair lan;
  Instance inst{"fw"};
  std::string nft = nft_path();

  void SetUp() override {
    if (::geteuid() != 0) KB_SKIP_OR_FAIL("needs root (nftables in a network namespace)");
    if (nft.empty()) KB_SKIP_OR_FAIL("nft (nftables) is not installed");
    if (lan.error) KB_SKIP_OR_FAIL(*lan.error);
    inst.netns = lan.ns[0];
    inst.path = "/usr/sbin:/usr/bin:/bin";
    for (int side : {0, 1}) {
      ASSERT_EQ(run_in(lan.ns[side], {"/usr/sbin/ip", "addr", "add", std::string(kPublicIp[side]) + "/24", "dev",
                                      VethPair::kDev[side]}),
                0);
    }
  }

  // The user's table: inbound dropped but loopback and the control port; `extra` goes
  // into its input chain. The probe table counts what passed, at a later priority.
  void load_rules(const std::string& extra = "") {
    const std::string port = std::to_string(inst.p2p_port);
    const std::string text =
        "table inet user {\n chain input {\n  type filter hook input priority 0; policy drop;\n"
        "  iif lo accept\n  udp dport " +
        std::to_string(kControlPort) + " accept\n" + extra +
        " }\n}\ntable inet probe {\n chain input {\n  type filter hook input priority 10;\n"
        "  tcp dport " +
        port + " counter comment \"probe-tcp\"\n  udp dport " + port + " counter comment \"probe-udp\"\n  udp dport " +
        std::to_string(kControlPort) + " counter comment \"control\"\n }\n}\n";
    const auto file = inst.root / "rules.nft";
    std::ofstream(file) << text;
    ASSERT_EQ(run_in(lan.ns[0], {nft, "-f", file.string()}), 0) << text;
  }

  Json ruleset() {
    int status = -1;
    const auto out = output_in(lan.ns[0], {nft, "-j", "list", "ruleset"}, &status);
    EXPECT_EQ(status, 0);
    auto j = util::parse_json(out);
    return j ? (*j)["nftables"] : Json::array();
  }
  // The comments of the rules in the user's input chain, in order.
  std::vector<std::string> user_rules() {
    std::vector<std::string> out;
    for (const auto& item : ruleset()) {
      if (!item.contains("rule") || item["rule"]["table"] != "user") continue;
      const auto& r = item["rule"];
      out.push_back(r.contains("comment") ? r["comment"].get<std::string>() : r["expr"].dump());
    }
    return out;
  }
  // The packet counts of the probe table's rules, by comment.
  std::map<std::string, std::int64_t> counters() {
    std::map<std::string, std::int64_t> out;
    int status = -1;
    auto j = util::parse_json(output_in(lan.ns[0], {nft, "-j", "list", "table", "inet", "probe"}, &status));
    EXPECT_EQ(status, 0);
    if (!j) return out;
    for (const auto& item : (*j)["nftables"]) {
      if (!item.contains("rule")) continue;
      for (const auto& e : item["rule"]["expr"]) {
        if (e.contains("counter")) out[item["rule"].value("comment", "")] = e["counter"]["packets"].get<std::int64_t>();
      }
    }
    return out;
  }

  // Whether a TCP SYN or a UDP datagram from `src` on the other side reaches the port past
  // the user's chain. A control datagram sent after it on the same CPU is always let
  // through; once it is counted, the probe before it has been judged.
  bool passes(const char* src, bool tcp) {
    const std::string probe = tcp ? "probe-tcp" : "probe-udp";
    const auto before = counters();
    int probe_fd = -1;
    on_thread_in(lan.ns[1], [&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(static_cast<unsigned>(::sched_getcpu()), &one);
      ::sched_setaffinity(0, sizeof one, &one);
      auto addr = [](const char* ip, int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        return a;
      };
      const auto from = addr(src, 0);
      const auto to = addr(VethPair::kIp[0], inst.p2p_port);
      probe_fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::bind(probe_fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
      if (tcp) {
        (void)::connect(probe_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);  // in progress
      } else {
        ASSERT_EQ(::sendto(probe_fd, "p", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
      }
      const int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::bind(ctl, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
      const auto ctl_to = addr(VethPair::kIp[0], kControlPort);
      ASSERT_EQ(::sendto(ctl, "c", 1, 0, reinterpret_cast<const sockaddr*>(&ctl_to), sizeof ctl_to), 1);
      ::close(ctl);
    });
    std::map<std::string, std::int64_t> after;
    EXPECT_TRUE(util::testing::eventually([&] {
      after = counters();
      return after["control"] > before.at("control");
    }));
    const bool passed = after[probe] > before.at(probe);
    if (probe_fd >= 0) ::close(probe_fd);
    return passed;
  }

  void start() {
    inst.spawn();
    ASSERT_TRUE(inst.wait_ready());
  }
  // The firewall view once the start-up check has ended.
  Json checked_view() {
    Json fw;
    EXPECT_TRUE(util::testing::eventually([&] {
      fw = inst.state()["firewall"];
      return fw.is_object() && fw["status"] != "checking";
    }));
    return fw;
  }
  Json apply(const std::string& mode) {
    return inst.post("/api/firewall/apply", util::dump_compact(Json{{"mode", mode}}))["firewall"];
  }
};

TEST_F(FirewallProgram, NotAvailableWithoutAFilterThenNone) {
  start();
  EXPECT_EQ(checked_view()["status"], "na");
  load_rules();
  const auto fw = inst.post("/api/firewall/check")["firewall"];
  EXPECT_EQ(fw["status"], "none");
  EXPECT_EQ(fw["exe"], KB_PROGRAM);
}

TEST_F(FirewallProgram, PrivatePublicAndRemove) {
  load_rules();
  start();
  EXPECT_EQ(checked_view()["status"], "none");
  EXPECT_FALSE(passes(VethPair::kIp[1], true));

  auto fw = apply("private");
  EXPECT_EQ(fw["status"], "ok");
  EXPECT_EQ(fw["mode"], "private");
  EXPECT_EQ(fw["error"], "");
  EXPECT_EQ(fw["lastMode"], "private");
  EXPECT_EQ(fw["asked"], true);
  EXPECT_TRUE(passes(VethPair::kIp[1], true));
  EXPECT_TRUE(passes(VethPair::kIp[1], false));
  EXPECT_FALSE(passes(kPublicIp[1], true));
  EXPECT_FALSE(passes(kPublicIp[1], false));

  fw = apply("public");
  EXPECT_EQ(fw["status"], "ok");
  EXPECT_EQ(fw["mode"], "public");
  EXPECT_TRUE(passes(kPublicIp[1], true));
  EXPECT_TRUE(passes(kPublicIp[1], false));
  const std::string folder = fs::path(KB_PROGRAM).parent_path().filename().string();
  const std::string file = fs::path(KB_PROGRAM).filename().string();
  // Ours at the top, the private ones gone; the user's rules as they were.
  const auto rules = user_rules();
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].substr(0, 17), "Kitebarrow (UDP) ");
  EXPECT_EQ(rules[1], "Kitebarrow (TCP) " + folder + " - " + file);

  fw = apply("remove");
  EXPECT_EQ(fw["status"], "none");
  EXPECT_EQ(fw["lastMode"], "");
  EXPECT_FALSE(passes(kPublicIp[1], true));
  EXPECT_FALSE(passes(VethPair::kIp[1], false));
  EXPECT_EQ(user_rules().size(), 2u);
}

TEST_F(FirewallProgram, UsersDropRuleIsRespected) {
  load_rules("  tcp dport " + std::to_string(inst.p2p_port) + " drop\n");
  start();
  EXPECT_EQ(checked_view()["status"], "blocked");
  const auto before = user_rules();
  const auto fw = apply("private");
  EXPECT_EQ(fw["status"], "blocked");
  EXPECT_EQ(fw["error"], "firewall helper exit code 4");
  EXPECT_EQ(fw["lastMode"], "");
  EXPECT_EQ(user_rules(), before);
  EXPECT_FALSE(passes(VethPair::kIp[1], true));
}

TEST_F(FirewallProgram, UnknownModeIsRefused) {
  start();
  const auto e = inst.post("/api/firewall/apply", R"({"mode":"open"})", 400);
  EXPECT_EQ(e["code"], "err.fw.mode");
  EXPECT_EQ(e["error"], "");
}

TEST_F(FirewallProgram, FolderNameWithNftSyntaxDoesNoHarm) {
  const std::string name = "x\" ; flush ruleset ; add table ip evil { } ; \"";
  const auto dir = inst.root / name;
  fs::create_directories(dir);
  const auto exe = dir / "kitebarrow";
  std::error_code ec;
  fs::create_hard_link(KB_PROGRAM, exe, ec);
  if (ec) fs::copy_file(KB_PROGRAM, exe);
  inst.program = exe.string();
  load_rules();
  start();
  const auto fw = apply("public");
  EXPECT_EQ(fw["status"], "ok");
  EXPECT_EQ(fw["exe"], exe.string());
  bool evil = false, probe = false;
  for (const auto& item : ruleset()) {
    if (item.contains("table")) {
      evil = evil || item["table"]["name"] == "evil";
      probe = probe || item["table"]["name"] == "probe";
    }
  }
  EXPECT_FALSE(evil);
  EXPECT_TRUE(probe);
  const auto rules = user_rules();
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[1], "Kitebarrow (TCP) " + name + " - kitebarrow");
}

// The program as an ordinary user: pkexec (a fake here) runs the helper.
TEST_F(FirewallProgram, PkexecDeclinesOrPassesTheHelpersCodeThrough) {
  if (::access(as_nobody()[0].c_str(), X_OK) != 0) KB_SKIP_OR_FAIL("setpriv (util-linux) is not installed");
  const auto bin = inst.root / "bin";
  fs::create_directories(bin);
  const auto args_file = inst.root / "pkexec-args";
  const auto pkexec = bin / "pkexec";
  auto write_pkexec = [&](const std::string& body) {
    std::ofstream(pkexec) << "#!/bin/sh\necho \"$@\" > '" << args_file.string() << "'\n" << body << "\n";
    fs::permissions(pkexec, fs::perms(0755));
  };
  write_pkexec("exit 126");
  load_rules();
  inst.path = bin.string() + ":/usr/sbin:/usr/bin:/bin";
  inst.wrapper = as_nobody();
  for (const auto& p : fs::recursive_directory_iterator(inst.root))
    ASSERT_EQ(::lchown(p.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(inst.root.c_str(), kNobody, kNobody), 0);
  start();
  EXPECT_EQ(checked_view()["status"], "na");  // an ordinary user may not list the ruleset

  auto fw = apply("public");
  EXPECT_EQ(fw["declined"], true);
  EXPECT_EQ(fw["error"], "");
  EXPECT_EQ(fw["asked"], true);
  EXPECT_EQ(fw["lastMode"], "");
  std::ifstream args(args_file);
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, std::string(KB_PROGRAM) + " --setup-firewall=public --port=" + std::to_string(inst.p2p_port));

  write_pkexec("exec \"$@\"");  // the helper runs as the same ordinary user: not elevated
  fw = apply("private");
  EXPECT_EQ(fw["declined"], false);
  EXPECT_EQ(fw["error"], "firewall helper exit code 3");
  EXPECT_EQ(user_rules().size(), 2u);
}

TEST_F(FirewallProgram, HelperExitCodes) {
  if (::access(as_nobody()[0].c_str(), X_OK) != 0) KB_SKIP_OR_FAIL("setpriv (util-linux) is not installed");
  load_rules();
  struct Case {
    std::vector<std::string> wrapper;
    std::vector<std::string> args;
    int code;
  };
  const auto nobody = as_nobody();
  const Case cases[] = {
      {{}, {"--setup-firewall=Private"}, 2},
      {{}, {"-setup-firewall=open", "--port=4001"}, 2},
      {{}, {"--setup-firewall=public", "--port=x"}, 2},
      {nobody, {"--setup-firewall=public"}, 3},
  };
  for (const auto& c : cases) {
    inst.wrapper = c.wrapper;
    const auto pid = inst.spawn(c.args, false);
    EXPECT_EQ(inst.wait_exit(pid), c.code) << c.args[0];
  }
  EXPECT_EQ(user_rules().size(), 2u);
  // As root the helper itself changes the rules and agrees with its re-check.
  inst.wrapper.clear();
  const auto pid = inst.spawn({"--setup-firewall=private", "--port=" + std::to_string(inst.p2p_port)}, false);
  EXPECT_EQ(inst.wait_exit(pid), 0);
  EXPECT_EQ(user_rules().size(), 2u + 4u);  // inet: IPv4 and IPv6 sources, TCP and UDP
  EXPECT_TRUE(passes(VethPair::kIp[1], false));
}

}  // namespace
}  // namespace kb::e2e
