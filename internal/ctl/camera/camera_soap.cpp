// The SOAP side of the camera driver: envelopes, WS-Security headers, the text patterns
// that read camera answers (loose XML is common, so no XML parser), and one call with
// its refusal rules.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <array>
#include <charconv>
#include <ctime>

#include "internal/ctl/camera/camera.hpp"
#include "internal/httpc/login.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/text.hpp"

namespace kb::ctl::camera {

namespace {

constexpr std::size_t kSoapCap = 2 * 1024 * 1024;
constexpr const char* kSoapType = "application/soap+xml; charset=utf-8";

std::string cam_sha1(std::string_view s) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md.data(), &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(md.data()), n);
}

// Camera answers are bytes in whatever encoding the maker chose: patterns match bytes
// (Latin-1 mode), so a name that is no valid UTF-8 still reads.
RE2::Options cam_patterns() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

std::string_view cam_trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::int64_t cam_field(std::string_view xml, std::string_view name) {
  std::int64_t v = 0;
  const std::string t = xtag(xml, name);
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && end == t.data() + t.size() ? v : 0;
}

}  // namespace

const Error& err_refused() {
  static const Error e = Error::sentinel("camera refused the login");
  return e;
}

const Error& err_no_onvif() {
  static const Error e = Error::sentinel("no ONVIF answer");
  return e;
}

std::string xesc(std::string_view s) { return util::escape_markup(s); }

std::string xunesc(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (const auto& [ent, ch] : kEntities) {
      if (s.substr(i, ent.size()) == ent) {
        out += ch;
        i += ent.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

std::string xtag(std::string_view xml, std::string_view name) {
  const std::string n(name);
  const RE2 re("(?s)<(?:[\\w-]+:)?" + n + "(?:\\s[^>]*)?>(.*?)</(?:[\\w-]+:)?" + n + ">", cam_patterns());
  re2::StringPiece inner;
  if (!re.ok() || !RE2::PartialMatch(re2::StringPiece(xml.data(), xml.size()), re, &inner)) return {};
  return std::string(cam_trimmed(std::string_view(inner.data(), inner.size())));
}

std::vector<std::string> profile_tokens(std::string_view answer) {
  static const RE2 profile(R"re((?s)<(?:[\w-]+:)?Profiles\b([^>]*?)(?:/>|>(.*?)</(?:[\w-]+:)?Profiles>))re",
                           cam_patterns());
  static const RE2 token(R"re(\btoken="([^"]+)")re", cam_patterns());
  std::vector<std::string> out;
  re2::StringPiece in(answer.data(), answer.size());
  re2::StringPiece attrs;
  while (RE2::FindAndConsume(&in, profile, &attrs)) {
    std::string tok;
    if (RE2::PartialMatch(attrs, token, &tok)) out.push_back(std::move(tok));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> services(std::string_view answer) {
  static const RE2 service(R"re((?s)<(?:[\w-]+:)?Service>(.*?)</(?:[\w-]+:)?Service>)re", cam_patterns());
  std::vector<std::pair<std::string, std::string>> out;
  re2::StringPiece in(answer.data(), answer.size());
  re2::StringPiece inner;
  while (RE2::FindAndConsume(&in, service, &inner)) {
    const std::string_view s(inner.data(), inner.size());
    out.emplace_back(xtag(s, "Namespace"), xtag(s, "XAddr"));
  }
  return out;
}

std::string envelope(std::string_view header, std::string_view body) {
  return util::sprintf(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
      " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
      " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
      " xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\""
      " xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
      "%s<s:Body>%s</s:Body></s:Envelope>",
      header, body);
}

std::string created_text(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return util::sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::string ws_security(std::string_view user, std::string_view pass, std::string_view nonce,
                        std::string_view created) {
  const std::string digest = httpc::base64(cam_sha1(std::string(nonce) + std::string(created) + std::string(pass)));
  return util::sprintf(
      "<s:Header><Security s:mustUnderstand=\"1\""
      " xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
      "<UsernameToken><Username>%s</Username>"
      "<Password Type=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#"
      "PasswordDigest\">%s</Password>"
      "<Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#"
      "Base64Binary\">%s</Nonce>"
      "<Created xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">%s"
      "</Created></UsernameToken></Security></s:Header>",
      xesc(user), digest, httpc::base64(nonce), created);
}

std::string ws_security(std::string_view user, std::string_view pass, std::int64_t camera_unix_now) {
  if (user.empty()) return {};
  std::array<unsigned char, 16> nonce{};
  RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
  return ws_security(user, pass, std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()),
                     created_text(camera_unix_now));
}

bool is_auth_fault(std::string_view answer) {
  static constexpr std::string_view kWords[] = {"NotAuthorized", "FailedAuthentication", "Sender not Authorized",
                                                "not authorized", "InvalidSecurity"};
  for (auto w : kWords) {
    if (answer.find(w) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::int64_t> parse_utc(std::string_view answer) {
  const std::string utc = xtag(answer, "UTCDateTime");
  if (utc.empty()) return std::nullopt;
  const std::string date = xtag(utc, "Date");
  const std::int64_t year = cam_field(date, "Year");
  if (year < 2000) return std::nullopt;
  const std::string time = xtag(utc, "Time");
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(cam_field(date, "Month") - 1);
  tm.tm_mday = static_cast<int>(cam_field(date, "Day"));
  tm.tm_hour = static_cast<int>(cam_field(time, "Hour"));
  tm.tm_min = static_cast<int>(cam_field(time, "Minute"));
  tm.tm_sec = static_cast<int>(cam_field(time, "Second"));
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string login_fingerprint(std::string_view user, std::string_view pass) {
  const std::string md = cam_sha1(std::string(user) + std::string(1, '\0') + std::string(pass));
  std::string out;
  for (std::size_t i = 0; i < 6; ++i)
    out += util::sprintf("%02x", static_cast<unsigned>(static_cast<unsigned char>(md[i])));
  return out;
}

Task<Result<std::string>> Soap::call(std::string addr, std::string body, bool ws, std::int64_t skew, bool login) {
  const std::string user = login ? user_ : std::string();
  const std::string pass = login ? pass_ : std::string();
  const std::string header = ws ? ws_security(user, pass, c_.unix_now() + skew) : std::string();
  auto sending = httpc::send_with_login(*c_.camera_client(), "POST", std::move(addr), envelope(header, body), kSoapType,
                                        ws ? std::string() : user, ws ? std::string() : pass, kSoapCap);
  auto r = co_await std::move(sending);
  if (!r) co_return fail(r.error());
  if (r->body_error) co_return fail(*r->body_error);
  const bool is_envelope = r->body.find("Envelope") != std::string::npos;
  if (is_envelope) saw_envelope_ = true;
  const bool blank = cam_trimmed(r->body).empty();
  if (r->status == 401 || (r->status == 400 && blank && saw_envelope_) || is_auth_fault(r->body)) {
    co_return fail(err_refused());
  }
  if (r->status < 400 || is_envelope) co_return std::move(r->body);
  co_return fail(util::errorf("%w (HTTP %d)", err_no_onvif(), r->status));
}

Task<Result<std::string>> Soap::call_either(CamInfo& info, std::string addr, std::string body) {
  auto first = co_await call(addr, body, info.ws, info.skew);
  if (first || !first.error().is(err_refused())) co_return first;
  auto second = co_await call(std::move(addr), std::move(body), !info.ws, info.skew);
  if (!second) co_return first;
  info.ws = !info.ws;
  co_return second;
}

}  // namespace kb::ctl::camera
