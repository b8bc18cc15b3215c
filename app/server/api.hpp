// The request handler of the local API: the host guard in front of everything, the UI
// token, and the JSON answer that every API route gives.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/server/http.hpp"
#include "internal/util/text/json.hpp"

namespace kb::app {

// What an API handler gives: a value (answered 200 as JSON), an error (answered 400 with
// {"code", "error"}; it wins over a value), or neither (the handler wrote its own answer
// into the Response, or wants an empty one). A value may also come as ready JSON text.
struct Reply {
  Reply() = default;
  Reply(util::Json v) : value(std::move(v)) {}
  Reply(Error e) : error(std::move(e)) {}

  std::optional<util::Json> value;
  std::optional<Error> error;
  // A value already written as compact JSON (without the line break).
  std::optional<std::string> text;
};

using Handler = std::function<Task<Reply>(Request&, Response&)>;

// Whether the request carries `token`: the header X-Kitebarrow-Token when it is not
// empty (even when wrong), else the first query parameter "t".
bool token_ok(const Request& req, std::string_view token);

// API answers: compact JSON and one line break.
std::string json_text(const util::Json& value);

// How a route takes its body. whole: the wrapper reads it first, at most 1 MiB, and a
// larger one is the answer before the handler runs. streamed: the handler reads it, and
// the same cap holds until it lifts it for content that has no limit (an uploaded file).
enum class BodyUse { whole, streamed };

// One route of the local API: its exact path, how it takes its body, and its handler.
// Each family of routes gives its rows in their order; the route table joins them.
struct RouteRow {
  std::string path;
  BodyUse body = BodyUse::whole;
  Handler handler;
};
using RouteRows = std::vector<RouteRow>;

class Router {
 public:
  Router(int ui_port, std::string token);

  // Registers `h` at exactly `path`, behind the token check, the body limit and the JSON
  // answer. A path registered twice is a programming error.
  void handle_api(std::string path, Handler h, BodyUse body = BodyUse::whole);
  // The handler of every path that no route has (the page and the web files); it runs
  // behind the host guard only.
  void handle_other(RequestHandler h);

  // The registered paths in registration order.
  const std::vector<std::string>& paths() const { return order_; }
  const std::string& token() const { return token_; }

  // The whole handler: guard, then the route of the path.
  Task<void> serve(Request& req, Response& res) const;

 private:
  struct Route {
    Handler handler;
    BodyUse body;
  };
  Task<void> api(const Route& r, Request& req, Response& res) const;
  // The body limit, then the handler.
  static Task<Reply> call(const Route& r, Request& req, Response& res);
  bool host_ok(const Request& req) const;

  const std::string host_ip_;
  const std::string host_name_;
  const std::string token_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, Route> routes_;
  RequestHandler other_;
};

}  // namespace kb::app
