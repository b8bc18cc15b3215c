#include "internal/ctl/testing/fake_camera.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <map>

#include "internal/httpc/login.hpp"
#include "internal/util/text/format.hpp"

namespace kb::ctl::testing {

namespace {

using httpc::testing::Answer;
using httpc::testing::Seen;

constexpr const char* kCamRealm = "fake-cam";
constexpr const char* kCamNonce = "n0nce42";
constexpr const char* kCamOpaque = "op4que";
constexpr const char* kCamSoapType = "application/soap+xml; charset=utf-8";

std::string cam_digest(const EVP_MD* md, std::string_view s) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &n, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

std::string cam_hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += util::sprintf("%02x", static_cast<unsigned>(c));
  return out;
}

std::string cam_unb64(std::string_view text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
  out.resize(len);
  return out;
}

// The text between "<...name...>" and its end tag, prefixes ignored; plain finds suffice
// for the driver's own well-formed requests.
std::string cam_inner(std::string_view xml, std::string_view name) {
  for (std::size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
    std::size_t e = xml.find_first_of(" />", at);
    if (e == std::string_view::npos) break;
    std::string_view tag = xml.substr(at + 1, e - at - 1);
    if (auto colon = tag.find(':'); colon != std::string_view::npos) tag = tag.substr(colon + 1);
    if (tag != name) continue;
    const std::size_t open_end = xml.find('>', at);
    const std::size_t close = xml.find("</", open_end);
    if (close == std::string_view::npos) return {};
    return std::string(xml.substr(open_end + 1, close - open_end - 1));
  }
  return {};
}

std::string cam_body_op(std::string_view body) {
  const auto b = body.find("<s:Body>");
  if (b == std::string_view::npos) return {};
  const auto start = b + 8 + 1;
  const auto end = body.find_first_of(" />", start);
  return std::string(body.substr(start, end - start));
}

std::map<std::string, std::string> cam_auth_params(std::string_view v) {
  std::map<std::string, std::string> out;
  std::size_t i = v.find(' ');
  while (i != std::string_view::npos && i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == ',')) ++i;
    const auto eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name(v.substr(i, eq - i));
    std::string value;
    std::size_t j = eq + 1;
    if (j < v.size() && v[j] == '"') {
      const auto q = v.find('"', j + 1);
      value = std::string(v.substr(j + 1, q - j - 1));
      j = q + 1;
    } else {
      const auto c = v.find(',', j);
      value = std::string(v.substr(j, c == std::string_view::npos ? std::string_view::npos : c - j));
      j = c;
    }
    out[name] = value;
    i = j;
  }
  return out;
}

std::int64_t cam_parse_created(const std::string& t) {
  std::tm tm{};
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6 ||
      t.size() != 20) {
    return 0;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string cam_soap_answer(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<env:Envelope "
         "xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
         "xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\">\n"
         "<env:Body>" +
         body + "</env:Body></env:Envelope>";
}

Answer cam_fault(const std::string& subcode, const std::string& reason) {
  return Answer{
      400,
      cam_soap_answer("<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>ter:" + subcode +
                      "</env:Value></env:Subcode></env:Code><env:Reason><env:Text xml:lang=\"en\">" + reason +
                      "</env:Text></env:Reason></env:Fault>"),
      {{"Content-Type", kCamSoapType}}};
}

Answer cam_ok(const std::string& body) { return Answer{200, cam_soap_answer(body), {{"Content-Type", kCamSoapType}}}; }

}  // namespace

std::string fake_jpeg() { return std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00still\xFF\xD9", 18); }

FakeCamera::FakeCamera(Executor ex, std::function<std::int64_t()> test_unix_now, CameraSetup setup)
    : now_(std::move(test_unix_now)),
      setup_(std::move(setup)),
      server_(ex, [this](const Seen& s) { return answer(s); }) {}

std::vector<CameraCall> FakeCamera::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void FakeCamera::clear_calls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

void FakeCamera::set_setup(CameraSetup setup) {
  std::lock_guard lk(mu_);
  setup_ = std::move(setup);
}

Answer FakeCamera::answer(const Seen& s) {
  CameraSetup st;
  {
    std::lock_guard lk(mu_);
    st = setup_;
  }
  const std::int64_t camera_now = now_() + st.ahead;
  const std::string port = std::to_string(server_.port());
  CameraCall call;
  call.op = s.method == "GET" ? "GET" : cam_body_op(s.body);
  call.path = s.path();

  auto challenge = [&]() -> Answer {
    Answer a{401, "", {}};
    a.headers = {{"Content-Type", "text/html"}};
    switch (st.http) {
      case HttpLogin::digest:
        a.headers.emplace_back("WWW-Authenticate",
                               util::sprintf(R"(Digest realm="%s", qop="auth,auth-int", nonce="%s", opaque="%s", )"
                                             R"(algorithm=MD5)",
                                             kCamRealm, kCamNonce, kCamOpaque));
        break;
      case HttpLogin::basic:
        a.headers.emplace_back("WWW-Authenticate", R"(Basic realm="fake-cam")");
        break;
      case HttpLogin::other:
        a.headers.emplace_back("WWW-Authenticate", R"(Bearer realm="fake-cam")");
        break;
      case HttpLogin::none:
        break;
    }
    return a;
  };
  // Whether the HTTP login of the request is right; sets call.login.
  auto http_login_ok = [&]() {
    const std::string auth = s.header("Authorization");
    if (auth.starts_with("Basic ")) {
      call.login = "basic";
      return st.http == HttpLogin::basic && auth == "Basic " + httpc::base64(st.user + ":" + st.pass);
    }
    if (auth.starts_with("Digest ")) {
      call.login = "digest";
      auto p = cam_auth_params(auth);
      const std::string ha1 = cam_hex(cam_digest(EVP_md5(), st.user + ":" + kCamRealm + ":" + st.pass));
      const std::string ha2 = cam_hex(cam_digest(EVP_md5(), s.method + ":" + s.target));
      const std::string want = cam_hex(cam_digest(
          EVP_md5(), ha1 + ":" + kCamNonce + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2));
      return st.http == HttpLogin::digest && p["username"] == st.user && p["realm"] == kCamRealm &&
             p["nonce"] == kCamNonce && p["uri"] == s.target && p["opaque"] == kCamOpaque && p["qop"] == "auth" &&
             p["nc"] == "00000001" && p["cnonce"].size() == 16 && p["algorithm"] == "MD5" && p["response"] == want;
    }
    return false;
  };
  auto refusal = [&]() {
    if (st.blank_refusals) return Answer{400, " \r\n", {{"Content-Type", kCamSoapType}}};
    return cam_fault("NotAuthorized", "Sender not Authorized");
  };
  auto record = [&](Answer a, bool accepted) {
    call.ok = accepted;
    std::lock_guard lk(mu_);
    calls_.push_back(call);
    return a;
  };

  if (s.method == "GET") {
    if (s.path() != "/snap.jpg") return record(Answer{404, "", {}}, false);
    if (st.still == Still::refused || !http_login_ok()) return record(challenge(), false);
    if (st.still == Still::png) {
      return record(Answer{200, std::string("\x89PNG\r\n\x1a\n", 8), {{"Content-Type", "image/png"}}}, true);
    }
    return record(Answer{200, fake_jpeg(), {{"Content-Type", "image/jpeg"}}}, true);
  }

  const std::string op = call.op.substr(call.op.find(':') + 1);
  if (op == "GetSystemDateAndTime") {
    if (st.probe_refused) return record(Answer{401, "", {}}, false);
    const std::time_t t = static_cast<std::time_t>(camera_now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return record(cam_ok(util::sprintf("<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>NTP"
                                       "</tt:DateTimeType><tt:UTCDateTime><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d"
                                       "</tt:Minute><tt:Second>%d</tt:Second></tt:Time><tt:Date><tt:Year>%d</tt:Year>"
                                       "<tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date></tt:UTCDateTime>"
                                       "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>",
                                       tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday)),
                  true);
  }

  // Every other call needs a login, in the header or over HTTP.
  if (s.body.find("UsernameToken") != std::string::npos) {
    call.login = "ws";
    call.created = cam_inner(s.body, "Created");
    if (!st.header_login) return record(refusal(), false);
    const std::string nonce = cam_unb64(cam_inner(s.body, "Nonce"));
    const std::string want = httpc::base64(cam_digest(EVP_sha1(), nonce + call.created + st.pass));
    const std::int64_t created = cam_parse_created(call.created);
    const bool fresh = created >= camera_now - 5 && created <= camera_now + 5;
    if (cam_inner(s.body, "Username") != st.user || cam_inner(s.body, "Password") != want || nonce.size() != 16 ||
        !fresh) {
      return record(st.blank_refusals
                        ? refusal()
                        : cam_fault("FailedAuthentication", "The security token could not be authenticated"),
                    false);
    }
  } else if (!http_login_ok()) {
    if (st.http == HttpLogin::none) return record(refusal(), false);
    return record(challenge(), false);
  }

  const std::string host = "http://192.0.2.7:" + port;
  if (op == "GetDeviceInformation") {
    return record(cam_ok("<tds:GetDeviceInformationResponse><tds:Manufacturer>Acme </tds:Manufacturer><tds:Model>"
                         "Cam 5</tds:Model><tds:FirmwareVersion>1.0</tds:FirmwareVersion>"
                         "</tds:GetDeviceInformationResponse>"),
                  true);
  }
  if (op == "GetServices") {
    std::string list = "<tds:Service><tds:Namespace>http://www.onvif.org/ver10/device/wsdl</tds:Namespace><tds:XAddr>" +
                       host + "/onvif/device_service</tds:XAddr></tds:Service>";
    if (st.media1) {
      list += "<tds:Service><tds:Namespace>http://www.onvif.org/ver10/media/wsdl</tds:Namespace><tds:XAddr>" + host +
              "/onvif/media_service</tds:XAddr></tds:Service>";
    }
    list += "<tds:Service><tds:Namespace>http://www.onvif.org/ver20/media/wsdl</tds:Namespace><tds:XAddr>" + host +
            "/onvif/media2_service</tds:XAddr></tds:Service>";
    return record(cam_ok("<tds:GetServicesResponse>" + list + "</tds:GetServicesResponse>"), true);
  }
  if (op == "GetCapabilities") {
    std::string caps = "<tt:Device><tt:XAddr>" + host + "/onvif/device_service</tt:XAddr></tt:Device>";
    if (st.media1) caps += "<tt:Media><tt:XAddr>" + host + "/onvif/media_service</tt:XAddr></tt:Media>";
    return record(cam_ok("<tds:GetCapabilitiesResponse><tds:Capabilities>" + caps +
                         "</tds:Capabilities></tds:GetCapabilitiesResponse>"),
                  true);
  }
  const bool v2 = call.op.starts_with("tr2:");
  const std::string service = v2 ? "/onvif/media2_service" : "/onvif/media_service";
  if (s.path() != service || (!v2 && !st.media1)) return record(cam_fault("ActionNotSupported", "Not supported"), true);
  if (op == "GetProfiles") {
    if (st.no_profiles) return record(cam_ok("<trt:GetProfilesResponse/>"), true);
    if (v2) {
      return record(cam_ok("<tr2:GetProfilesResponse><tr2:Profiles token=\"m2_main\" fixed=\"true\"><tt:Name>Main"
                           "</tt:Name></tr2:Profiles></tr2:GetProfilesResponse>"),
                    true);
    }
    return record(cam_ok("<trt:GetProfilesResponse><trt:Profiles fixed=\"true\"><tt:Name>No token</tt:Name>"
                         "</trt:Profiles><trt:Profiles fixed=\"true\" token=\"prof_1\"><tt:Name>Main</tt:Name>"
                         "</trt:Profiles><trt:Profiles token=\"prof_2\"/></trt:GetProfilesResponse>"),
                  true);
  }
  if (op == "GetStreamUri") {
    return record(
        cam_ok(util::sprintf("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>rtsp://admin:secret@cam.example."
                             "net:554/live/%s?a=1&amp;b=2</tt:Uri></trt:MediaUri></trt:GetStreamUriResponse>",
                             v2 ? "m2" : "ch0")),
        true);
  }
  if (op == "GetSnapshotUri") {
    return record(cam_ok("<trt:GetSnapshotUriResponse><trt:MediaUri><tt:Uri>http://admin:secret@192.0.2.7:" + port +
                         "/snap.jpg</tt:Uri></trt:MediaUri></trt:GetSnapshotUriResponse>"),
                  true);
  }
  return record(cam_fault("ActionNotSupported", "Not supported"), true);
}

}  // namespace kb::ctl::testing
