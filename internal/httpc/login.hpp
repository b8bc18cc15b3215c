// Logins that a device asks for over HTTP: Basic, and Digest (RFC 7616 with MD5 or
// MD5-sess, qop "auth") answered to the challenge of a first request that came back 401.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/httpc/httpc.hpp"

namespace kb::httpc {

// Standard base64 (with padding).
std::string base64(std::string_view bytes);

// "Basic " and the base64 of "user:pass".
std::string basic_authorization(std::string_view user, std::string_view pass);

// The Authorization value that answers a Digest challenge (the "Www-Authenticate" text)
// for one request: `path` is the request's path and query, `count` its nc.
std::string digest_authorization(std::string_view challenge, std::string_view method, std::string_view path,
                                 std::string_view user, int count, std::string_view pass, std::string_view cnonce);
// The same with a fresh cnonce (8 random bytes as 16 hex digits).
std::string digest_authorization(std::string_view challenge, std::string_view method, std::string_view path,
                                 std::string_view user, int count, std::string_view pass);

// Sends the request without a login; when it comes back 401 and `user` is set, answers
// the challenge (Digest or Basic) and sends it once more. A challenge of another scheme
// gives status 401 with no body. The answer's body is read up to `cap` bytes.
// Transport failures are the error; a failure while reading the body is the answer's
// body_error.
Task<Result<Response>> send_with_login(Client& client, std::string method, std::string url, std::string body,
                                       std::string content_type, std::string user, std::string pass, std::size_t cap);

}  // namespace kb::httpc
