// The program's HTTPS client: one request over Beast and OpenSSL with the certificate
// chain checked through OpenSSL's default verify paths (SSL_CERT_FILE names another CA
// file) and the host name or IP address checked; verification cannot be switched off.
// One deadline covers the whole exchange, redirects and body included.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/async/asio.hpp"

namespace kb::update {

inline constexpr int kMaxRedirects = 10;
inline constexpr std::size_t kBodyPiece = 1 << 20;

struct HttpsRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with Content-Length when the method is not GET
  Clock::duration limit = std::chrono::seconds(20);
  // Also "http" for the address and every redirect hop (test and private servers).
  bool allow_http = false;
};

struct BodyReader {
  // The final answer's status once its headers are in; false leaves the body unread.
  std::function<bool(int status)> on_status;
  // Each piece of the body, at most kBodyPiece bytes; an error ends the exchange with
  // it, false stops reading (enough was read).
  std::function<Result<bool>(std::string_view piece)> on_piece;
};

// Sends the request, follows up to 10 redirects (each hop passes check_url) and hands the
// final answer's body to `reader`. Gives the final status.
Task<Result<int>> https_request(HttpsRequest req, BodyReader reader);

// "https", or "http" when allowed; a parse error comes back as it is.
Result<void> check_url(std::string_view url, bool allow_http);

}  // namespace kb::update
