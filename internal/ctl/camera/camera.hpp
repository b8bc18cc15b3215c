// ONVIF cameras: the device service found on one of a few ports, its clock, maker and
// model, the media service's video profiles, the stream and still addresses, and one
// JPEG still on request. Logins go in the SOAP header (WS-Security UsernameToken with
// a password digest on the camera's clock) or over HTTP (Digest or Basic); a refusal in
// one mode is tried once in the other. What a discovery learnt is kept 10 minutes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctl/ctl.hpp"

namespace kb::ctl::camera {

// "camera refused the login"
const Error& err_refused();
// "no ONVIF answer"
const Error& err_no_onvif();

// What one discovery learnt about a camera.
struct CamInfo {
  Clock::time_point at;   // when the discovery finished
  std::string dev;        // the device service that answered
  std::string media;      // the media service used for profiles and addresses
  bool media2 = false;    // that service is Media2 rather than Media
  std::int64_t skew = 0;  // camera clock minus ours in seconds, 0 within 5 s
  bool ws = false;        // logins in the SOAP header (else over HTTP)
  std::string maker, model;
  std::string profile;  // the first video profile's token
  std::int64_t profiles = 0;
  std::string rtsp, snap;  // at the device's own address, without login
  std::string sess;        // login_fingerprint of the login used
};

// "&", "<" and ">" as entities, and back; nothing else changes.
std::string xesc(std::string_view s);
std::string xunesc(std::string_view s);
// The trimmed inner text of the first element named `name` (any prefix), or empty.
std::string xtag(std::string_view xml, std::string_view name);

// A SOAP 1.2 message declaring the prefixes s, tds, trt, tr2 and tt.
std::string envelope(std::string_view header, std::string_view body);
// "YYYY-MM-DDTHH:MM:SSZ" of a time in Unix seconds.
std::string created_text(std::int64_t unix_seconds);
// The SOAP header with a UsernameToken for the nonce bytes and Created text given.
std::string ws_security(std::string_view user, std::string_view pass, std::string_view nonce, std::string_view created);
// The same with 16 random nonce bytes; empty for an empty user.
std::string ws_security(std::string_view user, std::string_view pass, std::int64_t camera_unix_now);
// An answer that refuses the login by its fault words.
bool is_auth_fault(std::string_view answer);
// The camera's time from a GetSystemDateAndTime answer (UTC, Unix seconds); none when
// the answer has no UTCDateTime or its year is before 2000.
std::optional<std::int64_t> parse_utc(std::string_view answer);
// The address pointed at the device's host (its port kept, no login); unchanged when it
// does not parse, has no host or already names that host.
std::string our_host(std::string_view addr, std::string_view host);
// The address without user and password (unchanged when it does not parse).
std::string strip_login(std::string_view addr);
// 12 hex digits of SHA-1 over user, a zero byte and password.
std::string login_fingerprint(std::string_view user, std::string_view pass);

// The tokens of the video profiles of a GetProfiles answer, in document order.
std::vector<std::string> profile_tokens(std::string_view answer);
// The (namespace, address) of each service of a GetServices answer.
std::vector<std::pair<std::string, std::string>> services(std::string_view answer);

// One discovery's SOAP calls to one camera: the login mode it uses, the clock skew and
// whether any answer so far was a SOAP envelope.
class Soap {
 public:
  Soap(Controller& c, std::string user, std::string pass) : c_(c), user_(std::move(user)), pass_(std::move(pass)) {}

  // One call; `ws` puts the login in the header, else HTTP gets it; without `login` (or
  // with an empty user) none is sent. A refusal is err_refused(); a failure that is not a
  // SOAP answer wraps err_no_onvif().
  Task<Result<std::string>> call(std::string addr, std::string body, bool ws, std::int64_t skew, bool login = true);
  // A call in `info`'s mode; refused, once more in the other mode, which `info` keeps
  // when it works. The first outcome is returned when both fail.
  Task<Result<std::string>> call_either(CamInfo& info, std::string addr, std::string body);

 private:
  Controller& c_;
  std::string user_, pass_;
  bool saw_envelope_ = false;
};

// A key of the device's configuration, empty when absent.
std::string setting(const Device& d, const char* key);

// What a discovery found: the camera's record (also with some errors: a camera that
// answered but refused or lacks a login) and the error.
struct Found {
  std::optional<CamInfo> info;
  std::optional<Error> err;
};

// A fresh discovery of the camera at the device's address, with its configured login.
Task<Found> discover(Controller& c, const Device& d);

}  // namespace kb::ctl::camera
