// The program's one HTTP client layer, on Beast and OpenSSL: a client is a profile (an
// overall time-out per request, redirects followed or not, certificates verified or not,
// an old-TLS mode for devices that speak nothing newer) plus the dialer that opens its
// TCP connections. Every request opens a connection of its own and closes it after the
// answer; no proxy is ever used. Failures come back as errors whose text names the
// request without its query or user information, with a meaning chosen by error code.
//
// The drivers, the camera client and the network scanner (internal/lan/scan_http.hpp, a
// profile of this client) all send through it. The updater keeps a client of its own
// (internal/update/https_get.hpp): it hands an unbounded package body to its reader piece
// by piece instead of holding a capped body, its certificate checks cannot be switched
// off, and its errors name the step that failed, as the update's messages read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/async/asio.hpp"

namespace kb::httpc {

using tcp = asio::ip::tcp;

// Opens a TCP connection to a host name or IP address and port; the client bounds it
// with its deadline.
using Dialer = std::function<Task<Result<tcp::socket>>(std::string host, std::uint16_t port)>;
// Resolves the host (an IP address needs no look-up) and connects to its first address.
Dialer system_dialer();

// Which redirects a client follows. A device's client never leaves the device: a
// redirect elsewhere (the home's own loopback, another host of the network) is an error.
enum class Redirects {
  none,       // the first answer comes back as it is, a redirect included
  same_host,  // followed (at most 10 hops) to the request's own host and scheme
  // The same, and on that host from "http" to "https" (never back)
  same_host_or_https,
};

struct Profile {
  Clock::duration timeout = std::chrono::seconds(8);  // the whole request, redirects included
  Redirects redirects = Redirects::same_host;
  bool verify = true;  // certificate chain (default trust store) and host name or IP
  // TLS from version 1.0 at OpenSSL's security level 0, renegotiation by the server
  // accepted: only for devices that offer nothing better, never with verification.
  bool legacy_tls = false;
  // Further trusted certificates (PEM), beside the default store, when verifying.
  std::string trust_pem;
  // The "User-Agent" header of every request; empty sends none.
  std::string user_agent = "Kitebarrow";
};

// 8 s, redirects followed on the same host and scheme, certificates verified (also
// against `trust_pem`).
Profile plain_profile(std::string trust_pem = {});
// 8 s, the first answer returned as it is (a redirect included), certificates verified.
Profile camera_profile();
// 10 s, redirects followed on the same host (from "http" to "https" too), certificates
// not verified; with `tls`, the old-TLS mode.
Profile old_device_profile(bool tls);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;  // "http://" or "https://", host, optional port, path and query
  Headers headers;  // set as given, on every hop
  std::optional<std::string> body;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // at most the cap that was asked
  bool cut = false;  // the body went on beyond the cap and was not read further
  // A failure while the body was read; the status and what arrived stay.
  std::optional<Error> body_error;

  // The first header of that name (letter case ignored), empty when absent.
  std::string header(std::string_view name) const;
};

class Client {
 public:
  explicit Client(Profile profile, Dialer dialer = system_dialer());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the answer, its body up to `body_cap` bytes, all by
  // the profile's time-out. A URL that does not parse, a connection, TLS or protocol
  // failure and the time-out are errors (see request_error); cancelling the caller
  // ends the request at once.
  Task<Result<Response>> send(Request request, std::size_t body_cap);
  // The same under the profile's time-out or `limit`, whichever is shorter.
  Task<Result<Response>> send(Request request, std::size_t body_cap, Clock::duration limit);

  const Profile& profile() const { return profile_; }

 private:
  struct Tls;
  Profile profile_;
  Dialer dialer_;
  std::unique_ptr<Tls> tls_;
};

// The URL as error texts show it: scheme "://" host [":" port] path, without user
// information, query or fragment.
std::string display_url(std::string_view url);

// The meaning of a transport failure by its code: "connection refused", "no route to
// host", "network is unreachable", "no such host", "i/o timeout", "connection reset by
// peer", "EOF", "host is down", "context canceled"; otherwise the library's own text.
std::string failure_meaning(std::error_code ec);

// "<method> <display_url>: <meaning>", carrying `ec` (a time-out carries
// std::errc::timed_out, so it is recognised by code).
Error request_error(std::string_view method, std::string_view url, std::error_code ec);

// True for an error that comes from a time-out (by code, through the cause chain).
bool is_timeout(const Error& e);

}  // namespace kb::httpc
