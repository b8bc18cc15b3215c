#include "tests/lan/home.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

namespace kb::lan::lab {
namespace {

using util::Json;

Json http_on(int port, Json routes, Json fallback = nullptr, bool tls = false) {
  Json s = {{"port", port}, {"tls", tls}, {"routes", std::move(routes)}};
  if (!fallback.is_null()) s["default"] = std::move(fallback);
  return s;
}

FakeDevice at(int last, Json fakes) { return FakeDevice{home_ip(last), std::move(fakes)}; }

Json with_header(Json answer, const char* name, const std::string& value) {
  answer["headers"].push_back({name, value});
  return answer;
}

// The packets below are written a field at a time.
// clang-format off
// A NetBIOS answer that ends inside its first name entry.
std::string short_netbios_hex() {
  std::string wildcard = "434b";  // "CK", then 30 times "A"
  for (int i = 0; i < 30; ++i) wildcard += "41";
  return "4d00" "8400" "0000" "0001" "0000" "0000" "20" + wildcard + "00" "0021" "0001" "00000000" "0041" "01" +
         hex("LABPC");
}

// A PTR answer whose name is a pointer to itself (offset 31).
std::string pointer_loop_hex() {
  return "6c00" "8400" "0001" "0001" "0000" "0000"  // one question, one answer
         "017800" "000c" "0001"                    // "x" PTR IN
         "c00c" "000c" "0001" "0000003c" "0002" "c01f";
}

// clang-format on

std::string description(const std::string& type, const std::string& name, const std::string& maker,
                        const std::string& model) {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
         "<minor>0</minor></specVersion><device><deviceType>" +
         type + "</deviceType><friendlyName>" + name + "</friendlyName><manufacturer>" + maker +
         "</manufacturer><modelName>" + model + "</modelName><UDN>uuid:lab-" + model + "</UDN></device></root>";
}

constexpr int kDescriptionPort = 49152;  // in none of the sweep's lists
constexpr const char* kDescriptionPath = "/description.xml";

std::string location_of(int last) {
  return "http://" + home_ip(last) + ":" + std::to_string(kDescriptionPort) + kDescriptionPath;
}

// An SSDP responder whose description answers `answer`.
FakeDevice ssdp_device(int last, Json answer, const std::string& location, Json ssdp_extra = Json::object()) {
  Json ssdp = {{"st", "urn:schemas-upnp-org:device:MediaRenderer:1"},
               {"server", "Linux/5.10 UPnP/1.0 LabRenderer/2.1"},
               {"location", location},
               {"usn", "uuid:lab-" + std::to_string(last)}};
  ssdp.update(ssdp_extra);
  return at(last, {{"http", {http_on(kDescriptionPort, {{kDescriptionPath, std::move(answer)}})}}, {"ssdp", ssdp}});
}

Json xml_answer(const std::string& body, const std::string& mode = "whole") {
  return http_answer(200, body, "text/xml", mode);
}

std::string entity_bomb() {
  std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY e0 \"bomb\">";
  for (int i = 1; i < 10; ++i) {
    doc += "<!ENTITY e" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) doc += "&e" + std::to_string(i - 1) + ";";
    doc += "\">";
  }
  return doc + "]><root><device><deviceType>urn:x</deviceType><friendlyName>&e9;</friendlyName></device></root>";
}

const char* kOnvifAnswer =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
    "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><SOAP-ENV:Body><tds:GetSystemDateAndTimeResponse>"
    "<tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType></tds:SystemDateAndTime>"
    "</tds:GetSystemDateAndTimeResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";

Json mdns(const char* type, const std::string& name, int port, Json props, const std::string& server) {
  return {{"type", type}, {"name", name}, {"port", port}, {"props", std::move(props)}, {"server", server}};
}

Json tuya_broadcast(int port, const std::string& frame) {
  return {{"port", port}, {"hex", hex(frame)}, {"to", "255.255.255.255"}, {"every", 0.5}};
}

}  // namespace

std::string home_ip(int last) { return std::string(kHomeNet) + "." + std::to_string(last); }

std::string iot_mac(int last) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "ec:fa:bc:00:00:%02x", last & 0xff);
  return buf;
}

std::vector<int> home_silent_hosts() {
  std::vector<int> out;
  for (int last = kFirewalled + 1; last <= 62; ++last) out.push_back(last);
  out.push_back(28);
  out.push_back(29);
  out.push_back(30);
  return out;
}

std::array<std::uint8_t, 16> tuya_broadcast_key() {
  // The devices' published broadcast key: the MD5 digest of this constant.
  static const char kConstant[] = "yGAdlopoPVldABfn";
  std::array<std::uint8_t, 16> key{};
  unsigned int len = 0;
  EVP_Digest(kConstant, sizeof kConstant - 1, key.data(), &len, EVP_md5(), nullptr);
  return key;
}

std::string tuya_frame(std::string_view json, const std::array<std::uint8_t, 16>* key) {
  std::string payload(json);
  if (key != nullptr) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(payload.size() + 16, '\0');
    int n = 0, tail = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key->data(), nullptr);
    EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(payload.data()), static_cast<int>(payload.size()));
    EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
    out.resize(static_cast<std::size_t>(n + tail));
    payload = out;
  }
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // prefix, sequence, command 0x13 (broadcast), length, return code 0, payload, check
  // value (not checked by readers), suffix.
  std::string frame = be32(0x000055AA) + be32(0) + be32(0x13) +
                      be32(static_cast<std::uint32_t>(4 + payload.size() + 8)) + be32(0) + payload;
  return frame + be32(0) + be32(0x0000AA55);
}

LabOptions home_network() {
  LabOptions o;
  o.net = kHomeNet;
  o.prefix = kHomePrefix;
  o.scanner_ip = home_ip(kScanner);
  o.gateway_ip = home_ip(kGateway);

  Host gateway{"gateway", "", {}};
  gateway.devices.push_back(at(
      kGateway,
      {{"http", {http_on(80, Json::object(), html_answer("Router login"))}},
       {"dns", {{"port", 53}, {"ptr", {{home_ip(kTlsDevice), "nas.home.lan"}, {home_ip(kCamera), "cam.home.lan"}}}}}}));

  Host iot{"iot", "", {}};
  auto& d = iot.devices;
  d.push_back(ssdp_device(kUpnp,
                          xml_answer(description("urn:schemas-upnp-org:device:MediaRenderer:1", "Living Room Renderer",
                                                 "Lab Audio", "LR-2")),
                          location_of(kUpnp)));
  d.push_back(
      at(kOnvifCamera, {{"wsd",
                         {{"types", "dn:NetworkVideoTransmitter tds:Device"},
                          {"scopes",
                           "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Front%20Door "
                           "onvif://www.onvif.org/hardware/IPC-B140 onvif://www.onvif.org/mfr/LabCam"},
                          {"xaddrs", "http://" + home_ip(kOnvifCamera) + "/onvif/device_service"}}},
                        {"http",
                         {http_on(80, {{"/onvif/device_service", {{"methods", {{"POST", xml_answer(kOnvifAnswer)}}}}}},
                                  http_answer(401, ""))}},
                        {"open", {554}}}));
  d.push_back(
      at(kShellyGen1,
         {{"http",
           {http_on(80, {{"/shelly", json_answer({{"type", "SHSW-25"}, {"mac", "ECFABC000010"}, {"auth", false}})},
                         {"/settings", json_answer({{"name", ""}})}})}}}));
  d.push_back(
      at(kShellyGen2, {{"http",
                        {http_on(80, {{"/shelly", json_answer({{"gen", 2}, {"app", "Plus1PM"}, {"name", nullptr}})},
                                      {"/rpc/Shelly.GetDeviceInfo", json_answer({{"name", "Garage door"}})}})}}}));
  d.push_back(at(kTasmota, {{"http",
                             {http_on(80, {{"/cm?cmnd=Status", json_answer({{"Status",
                                                                             {{"DeviceName", "Tasmota"},
                                                                              {"FriendlyName", {"Tasmota"}},
                                                                              {"Topic", "tasmota_A1B2C3"}}}})}})}}}));
  d.push_back(
      at(kHue, {{"http",
                 {http_on(80, {{"/api/config", json_answer({{"name", "Hue Lab"}, {"bridgeid", "001788FFFE0A0B0C"}})},
                               {"/", html_answer("hue personal wireless lighting")}})}}}));
  d.push_back(
      at(kAircon,
         {{"http",
           {http_on(51443,
                    {{"/beaver/command",
                      {{"methods", {{"POST", json_answer({{"contents", {{"airconId", "0123456789ab"}}}})}}}}}})}}}));
  d.push_back(
      at(kSamsung,
         {{"http",
           {http_on(8001, {{"/api/v2/", json_answer({{"device", {{"modelName", "QE55Q80"}, {"name", "[TV] Living"}}},
                                                     {"name", "Samsung"}})}})}}}));
  d.push_back(
      at(kCast, {{"http", {http_on(8008, {{"/setup/eureka_info", json_answer({{"name", "Kitchen display"}})}})}}}));
  d.push_back(at(
      kPhilips, {{"http", {http_on(1925, {{"/6/system", json_answer({{"model", "55PUS7"}, {"name", "Bedroom"}})}})}}}));
  d.push_back(
      at(kLg,
         {{"http", {http_on(3000, {{"/", with_header(http_answer(200, "hello"), "Server", "WebOS/4.1.0 UPnP/1.0")}})}},
          {"open", {3001}}}));
  d.push_back(at(kHomeAssistant, {{"http", {http_on(8123, Json::object(), html_answer("Home Assistant"))}}}));
  d.push_back(at(kSonoff, {{"http", {http_on(8081, Json::object(), json_answer({{"seq", 1}}))}}}));
  d.push_back(at(kDirigera, {{"open", {8443, 554}}}));
  d.push_back(at(
      kCamera,
      {{"http",
        {http_on(80, Json::object(), with_header(http_answer(401, ""), "WWW-Authenticate", "Digest realm=\"cam\""))}},
       {"open", {554}}}));
  d.push_back(
      at(kTlsDevice, {{"http", {http_on(443, Json::object(), html_answer("Storage"), true)}},
                      {"udp", {{{"port", 137}, {"netbios", "LABNAS"}}, {{"port", 5355}, {"ptr", "labnas.local"}}}}}));
  d.push_back(
      at(kSlowWeb,
         {{"http",
           {http_on(80, Json::object(), http_answer(200, "", "text/html", "slow_head")),
            http_on(8080, Json::object(), http_answer(200, "", "text/html", "endless"))}},
          {"udp", {{{"port", 137}, {"hex", short_netbios_hex()}}, {{"port", 5355}, {"hex", pointer_loop_hex()}}}}}));
  d.push_back(at(
      kJsonPage,
      {{"http",
        {http_on(80, Json::object(), json_answer({{"status", "ok"}, {"html", false}})),
         http_on(5000, Json::object(), with_header(http_answer(302, ""), "Location", "http://192.0.2.1/elsewhere"))}},
       {"udp", {{{"port", 137}, {"hex", std::string(8000, 'f')}, {"echo_id", false}}}}}));
  d.push_back(
      at(kBadText, {{"http",
                     {http_on(80, {{"/api/config", http_answer(200, "{\"name\":\"Lamp\xff\xfe\",\"bridgeid\":\"1\"}",
                                                               "application/json")}})}},
                    {"udp", {{{"port", 137}, {"netbios_hex", hex("PC\xc3")}}}}}));
  d.push_back(ssdp_device(kBadXml, xml_answer("<root><device><friendlyName>Broken</device>"), location_of(kBadXml)));
  d.push_back(ssdp_device(kEntityBomb, xml_answer(entity_bomb()), location_of(kEntityBomb)));
  d.push_back(ssdp_device(kEndlessDescription, xml_answer("<root><device><friendlyName>", "endless"),
                          location_of(kEndlessDescription)));
  d.push_back(ssdp_device(kForeignLocation, xml_answer(description("urn:x:device:Foreign:1", "Foreign", "X", "F")),
                          location_of(kUpnp)));
  d.push_back(ssdp_device(kRedirectLocation, with_header(http_answer(302, ""), "Location", location_of(kUpnp)),
                          location_of(kRedirectLocation)));
  d.push_back(ssdp_device(kHugeDatagram, xml_answer(description("urn:x:device:Huge:1", "Huge", "X", "H")),
                          location_of(kHugeDatagram), {{"pad", 9000}}));
  d.push_back(
      ssdp_device(kBadTextDescription,
                  xml_answer(description("urn:schemas-upnp-org:device:MediaServer:1", "Disk\xff\xfe", "X", "B")),
                  location_of(kBadTextDescription)));
  d.push_back(
      at(kOnvifEcho,
         {{"http",
           {http_on(80, {{"/onvif/device_service",
                          {{"methods", {{"POST", http_answer(200, "", "application/soap+xml", "echo")}}}}}})}}}));
  d.push_back(at(kFakeHomeAssistant, {{"http", {http_on(8123, Json::object(), html_answer("Grafana"))}}}));

  // mDNS devices each in a namespace of their own, as each runs a responder.
  for (auto& dev : d) dev.mac = iot_mac(std::stoi(dev.ip.substr(dev.ip.rfind('.') + 1)));

  Host printer{"printer",
               "",
               {at(kPrinter, {{"open", {631}},
                              {"mdns",
                               {mdns("_ipp._tcp.local.", "Office Printer", 631,
                                     {{"ty", "Lab LaserJet 400"}, {"rp", "ipp/print"}}, "labprinter.local.")}}})}};
  Host speaker{
      "speaker",
      "",
      {at(kSpeaker,
          {{"open", {7000}},
           {"mdns",
            {mdns("_raop._tcp.local.", "A1B2C3D4E5F6@Living Room", 7000, {{"am", "LabSpeaker1"}}, "labspeaker.local."),
             mdns("_spotify-connect._tcp.local.", "Living Room", 7000, Json::object(), "labspeaker.local.")}}})}};
  Host peer{"peer",
            "",
            {at(kPeer, {{"mdns",
                         {mdns("_fernhold._udp.local.", kPeerId, 4001,
                               {{"id", kPeerId}, {"name", "Study laptop"}, {"pair", "1"}}, "studylaptop.local.")}}})}};

  const auto key = tuya_broadcast_key();
  Host tuya{"tuya", "", {}};
  tuya.devices.push_back(at(
      kTuyaPlain, {{"broadcast",
                    {tuya_broadcast(6666, tuya_frame(R"({"ip":")" + home_ip(kTuyaPlain) +
                                                         R"(","gwId":"bf0123456789abcdef","active":2,"version":"3.4"})",
                                                     nullptr))}}}));
  tuya.devices.push_back(
      at(kTuyaCipher, {{"broadcast",
                        {tuya_broadcast(6667, tuya_frame(R"({"ip":")" + home_ip(kTuyaCipher) +
                                                             R"(","gwId":"bf99887766554433","active":2})",
                                                         &key))}}}));

  Host refusing{"refusing", kRefusingMac, {FakeDevice{home_ip(kRefusing), Json::object()}}};
  Host firewalled{"firewalled", kFirewalledMac, {FakeDevice{home_ip(kFirewalled), Json::object()}}, true};
  o.hosts = {gateway, iot, printer, speaker, peer, tuya, refusing, firewalled};
  return o;
}

}  // namespace kb::lan::lab
