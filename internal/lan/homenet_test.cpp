#include "internal/lan/homenet.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/util/sys/files.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::lan {
namespace {

using winutil::test_support::TempDir;

IfaceAddr v4(const char* ip, std::vector<std::uint8_t> mask) { return {asio::ip::make_address(ip), std::move(mask)}; }
const std::vector<std::uint8_t> k24 = {255, 255, 255, 0};

Iface up(std::string name, std::vector<IfaceAddr> addrs) {
  Iface f;
  f.name = std::move(name);
  f.up = true;
  f.addrs = std::move(addrs);
  return f;
}

NetSources fed(std::vector<Iface> ifaces) {
  NetSources s;
  s.interfaces = [ifaces] { return ifaces; };
  s.arp_file = "/nonexistent/arp";
  s.route_file = "/nonexistent/route";
  s.arp_command = {"/nonexistent/arp", "-a"};
  s.route_command = {"/nonexistent/route", "print", "-4", "0.0.0.0"};
  return s;
}

TEST(IfaceNets, SkipRulesAndNarrowing) {
  Iface down = up("eth9", {v4("192.168.9.2", k24)});
  down.up = false;
  Iface loop = up("lo", {v4("10.1.1.1", {255, 0, 0, 0})});
  loop.loopback = true;
  Iface ppp = up("ppp0", {v4("10.64.0.2", {255, 255, 255, 255})});
  ppp.point_to_point = true;
  const std::vector<std::uint8_t> mapped_mask = {255, 255, 255, 255, 255, 255, 255, 255,
                                                 255, 255, 255, 255, 255, 255, 0,   0};

  const struct {
    const char* what;
    std::vector<Iface> ifaces;
    std::vector<std::string> want;
  } cases[] = {
      {"a /22 narrows to its /24", {up("eth0", {v4("10.0.0.5", {255, 255, 252, 0})})}, {"10.0.0.5 in 10.0.0.0/24"}},
      {"a /25 stays", {up("eth0", {v4("192.168.1.130", {255, 255, 255, 128})})}, {"192.168.1.130 in 192.168.1.128/25"}},
      {"a /12 narrows", {up("eth0", {v4("172.16.5.9", {255, 240, 0, 0})})}, {"172.16.5.9 in 172.16.5.0/24"}},
      {"public, IPv6 and unmasked addresses give nothing",
       {up("eth0", {v4("8.8.4.4", k24), v4("172.32.0.1", k24), v4("fe80::1", std::vector<std::uint8_t>(16, 255)),
                    v4("192.168.3.3", {})})},
       {}},
      {"IPv4 in IPv6 form", {up("eth0", {v4("::ffff:192.168.4.4", mapped_mask)})}, {"192.168.4.4 in 192.168.4.0/24"}},
      {"a mask that is no prefix",
       {up("eth0", {v4("10.2.3.4", {255, 255, 0, 255})})},
       {"10.2.3.4 in 10.2.0.4/ffff00ff"}},
      {"down, loopback and point-to-point", {down, loop, ppp}, {}},
      {"skipped names",
       {up("vEthernet (WSL)", {v4("192.168.50.2", k24)}),
        up("Tailscale", {v4("10.7.0.1", k24)}),
        up("br-1f2e3d", {v4("172.18.0.1", k24)}),
        up("virbr0", {v4("192.168.122.1", k24)}),
        up("lxcbr0", {v4("10.0.3.1", k24)}),
        up("cni0", {v4("10.22.0.1", k24)}),
        up("flannel.1", {v4("10.244.0.1", k24)}),
        up("podman1", {v4("10.88.0.1", k24)}),
        up("wg0", {v4("10.8.0.1", k24)}),
        up("tun0", {v4("10.9.8.1", k24)}),
        up("ztabc", {v4("10.147.0.1", k24)}),
        up("docker0", {v4("172.17.0.1", k24)}),
        up("My VPN", {v4("10.6.0.1", k24)}),
        up("TAP-Windows", {v4("10.5.0.1", k24)}),
        up("Npcap Loopback", {v4("10.4.0.1", k24)}),
        up("VMware Network Adapter", {v4("192.168.80.1", k24)}),
        up("VirtualBox Host-Only", {v4("192.168.56.1", k24)}),
        up("Hyper-V", {v4("192.168.60.1", k24)}),
        up("Bluetooth PAN", {v4("192.168.44.1", k24)}),
        up("ZeroTier One", {v4("10.3.0.1", k24)}),
        up("Loopback Pseudo", {v4("10.2.0.1", k24)})},
       {}},
      {"one /24 on two interfaces, in the system's order",
       {up("wlan0", {v4("192.168.1.77", k24)}), up("eth0", {v4("192.168.1.23", k24), v4("10.10.0.2", k24)})},
       {"192.168.1.77 in 192.168.1.0/24", "192.168.1.23 in 192.168.1.0/24", "10.10.0.2 in 10.10.0.0/24"}},
  };
  for (const auto& c : cases) EXPECT_EQ(local_subnets(fed(c.ifaces)), c.want) << c.what;
}

TEST(IfaceNets, SystemInterfacesHaveNamesAndOrder) {
  // Only the shape: this machine's interfaces are none of the test's business, but
  // loopback is there (the suite runs in a namespace with lo up) and gives no network.
  const auto ifaces = system_interfaces();
  const auto lo = std::ranges::find(ifaces, std::string("lo"), &Iface::name);
  ASSERT_NE(lo, ifaces.end());
  EXPECT_TRUE(lo->loopback);
  EXPECT_TRUE(iface_nets({*lo}).empty());
}

void write(const std::filesystem::path& p, std::string_view text, mode_t mode = 0644) {
  ASSERT_TRUE(util::write_file(p, text, mode).has_value()) << p;
}

constexpr std::string_view kProcArp =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "192.168.1.1      0x1         0x2         AA:BB:CC:00:11:22     *        eth0\n"
    "192.168.1.50     0x1         0x0         00:00:00:00:00:00     *        eth0\n"
    "192.168.1.60     0x1         0x2         de:ad:be:ef:00:01     *        eth0\n"
    "short line\n";

constexpr std::string_view kProcRoute =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "eth0\t00000000\t00000000\t0001\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth1\t00000000\t0102A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n";

TEST(SystemTables, ProcFiles) {
  EXPECT_EQ(parse_proc_arp(kProcArp), (std::map<std::string, std::string>{{"192.168.1.1", "aa:bb:cc:00:11:22"},
                                                                          {"192.168.1.60", "de:ad:be:ef:00:01"}}));
  // The header line never counts, even when it looks like an entry.
  EXPECT_TRUE(parse_proc_arp("10.0.0.1 0x1 0x2 aa:aa:aa:aa:aa:aa * eth0\n").empty());

  const struct {
    std::string_view text;
    std::string want;
  } routes[] = {
      {kProcRoute, "192.168.1.1"},  // the direct route before it is no default gateway
      {"Iface Destination Gateway\neth0 00000000 00000000\neth0 0001A8C0 0101A8C0\n", ""},
      {"Iface Destination Gateway\neth0 00000000 0A0B0C0D\n", "13.12.11.10"},
      {"Iface Destination Gateway\neth0 00000000 zz\neth0 00000000 FFFFFFFF\n", "255.255.255.255"},
      {"eth0\t00000000\t0101A8C0\n", ""},  // only a header
      {"", ""},
  };
  for (const auto& r : routes) EXPECT_EQ(parse_proc_route(r.text), r.want) << r.text;
}

TEST(SystemTables, CommandOutputs) {
  const std::string_view arp =
      "\nInterface: 192.168.1.23 --- 0xb\n"
      "  Internet Address      Physical Address      Type\n"
      "  192.168.1.1           aa-bb-cc-dd-ee-ff     dynamic\n"
      "  192.168.1.9           11-22-33-44-55-66     dynamic\n"
      "  192.168.1.255         FF-FF-FF-FF-FF-FF     static\n"
      "Interface: 10.0.0.2 --- 0xc\n"
      "  192.168.1.9\t\t01-02-03-04-05-0A     dynamic\n"
      "  10.0.0.7 aa:bb:cc:dd:ee:ff dynamic\n";
  EXPECT_EQ(parse_arp_output(arp), (std::map<std::string, std::string>{{"192.168.1.1", "aa:bb:cc:dd:ee:ff"},
                                                                       {"192.168.1.9", "01:02:03:04:05:0a"},
                                                                       {"192.168.1.255", "ff:ff:ff:ff:ff:ff"}}));

  const std::string_view route =
      "IPv4 Route Table\n"
      "===========================================================================\n"
      "Active Routes:\n"
      "Network Destination        Netmask          Gateway       Interface  Metric\n"
      "          0.0.0.0          0.0.0.0         On-link     192.168.1.23     25\n"
      "          0.0.0.0          0.0.0.0      192.168.1.1     192.168.1.23     25\n"
      "          0.0.0.0          0.0.0.0         10.0.0.1         10.0.0.2     35\n";
  EXPECT_EQ(parse_route_output(route), "192.168.1.1");
  EXPECT_EQ(parse_route_output("0.0.0.0 0.0.0.0 fe80::1\n"), "fe80::1");
  EXPECT_EQ(parse_route_output("0.0.0.0 0.0.0.0 fe80::1%eth0\n0.0.0.0 0.0.0.0\n"), "");
}

// A stand-in for "arp" or "route": it records its arguments and prints `output`.
std::vector<std::string> stand_in(const TempDir& dir, const std::string& name, std::string_view output,
                                  std::string_view extra = "") {
  const auto out_file = dir.path() / (name + ".out");
  write(out_file, output);
  const auto script = dir.path() / name;
  write(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n" + std::string(extra) + "cat \"$0.out\"\n", 0755);
  return {script.native()};
}

std::string recorded_args(const std::filesystem::path& script) {
  auto text = util::read_file(script.native() + ".args");
  return text ? *text : "";
}

TEST(SystemTables, FilesFirstThenCommands) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  NetSources src = fed({});
  src.arp_command = stand_in(dir, "arp", "  192.168.1.1   aa-bb-cc-dd-ee-ff   dynamic\n");
  src.arp_command.push_back("-a");
  src.route_command = stand_in(dir, "route", "  0.0.0.0  0.0.0.0  192.168.1.254  192.168.1.23  25\n");
  for (const char* a : {"print", "-4", "0.0.0.0"}) src.route_command.push_back(a);

  // No files: the commands, with their arguments as given.
  EXPECT_EQ(arp_table(src), (std::map<std::string, std::string>{{"192.168.1.1", "aa:bb:cc:dd:ee:ff"}}));
  EXPECT_EQ(recorded_args(src.arp_command[0]), "-a\n");
  EXPECT_EQ(default_gateway(src), "192.168.1.254");
  EXPECT_EQ(recorded_args(src.route_command[0]), "print\n-4\n0.0.0.0\n");

  // Readable files win; a route file without a default gateway still asks the command.
  src.arp_file = dir.path() / "proc_arp";
  src.route_file = dir.path() / "proc_route";
  write(src.arp_file, "IP address HW type Flags HW address Mask Device\n");
  write(src.route_file, kProcRoute);
  EXPECT_TRUE(arp_table(src).empty());
  EXPECT_EQ(default_gateway(src), "192.168.1.1");
  write(src.route_file, "Iface Destination Gateway\n");
  EXPECT_EQ(default_gateway(src), "192.168.1.254");
}

TEST(SystemTables, FailedOrSlowCommandsGiveNothing) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  NetSources src = fed({});
  src.command_deadline = std::chrono::milliseconds(50);
  const struct {
    const char* what;
    std::string extra;
  } cases[] = {
      {"exit status 1", "exit 1\n"},
      {"past the deadline", "exec /bin/sleep 600\n"},
  };
  for (const auto& c : cases) {
    src.arp_command = stand_in(dir, "arp", "  192.168.1.1   aa-bb-cc-dd-ee-ff   dynamic\n", c.extra);
    src.route_command = stand_in(dir, "route", "0.0.0.0 0.0.0.0 192.168.1.254\n", c.extra);
    EXPECT_TRUE(arp_table(src).empty()) << c.what;
    EXPECT_EQ(default_gateway(src), "") << c.what;
  }
  src.arp_command = {"arp", "-a"};  // never looked up on PATH
  EXPECT_TRUE(arp_table(fed({})).empty());
  EXPECT_TRUE(arp_table(src).empty());
}

TEST(CurrentNet, LiveReadingAndTestFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  NetSources src =
      fed({up("eth0", {v4("192.168.2.40", k24), v4("192.168.10.3", k24)}), up("eth1", {v4("192.168.2.41", k24)})});
  src.arp_file = dir.path() / "proc_arp";
  src.route_file = dir.path() / "proc_route";
  write(src.arp_file, std::string(kProcArp) + "10.9.0.1 0x1 0x2 01:01:01:01:01:01 * eth0\n");
  write(src.route_file, kProcRoute);

  const NetSig live{{"192.168.10.0/24", "192.168.2.0/24"}, "192.168.1.1", "aa:bb:cc:00:11:22"};
  EXPECT_EQ(current_net(src), live);

  src.test_net_file = dir.path() / "net.json";
  EXPECT_EQ(current_net(src), live) << "missing test file";
  write(src.test_net_file, "{\"nets\": \"10.9.0.0/24\"}");
  EXPECT_EQ(current_net(src), live) << "unparsable test file";
  write(src.test_net_file, "{\"nets\":[\"10.9.0.0/24\"],\"gw\":\"10.9.0.1\"}");
  EXPECT_EQ(current_net(src), (NetSig{{"10.9.0.0/24"}, "10.9.0.1", ""}));

  // No gateway: no MAC looked up.
  src.test_net_file.clear();
  write(src.route_file, "Iface Destination Gateway\n");
  EXPECT_EQ(current_net(src), (NetSig{{"192.168.10.0/24", "192.168.2.0/24"}, "", ""}));
}

TEST(NetSigJson, KeysInOrderLeftOutWhenEmpty) {
  EXPECT_EQ(util::dump_compact(net_sig_json({})), "{}");
  EXPECT_EQ(util::dump_compact(net_sig_json({{"10.0.0.0/24", "192.168.1.0/24"}, "192.168.1.1", "aa:bb:cc:dd:ee:ff"})),
            "{\"nets\":[\"10.0.0.0/24\",\"192.168.1.0/24\"],\"gw\":\"192.168.1.1\",\"gwmac\":\"aa:bb:cc:dd:ee:ff\"}");
  EXPECT_EQ(util::dump_compact(net_sig_json({{}, "192.168.1.1", ""})), "{\"gw\":\"192.168.1.1\"}");

  const struct {
    std::string_view text;
    std::optional<NetSig> want;
  } reads[] = {
      {"{\"NETS\":[\"10.0.0.0/24\"],\"Gw\":\"10.0.0.1\",\"other\":1}", NetSig{{"10.0.0.0/24"}, "10.0.0.1", ""}},
      {"{\"nets\":null,\"gwmac\":\"aa\"}", NetSig{{}, "", "aa"}},
      {"{}", NetSig{}},
      {"{\"nets\":[1]}", std::nullopt},
      {"{\"gw\":5}", std::nullopt},
      {"[]", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& r : reads) EXPECT_EQ(parse_net_sig(r.text), r.want) << r.text;
}

TEST(NetRelation, Table) {
  const NetSig home{{"192.168.1.0/24"}, "192.168.1.1", "aa:aa:aa:aa:aa:aa"};
  const struct {
    const char* what;
    NetSig home, current;
    const char* want;
  } cases[] = {
      {"same gateway, current MAC unknown", home, {{"192.168.1.0/24"}, "192.168.1.1", ""}, "same"},
      {"same gateway and MAC", home, home, "same"},
      {"same gateway, home MAC unknown", {{"192.168.1.0/24"}, "192.168.1.1", ""}, home, "same"},
      {"another MAC", home, {{"192.168.1.0/24"}, "192.168.1.1", "bb:bb:bb:bb:bb:bb"}, "other"},
      {"another network", home, {{"10.0.0.0/24"}, "10.0.0.1", ""}, "other"},
      {"overlap without a gateway", home, {{"192.168.0.0/16"}, "", ""}, "unknown"},
      {"home without a gateway", {{"192.168.1.0/24"}, "", ""}, home, "unknown"},
      {"another gateway", home, {{"192.168.1.0/24"}, "192.168.1.254", ""}, "other"},
      {"home without networks", {{}, "192.168.1.1", ""}, home, "unknown"},
      {"home without networks, nothing current", {}, {}, "unknown"},
      {"current without networks", home, {{}, "192.168.1.1", "aa:aa:aa:aa:aa:aa"}, "other"},
      {"unparsable networks", {{"nonsense"}, "192.168.1.1", ""}, home, "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(net_relation(c.home, c.current), c.want) << c.what;
}

TEST(Networks, InNetsAndOverlaps) {
  const struct {
    const char* ip;
    std::vector<std::string> nets;
    bool want;
  } in[] = {
      {"192.168.1.40", {"bad", "10.0.0.0/8", "192.168.1.0/24"}, true},
      {"192.168.2.40", {"192.168.1.0/24"}, false},
      {"192.168.1.40", {"192.168.1.77/24"}, true},  // a host address names its network
      {"::ffff:192.168.1.40", {"192.168.1.0/24"}, true},
      {"192.168.1.40", {"::ffff:192.168.1.0/120"}, true},
      {"fd00::5", {"fd00::/8"}, true},
      {"fd00::5", {"0.0.0.0/0"}, false},
      {"192.168.1.40", {"::/0"}, false},
      {"192.168.1.40", {"192.168.1.0/33", "192.168.1.0/", "192.168.1.0/x", "192.168.1.0"}, false},
      {"192.168.1.40", {"192.168.1.0/024"}, true},
      {"fe80::1%eth0", {"fe80::/10"}, false},
      {"not an ip", {"0.0.0.0/0"}, false},
      {"", {}, false},
  };
  for (const auto& c : in) EXPECT_EQ(in_nets(c.ip, c.nets), c.want) << c.ip << " " << c.nets.front();

  const struct {
    std::vector<std::string> a, b;
    bool want;
  } ov[] = {
      {{"192.168.0.0/16"}, {"192.168.1.0/24"}, true},
      {{"192.168.1.0/24"}, {"192.168.0.0/16"}, true},
      {{"192.168.1.0/24"}, {"192.168.2.0/24"}, false},
      {{"bad", "10.0.0.0/24"}, {"x", "10.0.0.128/25"}, true},
      {{}, {"10.0.0.0/24"}, false},
  };
  for (const auto& c : ov) EXPECT_EQ(overlaps(c.a, c.b), c.want) << c.a.size() << " " << c.b.size();
}

TEST(GatewayKind, Table) {
  const struct {
    const char* ip;
    const char* want;
  } cases[] = {
      {"172.20.10.1", "iphone"},  {"172.20.10.0", "iphone"},   {"172.20.10.15", "iphone"},
      {"172.20.10.16", "router"}, {"192.168.43.1", "android"}, {"192.168.43.10", "router"},
      {"192.168.1.1", "router"},  {"172.20.10", "router"},     {"", "router"},
      {"garbage", "router"},      {"172.20.11.1", "router"},   {"172.20.10.1x", "iphone"},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway_kind(c.ip), c.want) << c.ip;
}

}  // namespace
}  // namespace kb::lan
