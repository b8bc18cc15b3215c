// One request and its answer as the handlers of the local web server see them. The
// server parses the request line and headers; the body is read only when a handler
// asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/async/asio.hpp"

namespace kb::app {

// Request bodies are capped at 1 MiB unless a route sets another limit.
inline constexpr std::size_t kMaxBody = 1 << 20;

// "request body too large (more than <limit> bytes)"
Error body_too_large(std::uint64_t limit);

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as sent, "GET", "POST", ...
  std::string target;  // the raw request target
  std::string path;    // decoded, without the query
  std::string host;    // the Host header
  Fields query;        // decoded parameters, in order
  Fields headers;      // in order

  // The first value of a header (names compared without letter case); empty when absent.
  std::string header(std::string_view name) const;
  // How often the header occurs.
  std::size_t header_count(std::string_view name) const;
  // The first value of a query parameter; empty when absent.
  std::string param(std::string_view name) const;

  // The whole body. A body longer than `limit` fails with "request body too large"
  // and nothing of it is kept; the connection then closes after the answer.
  Task<Result<std::string>> body(std::size_t limit = kMaxBody);
  // At most the first `limit` bytes of the body; the rest is read and dropped.
  Task<Result<std::string>> body_prefix(std::size_t limit);

  // The next bytes of the body, at most `buf.size()` of them, for a handler that streams
  // it; 0 at its end. Fails with "request body too large" once more than the cap came.
  Task<Result<std::size_t>> body_some(std::span<char> buf);

  // The API wrapper's hold on the body. keep_body: the body was read whole beforehand,
  // and every read above is served from it. cap_body: a streamed body may bring at most
  // `limit` bytes until the handler lifts the cap, for content that has no limit of its
  // own (an uploaded file).
  void keep_body(std::string body);
  void cap_body(std::uint64_t limit) { cap_ = limit; }
  void lift_body_cap() { cap_ = kNoCap; }

  // Set by the server: reads the body (limit, whether to cut instead of fail).
  std::function<Task<Result<std::string>>(std::size_t, bool)> read_body;
  // Set by the server: reads the next bytes of the body.
  std::function<Task<Result<std::size_t>>(std::span<char>)> read_some;

 private:
  static constexpr std::uint64_t kNoCap = ~std::uint64_t{0};
  std::optional<std::string> kept_;
  std::size_t kept_at_ = 0;  // what body_some handed out of kept_
  std::uint64_t cap_ = kNoCap;
  std::uint64_t taken_ = 0;  // bytes body_some gave
};

// A body that the server copies to the client after the handler returned, chunk by
// chunk, so that it is never held whole in memory. The answer carries the length as its
// Content-Length.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next bytes, at most `buf.size()`; 0 at the end.
  virtual Task<Result<std::size_t>> read(std::span<char> buf) = 0;
  // The copy is over: `whole` when every byte reached the client; otherwise the client
  // went away or the source failed, and the connection closes.
  virtual Task<void> finish(bool whole) = 0;
};

struct Response {
  int status = 200;
  Fields headers;
  std::string body;
  // When set, the answer's body comes from here instead of `body`.
  std::shared_ptr<BodySource> stream;
  std::uint64_t stream_length = 0;

  // Replaces every earlier value of the header.
  void set(std::string_view name, std::string value);
  std::string get(std::string_view name) const;
  // An answer in plain text, as Go's http.Error writes it: the text and a line break.
  void text(int code, std::string_view message);
};

// The whole request handler of the server.
using RequestHandler = std::function<Task<void>(Request&, Response&)>;

}  // namespace kb::app
