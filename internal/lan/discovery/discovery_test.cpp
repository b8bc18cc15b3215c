#include "internal/lan/discovery/discovery.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "internal/lan/testing/canned_http.hpp"
#include "internal/lan/testing/udp_fake.hpp"
#include "internal/p2p/mdns/mdns.hpp"
#include "internal/util/testing/co_assert.hpp"
#include "internal/util/testing/io_threads.hpp"
#include "internal/util/testing/prerequisite.hpp"
#include "internal/util/testing/private_netns.hpp"

namespace kb::lan {
namespace {

using testing::CannedServer;
using testing::UdpFake;

bool has_item(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(SsdpSearch, SixTargetsByteForByte) {
  EXPECT_EQ(
      m_search("ssdp:all"),
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n\r\n");
  EXPECT_EQ(ssdp_targets(),
            (std::vector<std::string>{
                "ssdp:all", "urn:schemas-upnp-org:device:MediaServer:1", "urn:schemas-upnp-org:device:MediaRenderer:1",
                "urn:dial-multiscreen-org:service:dial:1", "urn:samsung.com:device:RemoteControlReceiver:1",
                "urn:lge-com:service:webos-second-screen:1"}));
}

TEST(SsdpReply, HeadsThatParseAndThatDoNot) {
  struct Case {
    const char* what;
    std::string text;
    bool parses;
    std::string st;
  };
  const Case cases[] = {
      {"a reply", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://x/\r\n\r\n", true, "upnp:rootdevice"},
      {"bare line feeds", "HTTP/1.1 200 OK\nst:  a  \n\n", true, "a"},
      {"the first of a repeated header", "HTTP/1.1 200 OK\r\nST: one\r\nst: two\r\n\r\n", true, "one"},
      {"a folded header", "HTTP/1.1 200 OK\r\nST: one\r\n two\r\n\r\n", true, "one two"},
      {"a request, not a reply", m_search("ssdp:all"), false, ""},
      {"a status of two digits", "HTTP/1.1 20 OK\r\n\r\n", false, ""},
      {"no version", "HTTP 200 OK\r\n\r\n", false, ""},
      {"a line without colon", "HTTP/1.1 200 OK\r\nST upnp\r\n\r\n", false, ""},
      {"a key with a blank", "HTTP/1.1 200 OK\r\nS T: x\r\n\r\n", false, ""},
      {"no end of the head", "HTTP/1.1 200 OK\r\nST: x\r\n", false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto h = parse_ssdp_reply(c.text);
    ASSERT_EQ(h.has_value(), c.parses);
    if (h) {
      EXPECT_EQ(h->count("st") ? h->at("st") : "", c.st);
    }
  }
}

TEST(SsdpReply, UpdateOfTheSender) {
  Device d;
  d.ip = "192.168.1.5";
  apply_ssdp_reply(d, {{"st", "uuid:1234"}, {"server", "Linux/5 UPnP/1.0 Acme/2"}});
  EXPECT_TRUE(d.services.empty()) << "a uuid: target adds no service";
  EXPECT_EQ(d.model, "Linux/5 UPnP/1.0 Acme/2");
  EXPECT_EQ(d.via, (std::vector<std::string>{"SSDP"}));
  apply_ssdp_reply(d, {{"st", "upnp:rootdevice"}, {"server", "Other"}});
  EXPECT_EQ(d.services, (std::vector<std::string>{"ssdp:upnp:rootdevice"}));
  EXPECT_EQ(d.server, "Other upnp:rootdevice") << "the later reply replaces server";
  EXPECT_EQ(d.model, "Linux/5 UPnP/1.0 Acme/2") << "a model stays";

  Device hue;
  apply_ssdp_reply(hue, {{"server", "Hue/1.0 UPnP/1.0 IpBridge/1.50"}});
  EXPECT_EQ(hue.brand, "Hue");
  EXPECT_EQ(hue.model, "Philips Hue Bridge");
  Device by_id;
  apply_ssdp_reply(by_id, {{"hue-bridgeid", "001788FFFE000000"}});
  EXPECT_EQ(by_id.brand, "Hue");
  EXPECT_EQ(by_id.server, "");
}

TEST(SsdpReply, OnlyDescriptionsOnTheSendersOwnAddress) {
  const auto sender = asio::ip::make_address("192.168.1.5");
  const std::pair<const char*, bool> cases[] = {
      {"http://192.168.1.5:49152/desc.xml", true},
      {"HTTP://192.168.1.5/desc.xml", true},
      {"http://192.168.1.6/desc.xml", false},
      {"https://192.168.1.5/desc.xml", false},
      {"http://printer.local/desc.xml", false},
      {"http://[::ffff:192.168.1.5]/d.xml", true},
      {"not a url", false},
      {"http://192.168.1.5/\xae.xml", false},
      {"http://192.168.1.5/a b.xml", false},
      {"", false},
  };
  for (const auto& [loc, fetched] : cases) EXPECT_EQ(!description_location(loc, sender).empty(), fetched) << loc;
}

const char* kDescription = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>
<friendlyName>Living Room TV</friendlyName><manufacturer>Acme &amp; Co</manufacturer>
<modelName>TV-55</modelName><serviceList/></device></root>)";

TEST(UpnpDescription, FieldsAndHostileDocuments) {
  const auto d = parse_description(kDescription);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->device_type, "urn:schemas-upnp-org:device:MediaRenderer:1");
  EXPECT_EQ(d->friendly_name, "Living Room TV");
  EXPECT_EQ(d->manufacturer, "Acme & Co");
  EXPECT_EQ(d->model_name, "TV-55");
  const auto prefixed =
      parse_description(R"(<u:root xmlns:u="x"><u:device><u:modelName>M</u:modelName></u:device></u:root>)");
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(prefixed->model_name, "M");

  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i < 10; ++i) {
    bomb += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) bomb += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    bomb += "\">";
  }
  bomb += "]><root><device><friendlyName>&lol9;</friendlyName></device></root>";
  const std::pair<const char*, std::string> refused[] = {
      {"an entity bomb", bomb},
      {"a document type", "<!DOCTYPE root><root><device><friendlyName>x</friendlyName></device></root>"},
      {"an external entity",
       "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><root><device>"
       "<friendlyName>&x;</friendlyName></device></root>"},
      {"not closed", "<root><device><friendlyName>x</friendlyName>"},
      {"an endless body cut at its cap", "<root><device><friendlyName>" + std::string(65536 - 29, 'x')},
      {"no XML", "{\"device\": 1}"},
      {"empty", ""},
  };
  for (const auto& [what, xml] : refused) EXPECT_FALSE(parse_description(xml)) << what;
}

TEST(UpnpDescription, UpdateOfTheSender) {
  Device d;
  d.model = "from the reply";
  apply_description(d, {"urn:X:device:Basic:1", "", "", "B-1"});
  EXPECT_EQ(d.name, "");
  EXPECT_TRUE(d.names.empty()) << "no friendlyName, no SSDP candidate";
  EXPECT_EQ(d.ssdp_type, "urn:x:device:basic:1");
  EXPECT_EQ(d.model, "B-1") << "modelName replaces the model";
  EXPECT_EQ(d.services, (std::vector<std::string>{"upnp:urn:X:device:Basic:1"}));
  Device e;
  apply_description(e, {"", "Kitchen\x01 Speaker", "Acme", ""});
  EXPECT_EQ(e.name, "Kitchen Speaker");
  EXPECT_EQ(e.vendor, "Acme");
  EXPECT_EQ(e.ssdp_type, "");
  EXPECT_TRUE(e.services.empty());
  EXPECT_FALSE(e.names.at("SSDP").empty());
}

TEST(WsProbe, BytesAndFreshIds) {
  EXPECT_EQ(ws_probe("0a1b2c3d-0000-4000-8000-00000000abcd"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
            "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
            "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
            "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
            "<e:Header><w:MessageID>uuid:0a1b2c3d-0000-4000-8000-00000000abcd</w:MessageID>"
            "<w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>"
            "<w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>"
            "</e:Header><e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body>"
            "</e:Envelope>");
  const std::string a = new_probe_id(), b = new_probe_id();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) && !std::isupper(static_cast<unsigned char>(a[i])))
          << a;
    }
  }
}

std::string probe_match(std::string types, std::string scopes) {
  return "<?xml version=\"1.0\"?><s:Envelope><s:Body><d:ProbeMatches><d:ProbeMatch><d:Types>" + types +
         "</d:Types>\n<d:Scopes>\n" + scopes + "\n</d:Scopes></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>";
}

TEST(WsProbeMatch, TypesAndScopes) {
  Device d;
  EXPECT_TRUE(apply_probe_match(
      d, probe_match("dn:NetworkVideoTransmitter tds:Device",
                     "onvif://www.onvif.org/name/Front%20Door onvif://www.onvif.org/hardware/IPC+2 "
                     "onvif://www.onvif.org/mfr/Acme onvif://www.onvif.org/name/Second onvif://x/name/%zz")));
  EXPECT_EQ(d.via, (std::vector<std::string>{"ONVIF"}));
  EXPECT_EQ(d.services, (std::vector<std::string>{"onvif", "onvif:NetworkVideoTransmitter"}));
  EXPECT_EQ(d.name, "Front Door");
  EXPECT_EQ(d.model, "IPC+2") << "a plus stays a plus";
  EXPECT_EQ(d.vendor, "Acme");

  Device named;
  named.name = "Mine";
  EXPECT_TRUE(apply_probe_match(named, probe_match("wsdp:Device", "onvif://www.onvif.org/name/Front%20Door")));
  EXPECT_EQ(named.name, "Mine");
  EXPECT_EQ(named.services, (std::vector<std::string>{"onvif"}));

  Device none;
  EXPECT_FALSE(apply_probe_match(none, "<Probe><Types>dn:NetworkVideoTransmitter</Types></Probe>"));
  EXPECT_TRUE(none.via.empty());
  Device unclosed;
  EXPECT_TRUE(apply_probe_match(unclosed, "<ProbeMatch><Scopes>onvif://x/name/A"));
  EXPECT_EQ(unclosed.name, "");
}

TEST(Mdns, TypesAndTxt) {
  ASSERT_EQ(mdns_types().size(), 31u);
  EXPECT_EQ(mdns_types().front(), "_fernhold._udp");
  EXPECT_EQ(mdns_types().back(), "_mqtt._tcp");
  EXPECT_EQ(txt_map({"FN=Kitchen", "flag", "a=b=c"}),
            (std::map<std::string, std::string>{{"a", "b=c"}, {"flag", ""}, {"fn", "Kitchen"}}));
}

TEST(Mdns, EntriesNameAndBrandTheirDevices) {
  struct Case {
    const char* type;
    const char* instance;
    const char* host;
    std::map<std::string, std::string> txt;
    std::string mdns_name, mac, brand, hint, name, model;
  };
  const Case cases[] = {
      {"_raop._tcp", "A1B2C3D4E5F6@Living Room", "", {}, "Living Room", "", "", "", "A1B2C3D4E5F6@Living Room", ""},
      {"_workstation._tcp",
       "nas [00:11:32:AA:BB:CC]",
       "nas.local.",
       {},
       "nas",
       "00:11:32:aa:bb:cc",
       "",
       "",
       "nas [00:11:32:AA:BB:CC]",
       ""},
      {"_http._tcp",
       "shellyplug-s-AABBCC",
       "shellyplug-s-AABBCC.local.",
       {},
       "shellyplug-s-AABBCC",
       "",
       "Shelly",
       "",
       "shellyplug-s-AABBCC",
       ""},
      {"_esphomelib._tcp", "Sonoff Basic", "", {}, "", "", "Sonoff", "", "Sonoff Basic", ""},
      {"_esphomelib._tcp", "kitchen", "", {}, "", "", "ESPHome", "", "kitchen", ""},
      {"_onvif._tcp", "cam", "", {}, "", "", "", "camera", "cam", ""},
      {"_ipp._tcp",
       "Office Printer",
       "",
       {{"ty", "HP LaserJet"}, {"product", "(LJ)"}},
       "HP LaserJet",
       "",
       "",
       "",
       "Office Printer",
       "(LJ)"},
      {"_home-assistant._tcp",
       "x",
       "ha.local.",
       {{"location_name", "Home"}},
       "Home",
       "",
       "Home Assistant",
       "",
       "x",
       ""},
      {"_hap._tcp", "Lamp", "", {{"md", "Bulb 2"}}, "", "", "HomeKit", "", "Lamp", "Bulb 2"},
      {"_googlecast._tcp",
       "Chromecast-1",
       "",
       {{"fn", "Den TV"}, {"md", "Chromecast"}},
       "Den TV",
       "",
       "",
       "",
       "Den TV",
       "Chromecast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.instance);
    Device d;
    d.ip = "192.168.1.9";
    apply_mdns_entry(d, c.type, c.instance, c.host, c.txt);
    EXPECT_TRUE(has_item(d.services, c.type));
    EXPECT_TRUE(has_item(d.via, "mDNS"));
    EXPECT_EQ(d.names.count("mDNS") ? d.names.at("mDNS") : "", c.mdns_name);
    EXPECT_EQ(d.mac, c.mac);
    EXPECT_EQ(d.brand, c.brand);
    EXPECT_EQ(d.hint, c.hint);
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.model, c.model);
  }
  Device has_mac;
  has_mac.mac = "aa:aa:aa:aa:aa:aa";
  note_mdns(has_mac, "_workstation._tcp", "nas [00:11:32:aa:bb:cc]", "", {});
  EXPECT_EQ(has_mac.mac, "aa:aa:aa:aa:aa:aa");
  Device branded;
  branded.brand = "Acme";
  note_mdns(branded, "_hue._tcp", "Hue Bridge", "", {});
  EXPECT_EQ(branded.brand, "Acme");
}

TEST(Mdns, OtherInstallations) {
  const std::pair<std::map<std::string, std::string>, bool> cases[] = {
      {{{"id", "12D3KooWpeer"}, {"pair", "1"}, {"name", "Laptop"}}, true},
      {{{"id", "12D3KooWpeer"}, {"pair", "yes"}}, false},
      {{{"id", "12D3KooWpeer"}}, false},
  };
  for (const auto& [txt, pairing] : cases) {
    Device d;
    d.ip = "192.168.1.9";
    apply_mdns_entry(d, "_fernhold._udp", "Fernhold-abcd", "", txt);
    EXPECT_EQ(d.kind, "fernhold");
    EXPECT_EQ(d.peer_id, "12D3KooWpeer");
    EXPECT_EQ(d.pairing, pairing);
    EXPECT_EQ(d.name, txt.count("name") ? "Laptop" : "") << "an installation takes no instance name";
  }
}

std::vector<std::uint8_t> tuya_frame(const std::string& payload, bool return_code = false) {
  std::vector<std::uint8_t> f = {0x00, 0x00, 0x55, 0xAA, 0, 0, 0, 1, 0, 0, 0, 0x13, 0, 0, 0, 0};
  if (return_code) f.insert(f.end(), 4, 0);
  f.insert(f.end(), payload.begin(), payload.end());
  f.insert(f.end(), {0, 0, 0, 0, 0x00, 0x00, 0xAA, 0x55});
  return f;
}

std::string aes_encrypt(const std::string& plain, const TuyaKey& key, bool pad = true) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
  std::string out(plain.size() + 32, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), o + n, &tail);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

TEST(TuyaDecode, Frames) {
  const TuyaKey test_key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string plain = R"({"gwId":"bf0123456789abcdef","version":"3.4"})";
  struct Case {
    const char* what;
    std::vector<std::uint8_t> frame;
    std::string id, version;
  };
  std::vector<std::uint8_t> zeros = {0x00, 0x00, 0x55, 0xAA};
  zeros.resize(24, 0);
  std::vector<std::uint8_t> wrong_prefix = tuya_frame(plain);
  wrong_prefix[3] = 0xAB;
  const Case cases[] = {
      {"plain JSON", tuya_frame(plain), "bf0123456789abcdef", "3.4"},
      {"plain JSON after a return code", tuya_frame(plain, true), "bf0123456789abcdef", "3.4"},
      {"no version", tuya_frame(R"({"devId":"d1","version":""})"), "d1", "3.3"},
      {"a number as id", tuya_frame(R"({"id":1000000})"), "1e+06", "3.3"},
      {"encrypted", tuya_frame(aes_encrypt(plain, test_key)), "bf0123456789abcdef", "3.4"},
      {"encrypted after a return code", tuya_frame(aes_encrypt(plain, test_key), true), "bf0123456789abcdef", "3.4"},
      {"encrypted under another key", tuya_frame(aes_encrypt(plain, tuya_key())), "", ""},
      {"encrypted, not whole blocks", tuya_frame(aes_encrypt(plain, test_key).substr(0, 40)), "", ""},
      {"twenty zero bytes", zeros, "", ""},
      {"another prefix", wrong_prefix, "", ""},
      {"short", std::vector<std::uint8_t>(zeros.begin(), zeros.begin() + 23), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TuyaFrame f = tuya_decode(c.frame, test_key);
    EXPECT_EQ(f.id, c.id);
    if (!c.id.empty()) {
      EXPECT_EQ(f.version, c.version);
    }
  }
}

TEST(TuyaDecode, UpdateOfTheSender) {
  Device d;
  apply_tuya(d, TuyaFrame{"bf0123456789abcdef", "3.4"});
  EXPECT_EQ(d.brand, "Tuya");
  EXPECT_EQ(d.model, "Tuya 3.4");
  EXPECT_EQ(d.names.at("mDNS"), "tuya-abcdef");
  EXPECT_EQ(d.hint, "iot");
  Device unread;
  unread.brand = "Acme";
  apply_tuya(unread, TuyaFrame{});
  EXPECT_EQ(unread.via, (std::vector<std::string>{"Tuya"}));
  EXPECT_EQ(unread.brand, "Acme");
  EXPECT_EQ(unread.hint, "iot");
  EXPECT_TRUE(unread.names.empty());
  Device short_id;
  short_id.model = "Old";
  apply_tuya(short_id, TuyaFrame{"abc", "3.3"});
  EXPECT_EQ(short_id.model, "Old");
  EXPECT_EQ(short_id.names.at("mDNS"), "tuya-abc");
}

// --- the sources over loopback, inside a namespace of the test's own ---

// Runs `body` in a private namespace where the given private addresses sit on loopback.
template <class F>
void in_lab(const std::vector<std::string>& addrs, F body) {
  std::string why;
  const bool ran = util::testing::run_in_private_netns(
      [&] {
        for (const auto& a : addrs) {
          if (!testing::add_loopback_address(a, why)) return;
        }
        why.clear();
        body();
      },
      why);
  if (!ran || !why.empty()) KB_SKIP_OR_FAIL(why);
}

std::string ssdp_reply(const std::string& st, const std::string& location) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\nST: " + st + "\r\nSERVER: Linux UPnP/1.0 Acme/1\r\n" +
         "LOCATION: " + location + "\r\n\r\n";
}

// How long the sources listen in these tests: far longer than a loopback answer takes,
// even on a loaded machine.
constexpr Clock::duration kReadWindow = std::chrono::seconds(1);
constexpr Clock::duration kSsdpWindow = kReadWindow + std::chrono::milliseconds(1200);

struct SourceRun {
  DiscoveryConfig cfg;
  Collector c;
  SourceRun() {
    cfg.ssdp_resend = std::chrono::milliseconds(30);
    cfg.wsd_resend = std::chrono::milliseconds(30);
    cfg.ssdp_read_margin = std::chrono::milliseconds(1200);  // the time left for the fetches
    cfg.wsd_read_margin = std::chrono::milliseconds(0);
  }
  template <class Body>
  void run(int threads, Body body) {
    asio::io_context io;
    util::testing::IoThreads t(io, threads);
    util::testing::run_coroutine(io, std::move(body));
    t.wind_down(util::testing::kHangGuard);
  }
  Device at(const std::string& ip) {
    std::lock_guard lk(c.mu);
    auto it = c.m.find(ip);
    return it == c.m.end() ? Device{} : it->second;
  }
};

TEST(SsdpSource, SearchesTwiceFetchesOwnDescriptionsOnly) {
  in_lab({"10.77.0.2", "10.77.0.3"}, [] {
    CannedServer desc({{"/desc.xml", testing::canned_answer(200, kDescription)},
                       {"/foreign.xml", testing::canned_answer(200, kDescription)}},
                      asio::ip::make_address("10.77.0.2"));
    const std::string base = "http://10.77.0.2:" + std::to_string(desc.port());
    // Each fake answers the first search target only.
    UdpFake own("10.77.0.2", [&](const std::string& req) {
      return req.find("ST: ssdp:all\r\n") != std::string::npos
                 ? std::vector<std::string>{ssdp_reply("upnp:rootdevice", base + "/desc.xml")}
                 : std::vector<std::string>{};
    });
    UdpFake foreign("10.77.0.3", [&](const std::string& req) {
      return req.find("ST: ssdp:all\r\n") != std::string::npos
                 ? std::vector<std::string>{ssdp_reply("uuid:abc", base + "/foreign.xml")}
                 : std::vector<std::string>{};
    });
    SourceRun r;
    // The fakes answer by unicast; one search goes to each through the seam in turn.
    r.run(3, [&]() -> Task<void> {
      r.cfg.ssdp_to = own.endpoint();
      co_await ssdp(r.cfg, r.c, Clock::now() + kSsdpWindow);
      r.cfg.ssdp_to = foreign.endpoint();
      co_await ssdp(r.cfg, r.c, Clock::now() + kSsdpWindow);
    });
    const auto reqs = own.requests();
    ASSERT_EQ(reqs.size(), 12u) << "six searches, twice";
    EXPECT_EQ(reqs[0], m_search("ssdp:all"));
    EXPECT_EQ(reqs[6], m_search("ssdp:all"));
    EXPECT_EQ(reqs[5], m_search("urn:lge-com:service:webos-second-screen:1"));
    const Device d = r.at("10.77.0.2");
    EXPECT_EQ(d.name, "Living Room TV");
    EXPECT_EQ(d.vendor, "Acme & Co");
    EXPECT_EQ(d.model, "TV-55");
    EXPECT_EQ(d.ssdp_type, "urn:schemas-upnp-org:device:mediarenderer:1");
    EXPECT_TRUE(has_item(d.services, "ssdp:upnp:rootdevice"));
    EXPECT_TRUE(has_item(d.services, "upnp:urn:schemas-upnp-org:device:MediaRenderer:1"));
    const Device f = r.at("10.77.0.3");
    EXPECT_EQ(f.via, (std::vector<std::string>{"SSDP"}));
    EXPECT_EQ(f.name, "") << "a description on another host is not fetched";
    EXPECT_EQ(desc.connections(), 1);
  });
}

TEST(SsdpSource, AtMostTheLimitOfDescriptions) {
  in_lab({"10.77.0.2"}, [] {
    CannedServer desc({}, asio::ip::make_address("10.77.0.2"));
    const std::string base = "http://10.77.0.2:" + std::to_string(desc.port());
    // One device naming a new description in every reply: each is one location.
    std::atomic<int> n{0};
    UdpFake dev("10.77.0.2", [&](const std::string&) {
      return std::vector<std::string>{ssdp_reply("upnp:rootdevice", base + "/d" + std::to_string(n++) + ".xml")};
    });
    SourceRun r;
    r.cfg.max_descriptions = 3;
    r.cfg.ssdp_to = dev.endpoint();
    r.run(3, [&]() -> Task<void> { co_await ssdp(r.cfg, r.c, Clock::now() + kSsdpWindow); });
    EXPECT_EQ(n.load(), 12);
    EXPECT_EQ(desc.connections(), 3);
  });
}

TEST(WsDiscoverySource, ProbesTwiceAndReadsMatches) {
  in_lab({"10.77.0.5"}, [] {
    UdpFake cam("10.77.0.5", [](const std::string& req) {
      std::vector<std::string> out = {"<Hello/>"};  // no match: skipped
      if (req.find("<d:Probe>") != std::string::npos) {
        out.push_back(probe_match("dn:NetworkVideoTransmitter", "onvif://www.onvif.org/name/Front%20Door"));
      }
      return out;
    });
    SourceRun r;
    r.cfg.wsd_to = cam.endpoint();
    r.run(3, [&]() -> Task<void> { co_await ws_discovery(r.cfg, r.c, Clock::now() + kReadWindow); });
    const auto reqs = cam.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], reqs[1]) << "the same message again";
    EXPECT_TRUE(reqs[0].starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?><e:Envelope"));
    const Device d = r.at("10.77.0.5");
    EXPECT_EQ(d.name, "Front Door");
    EXPECT_EQ(d.services, (std::vector<std::string>{"onvif", "onvif:NetworkVideoTransmitter"}));
    EXPECT_EQ(r.c.m.size(), 1u);
  });
}

TEST(TuyaSource, EveryDatagramMarksItsSender) {
  in_lab({"10.77.0.6", "10.77.0.7"}, [] {
    // Free ports: bound by the kernel, then let go for the listener.
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 2; ++i) {
      asio::io_context tmp;
      asio::ip::udp::socket s(tmp, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
      ports.push_back(s.local_endpoint().port());
    }
    const TuyaKey key = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    SourceRun r;
    r.cfg.tuya_ports = {ports[0], ports[1], ports[0]};  // a port that cannot be opened twice is skipped
    r.cfg.tuya_key = key;
    const auto frame = tuya_frame(aes_encrypt(R"({"gwId":"bf0123456789abcdef","version":"3.4"})", key));
    const std::string bytes(frame.begin(), frame.end());
    UdpFake plug("10.77.0.6", nullptr), noise("10.77.0.7", nullptr);
    // One thread: the listener's sockets are open before the posted sends run.
    r.run(1, [&]() -> Task<void> {
      const Executor ex = co_await asio::this_coro::executor;
      asio::post(ex, [&] {
        plug.send_to(bytes, {asio::ip::make_address("10.77.0.6"), ports[0]});
        noise.send_to("hello", {asio::ip::make_address("10.77.0.6"), ports[1]});
      });
      co_await tuya_listen(r.cfg, r.c, kReadWindow);
    });
    const Device d = r.at("10.77.0.6");
    EXPECT_EQ(d.model, "Tuya 3.4");
    EXPECT_EQ(d.names.at("mDNS"), "tuya-abcdef");
    const Device n = r.at("10.77.0.7");
    EXPECT_EQ(n.via, (std::vector<std::string>{"Tuya"}));
    EXPECT_EQ(n.brand, "Tuya");
    EXPECT_EQ(n.hint, "iot");
  });
}

TEST(MdnsSource, BrowsesAndRecordsAnnouncedInstances) {
  in_lab({"10.77.0.8"}, [] {
    // The responder advertises the private address; both ends use a free port of their own.
    std::uint16_t port = 0;
    {
      asio::io_context tmp;
      asio::ip::udp::socket s(tmp, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
      port = s.local_endpoint().port();
    }
    auto all = p2p::mdns::list_interfaces();
    ASSERT_TRUE(all);
    p2p::mdns::Interface lo;
    for (const auto& i : *all) {
      if (i.name == "lo") lo = i;
    }
    lo.addrs = {asio::ip::make_address("10.77.0.8")};
    SourceRun r;
    r.cfg.mdns_port = port;
    const p2p::mdns::ServiceInfo info{
        "Chromecast-1", "_googlecast._tcp", "local.", "den-tv", 8009, {"fn=Den TV", "md=Chromecast"}};
    const std::vector<p2p::mdns::Interface> on = {lo};
    const std::vector<std::string> named = {"lo"};
    const p2p::mdns::ResponderOptions quick{std::chrono::milliseconds(20), std::chrono::milliseconds(50), 2, port};
    r.run(2, [&]() -> Task<void> {
      const Executor ex = co_await asio::this_coro::executor;
      auto cast = p2p::mdns::Responder::start(ex, info, on, quick);
      CO_ASSERT(cast.has_value());
      co_await mdns_services(r.cfg, r.c, Clock::now() + 2 * kReadWindow, named);
      (*cast)->shutdown();
      co_await (*cast)->wait_closed();
    });
    const Device d = r.at("10.77.0.8");
    EXPECT_EQ(d.services, (std::vector<std::string>{"_googlecast._tcp"}));
    EXPECT_EQ(d.name, "Den TV");
    EXPECT_EQ(d.model, "Chromecast");
    EXPECT_EQ(d.names.count("mDNS") ? d.names.at("mDNS") : "", "Den TV");
  });
}

}  // namespace
}  // namespace kb::lan
