// The scanner's HTTP client, a profile of the program's client (internal/httpc): short-
// lived, one connection per request, never through a proxy (the proxy variables of the
// environment are not read), redirects returned as they came, TLS without certificate
// or host-name checks, no "User-Agent", and bodies read only up to a cap. Every request
// ends by its deadline, covering connect, handshake, header and body; a slow or endless
// answer ends there with what had arrived.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/async/asio.hpp"
#include "internal/util/text/json.hpp"

namespace kb::httpc {
class Client;
}

namespace kb::lan {

inline constexpr Clock::duration kScanHttpTimeout = std::chrono::milliseconds(1500);
inline constexpr std::size_t kScanBodyCap = 32 * 1024;

struct HttpAnswer {
  int status = 0;  // 0: no answer came
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // at most the cap; what arrived before a failure stays

  // The first header of that name (letter case ignored), empty when absent.
  std::string header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // "http://" or "https://", host, optional port, path and query
  std::string content_type;
  std::string body;
};

class ScanClient {
 public:
  explicit ScanClient(Clock::duration timeout = kScanHttpTimeout);
  ~ScanClient();
  ScanClient(const ScanClient&) = delete;
  ScanClient& operator=(const ScanClient&) = delete;

  // Sends the request on a connection of its own and reads the answer's body up to
  // `body_cap` bytes, all within the client's time-out or `deadline`, whichever is
  // shorter. A request that cannot be built or gets no answer gives status 0. Also ends
  // when the caller is cancelled.
  Task<HttpAnswer> send(HttpRequest request, std::size_t body_cap, Clock::duration deadline);

  Clock::duration timeout() const { return timeout_; }

 private:
  Clock::duration timeout_;
  std::unique_ptr<httpc::Client> client_;
};

// The process's client, with the 1.5 s time-out.
ScanClient& scan_client();

// A GET through `client` under `deadline`, the body capped at 32 KiB.
Task<HttpAnswer> http_get_body(ScanClient& client, std::string url, Clock::duration deadline);

// True when a GET under 1.5 s (or the client's shorter time-out) answers 200 with a body
// that is JSON; the value goes into `out`.
Task<bool> get_json(ScanClient& client, std::string url, util::Json& out);

// A decoded JSON value as the scanner reads its fields: a text trimmed, a number in
// its shortest form (exponent form from one million on, "1e+06"), true or false; a
// missing or null value gives an empty text.
std::string json_str(const util::Json& value);
// The member `key` of an object by json_str; empty when `obj` is no object.
std::string json_str(const util::Json& obj, std::string_view key);

}  // namespace kb::lan
