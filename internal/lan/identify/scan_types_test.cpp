#include "internal/lan/identify/scan_types.hpp"

#include <gtest/gtest.h>

#include "internal/lan/detail/oui_table.hpp"
#include "internal/util/testing/prerequisite.hpp"

namespace kb::lan {
namespace {

TEST(CleanHostName, Table) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"Living-Room.local.", "Living-Room"},
      {"Living-Room.LOCAL", "Living-Room"},
      {"printer.fritz.box", "printer"},
      {"nas.home.arpa", "nas"},
      {"admin@kitchen-pad", "kitchen-pad"},
      {"@kitchen", "@kitchen"},  // "@" first: kept whole
      {"kitchen@", "kitchen@"},  // "@" last: kept whole
      {"Kitchen (192.168.1.20)", "Kitchen"},
      {"Kitchen [10.0.0.7]  ", "Kitchen"},
      {"host.example.org", "host"},
      {"Drucker (2.OG)", "Drucker (2.OG)"},
      {"Mein Drucker.lan", "Mein Drucker"},
      {"Büro PC 1.2", "Büro PC 1.2"},  // a blank: no cut at the dot
      {"back\\slash", "backslash"},
      {"  ", ""},
      {".", ""},
      {"192.168.1.20", ""},
      {"ip-10-0-0-7", ""},
      {"IP-10-0-0-7", ""},
      {"10-0-0-7", ""},
      {"fe80::1", ""},
      {"0123456789abcdef", ""},
      {"0123456789abcde", "0123456789abcde"},
      {"android-0a1b2c3d4e5f", ""},
      {"android-0a1b2c3", "android-0a1b2c3"},
      {"LOCALHOST", ""},
      {"Unknown", ""},
      {"*", ""},
      {"tab\there", "tabhere"},
      {std::string(60, 'z'), std::string(48, 'z')},
      {"bad\xff"
       "byte",
       "bad\xef\xbf\xbd"
       "byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_host_name(c.in), c.want) << c.in;
}

TEST(SetName, FirstCandidateOfEachSourceStays) {
  Device d;
  set_name(d, "mDNS", "Speaker.local");
  set_name(d, "mDNS", "Other");
  set_name(d, "PTR", "192.168.1.4");  // rejected: the source stays free
  set_name(d, "PTR", "");
  set_name(d, "PTR", "nas.lan");
  set_name(d, "self", " my.host.name ");
  EXPECT_EQ(d.names,
            (std::map<std::string, std::string>{{"mDNS", "Speaker"}, {"PTR", "nas"}, {"self", "my.host.name"}}));
}

Device named(std::map<std::string, std::string> names, std::string name = "10.0.0.5") {
  Device d;
  d.ip = "10.0.0.5";
  d.name = std::move(name);
  d.names = std::move(names);
  return d;
}

TEST(Finalize, NameChoice) {
  const struct {
    const char* what;
    Device d;
    std::string name;
    std::string source;
  } cases[] = {
      {"PTR before HTTP", named({{"HTTP", "Title"}, {"PTR", "box"}}), "box", "PTR"},
      {"fp before SSDP", named({{"SSDP", "Upnp"}, {"fp", "Finger"}}), "Finger", "fp"},
      {"self first", named({{"self", "me"}, {"fp", "x"}}), "me", "self"},
      {"blank entry skipped", named({{"mDNS", "  "}, {"TLS", " cert "}}), "cert", "TLS"},
      {"device name", named({}, "Given"), "Given", "device"},
      {"ip stays", named({}), "10.0.0.5", ""},
      {"empty name becomes ip", named({}, ""), "10.0.0.5", ""},
  };
  for (const auto& c : cases) {
    Device d = c.d;
    finalize(d);
    EXPECT_EQ(d.name, c.name) << c.what;
    EXPECT_EQ(d.source, c.source) << c.what;
  }
  Device mhi = named({{"self", "me"}, {"fp", "Aircon"}});
  mhi.brand = "MHI";
  finalize(mhi);
  EXPECT_EQ(mhi.name, "Aircon");
  EXPECT_EQ(mhi.source, "fp");

  Device plain = named({});
  finalize(plain);
  EXPECT_FALSE(device_json(plain).contains("nameSource"));
}

TEST(Finalize, TypeKindAndShareable) {
  const auto run = [](auto setup) {
    Device d = named({});
    setup(d);
    finalize(d);
    return d;
  };
  Device shelly = run([](Device& d) { d.brand = "Shelly", d.type = "computer"; });
  EXPECT_EQ(shelly.type, "iot");
  EXPECT_EQ(shelly.kind, "iot");
  Device tv_brand = run([](Device& d) { d.brand = "Hue", d.type = "tv"; });
  EXPECT_EQ(tv_brand.type, "tv");
  Device ha = run([](Device& d) { d.brand = "Home Assistant", d.type = "camera"; });
  EXPECT_EQ(ha.type, "server");
  Device cam = run([](Device& d) { d.server = "App-webs/ Hikvision", d.type = "printer"; });
  EXPECT_EQ(cam.type, "camera");
  Device hinted = run([](Device& d) { d.hint = "camera"; });
  EXPECT_EQ(hinted.type, "camera");
  Device onvif = run([](Device& d) { d.services = {"_onvif._tcp"}; });
  EXPECT_EQ(onvif.kind, "camera");
  Device iot = run([](Device& d) { d.hint = "iot"; });
  EXPECT_EQ(iot.type, "iot");
  Device router = run([](Device& d) { d.role = "router"; });
  EXPECT_EQ(router.type, "router");
  EXPECT_TRUE(router.shareable);
  Device none = run([](Device&) {});
  EXPECT_EQ(none.type, "");
  EXPECT_EQ(none.kind, "other");
  EXPECT_TRUE(none.shareable);
  Device self = run([](Device& d) { d.role = "self"; });
  EXPECT_FALSE(self.shareable);
  Device peer = run([](Device& d) { d.peer_id = "12D3"; });
  EXPECT_FALSE(peer.shareable);
  Device vendor = run([](Device& d) { d.vendor = "Espressif (Shelly)"; });
  EXPECT_EQ(vendor.maker, "Espressif");
  EXPECT_EQ(vendor.type, "iot");

  Device other = named({{"mDNS", "Laptop"}}, "");
  other.kind = "fernhold";
  other.peer_id = "12D3";
  finalize(other);
  EXPECT_EQ(other.name, "Laptop");
  EXPECT_EQ(other.kind, "fernhold");
  EXPECT_EQ(other.type, "");
  EXPECT_EQ(other.source, "");
  EXPECT_FALSE(other.shareable);
  Device named_other = named({{"mDNS", "Laptop"}}, "Mine");
  named_other.kind = "fernhold";
  finalize(named_other);
  EXPECT_EQ(named_other.name, "Mine");
}

using Services = std::set<std::string, std::less<>>;

TEST(GuessType, KeywordGroupsAndMakers) {
  const struct {
    std::vector<std::string> names;
    std::string model, server, type, maker;
  } cases[] = {
      {{"Jane's iPhone"}, "", "", "phone", "Apple"},
      {{"android-phone"}, "", "", "phone", ""},
      {{"Galaxy Tab S8"}, "", "", "tablet", "Samsung"},
      {{"Galaxy S21"}, "", "", "phone", "Samsung"},
      {{"DESKTOP-ABC"}, "", "", "computer", ""},
      {{"Jane-PC"}, "", "", "computer", ""},
      {{"Bravia"}, "", "", "tv", "Sony"},
      {{"Living tv"}, "", "", "tv", ""},
      {{"Samsung [TV] 55"}, "", "", "tv", "Samsung"},
      {{"livingtv"}, "", "", "", ""},  // " tv" needs its blank
      {{"office"}, "OfficeJet 8010", "", "printer", "HP"},
      {{"hp envy"}, "", "", "", "HP"},
      {{"hpenvy"}, "", "", "", ""},  // "hp " needs its blank
      {{"lg oled"}, "", "", "", "LG"},
      {{"Echo Dot"}, "", "", "speaker", "Amazon"},
      {{"DiskStation"}, "", "", "nas", "Synology"},
      {{"fritz"}, "", "", "router", "AVM"},
      {{"box"}, "", "Linux UPnP/1.0 Sonos/70", "speaker", "Sonos"},
      {{"Nest Hub"}, "", "", "", "Google"},
      {{"unifi-ap"}, "", "", "", "Ubiquiti"},
  };
  for (const auto& c : cases) {
    const TypeGuess g = guess_type(c.names, {}, {}, "", c.model, "", c.server);
    EXPECT_EQ(g.type, c.type) << c.names[0];
    EXPECT_EQ(g.maker, c.maker) << c.names[0];
  }
}

TEST(GuessType, Rules) {
  const struct {
    const char* what;
    Services services;
    std::set<int> ports;
    std::string vendor, upnp, type, maker;
  } cases[] = {
      {"ipp", {"_ipp._tcp"}, {}, "", "", "printer", ""},
      {"port 9100", {}, {9100}, "", "", "printer", ""},
      {"port 631", {}, {631}, "", "", "printer", ""},
      {"cast", {"_googlecast._tcp"}, {}, "", "", "tv", ""},
      {"renderer", {}, {}, "", "urn:schemas-upnp-org:device:mediarenderer:1", "tv", ""},
      {"airplay", {"_airplay._tcp"}, {}, "", "", "tv", ""},
      {"raop with airplay", {"_airplay._tcp", "_raop._tcp"}, {}, "", "", "tv", ""},
      {"raop alone", {"_raop._tcp"}, {}, "", "", "speaker", ""},
      {"raop with ssh", {"_raop._tcp", "_ssh._tcp"}, {22}, "", "", "server", ""},
      {"spotify", {"_spotify-connect._tcp"}, {}, "", "", "speaker", ""},
      {"airplay with companion", {"_airplay._tcp", "_companion-link._tcp"}, {}, "", "", "phone", "Apple"},
      {"port 62078", {}, {62078}, "", "", "phone", "Apple"},
      {"mobdev vendor kept", {"_apple-mobdev2._tcp"}, {}, "Foxconn", "", "phone", "Foxconn"},
      {"igd", {}, {}, "", "urn:schemas-upnp-org:device:internetgatewaydevice:1", "router", ""},
      {"smb", {"_smb._tcp"}, {}, "", "", "computer", ""},
      {"port 445", {}, {445, 554}, "", "", "computer", ""},
      {"port 554", {}, {554, 22}, "", "", "camera", ""},
      {"mqtt", {}, {1883}, "", "", "server", ""},
      {"espressif", {}, {}, "Espressif (Shelly)", "", "iot", "Espressif"},
      {"tuya", {}, {}, "Tuya Smart", "", "iot", "Tuya Smart"},
      {"raspberry", {}, {}, "Raspberry Pi Trading", "", "server", "Raspberry Pi Trading"},
      {"nothing", {}, {80}, "", "", "", ""},
  };
  for (const auto& c : cases) {
    const TypeGuess g = guess_type({"box"}, c.services, c.ports, c.vendor, "", c.upnp, "");
    EXPECT_EQ(g.type, c.type) << c.what;
    EXPECT_EQ(g.maker, c.maker) << c.what;
  }
}

TEST(GuessCameraBrand, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"Hikvision-Webs", "hikvision"},
      {"DAHUA", "dahua"},
      {"Reolink", "reolink"},
      {"AXIS P1375", "axis"},
      {"Amcrest", "amcrest"},
      {"Foscam", "foscam"},
      {"Tapo C200", "tapo"},
      {"TP-Link IPC", "tapo"},
      {"Uniview", "uniview"},
      {"VIVOTEK", "vivotek"},
      {"EZVIZ", "ezviz"},
      {"Wyze", "wyze"},
      {"Ubiquiti G4", "unifi"},
      {"UniFi Protect", "unifi"},
      {"hikvision dahua", "hikvision"},
      {"nginx", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(guess_camera_brand(in), want) << in;
}

TEST(ShellyModels, Table) {
  const auto& m = shelly_models();
  EXPECT_EQ(m.size(), 29u);
  EXPECT_EQ(m.at("SHSW-1"), "Shelly 1");
  EXPECT_EQ(m.at("SHHT-1"), "Shelly H&T");
  EXPECT_EQ(m.at("SHDW-2"), "Shelly Door/Window 2");
  EXPECT_EQ(m.at("SHBTN-2"), "Shelly Button1");
  EXPECT_EQ(m.at("SHCB-1"), "Shelly Color Bulb");
  EXPECT_EQ(m.at("SHUNI-1"), "Shelly UNI");
  EXPECT_FALSE(m.contains("SHSW-2"));
}

TEST(ApplyFp, WritesTheVerdict) {
  Device d;
  d.names["fp"] = "old";
  apply_fp(d, {});
  EXPECT_EQ(d.names.at("fp"), "old");
  EXPECT_EQ(d.brand, "");

  apply_fp(d, {"Shelly", "  Shelly 1\x01 ", "shelly1-ABC.local", "iot"});
  EXPECT_EQ(d.brand, "Shelly");
  EXPECT_EQ(d.model, "Shelly 1");
  EXPECT_EQ(d.names.at("fp"), "shelly1-ABC");  // an earlier "fp" candidate is replaced
  EXPECT_EQ(d.type, "iot");
  EXPECT_EQ(d.fp.brand, "Shelly");

  apply_fp(d, {"Tasmota", std::string(70, 'm'), "192.168.1.5", ""});
  EXPECT_EQ(d.model, std::string(60, 'm'));
  EXPECT_EQ(d.names.at("fp"), "192.168.1.5");  // no host name: the cleaned text
  EXPECT_EQ(d.type, "iot");

  Device ac;
  ac.web_port = 443;
  ac.web_tls = true;
  apply_fp(ac, {"MHI", "", "", "heatpump"});
  EXPECT_EQ(ac.maker, "MHI");
  EXPECT_EQ(ac.web_port, 0);
  EXPECT_FALSE(ac.web_tls);
  EXPECT_TRUE(ac.port_set.contains(51443));
  EXPECT_EQ(ac.type, "heatpump");
  EXPECT_FALSE(ac.names.contains("fp"));
}

TEST(MacVendor, RulesBeforeTheTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"02:11:22:33:44:55", ""},  // locally administered
      {"D0:14:11:9A:BC:DE", "Airthings"},
      {"70:b3:d5:53:c1:23", "Airthings"},
      {"70-B3-D5-2A-01-23", "Airthings"},
      {"00:11", ""},
      {"00:17:8", ""},  // five characters
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mac_vendor(in), want) << in;
  EXPECT_TRUE(is_airthings_mac("D014119"));
  EXPECT_FALSE(is_airthings_mac("D01411"));
  EXPECT_FALSE(is_airthings_mac("70b3d553"));
}

TEST(MacVendor, RegistryTable) {
  if (mac_vendor_table_size() == 0) KB_SKIP_OR_FAIL("the build found no IEEE registry files (package ieee-data)");
  EXPECT_GT(mac_vendor_table_size(), 30000u);
  const auto gz = detail::oui_table_gz();  // one gzip member named "oui.tsv"
  ASSERT_GT(gz.size(), 18u);
  EXPECT_EQ(gz[0], 0x1f);
  EXPECT_EQ(gz[1], 0x8b);
  EXPECT_EQ(gz[3] & 0x08, 0x08);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(gz.data()) + 10), "oui.tsv");
  const std::pair<const char*, const char*> cases[] = {
      {"e8-68-e7-01-02-03", "Espressif (Shelly)"},  // the five overrides
      {"08:B6:1F:00:00:01", "Espressif (Shelly)"},
      {"30c6f7000001", "Espressif (Shelly)"},
      {"00:17:88:01:02:03", "Philips / Signify (Hue)"},
      {"EC:B5:FA:01:02:03", "Philips / Signify (Hue)"},
      {"F0:F6:1C:12:34:56", "Apple"},          // MA-L
      {"00:00:0c:12:34:56", "Cisco Systems"},  // MA-L
      {"24:A1:60:00:00:01", "Espressif"},      // MA-L
      {"1C:90:FF:00:00:01", "Tuya Smart"},     // MA-L
      {"20:85:93:B0:00:01", "IOG Products"},   // MA-M, 28 bits
      {"70:B3:D5:71:90:01", "2M Technology"},  // MA-S, 36 bits
      {"70:B3:D5:F2:F0:01", "TELEPLATFORMS"},  // MA-S, 36 bits
      {"AC:DE:48:00:00:01", ""},               // a private assignment
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mac_vendor(in), want) << in;
}

}  // namespace
}  // namespace kb::lan
