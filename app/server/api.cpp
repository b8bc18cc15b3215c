#include "app/server/api.hpp"

#include <stdexcept>

#include "app/errs.hpp"

namespace kb::app {

bool token_ok(const Request& req, std::string_view token) {
  std::string got = req.header("X-Kitebarrow-Token");
  if (got.empty()) got = req.param("t");
  // Same length and bytes; the comparison does not stop at the first difference.
  if (got.size() != token.size() || token.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < got.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ token[i]);
  return diff == 0;
}

std::string json_text(const util::Json& value) {
  std::string out = util::dump_compact(value);
  out += '\n';
  return out;
}

Router::Router(int ui_port, std::string token)
    : host_ip_("127.0.0.1:" + std::to_string(ui_port)),
      host_name_("localhost:" + std::to_string(ui_port)),
      token_(std::move(token)) {}

void Router::handle_api(std::string path, Handler h, BodyUse body) {
  if (routes_.contains(path)) throw std::logic_error("route registered twice: " + path);
  order_.push_back(path);
  routes_.emplace(std::move(path), Route{std::move(h), body});
}

void Router::handle_other(RequestHandler h) { other_ = std::move(h); }

Task<void> Router::serve(Request& req, Response& res) const {
  if (!host_ok(req)) {
    res.text(403, "forbidden host");
    co_return;
  }
  res.set("X-Frame-Options", "DENY");
  const auto it = routes_.find(req.path);
  if (it != routes_.end()) {
    co_await api(it->second, req, res);
  } else if (other_) {
    co_await other_(req, res);
  } else {
    res.text(404, "404 page not found");
  }
}

// Exactly one Host header: with two, what is in front of us may have read the other.
bool Router::host_ok(const Request& req) const {
  return req.header_count("Host") == 1 && (req.host == host_ip_ || req.host == host_name_);
}

Task<Reply> Router::call(const Route& route, Request& req, Response& res) {
  if (route.body == BodyUse::streamed) {
    req.cap_body(kMaxBody);
  } else {
    auto read = req.body(kMaxBody);
    auto body = co_await std::move(read);
    if (!body) co_return Reply(body.error());
    req.keep_body(std::move(*body));
  }
  auto run = route.handler(req, res);
  co_return co_await std::move(run);
}

Task<void> Router::api(const Route& route, Request& req, Response& res) const {
  if (!token_ok(req, token_)) {
    res.text(403, "forbidden");
    co_return;
  }
  auto call_route = call(route, req, res);
  Reply r = co_await std::move(call_route);
  if (!r.error && !r.value && !r.text) co_return;
  res.set("Content-Type", "application/json; charset=utf-8");
  res.set("Cache-Control", "no-store");
  if (r.error) {
    util::Json e = util::Json::object();
    e["code"] = err_code(*r.error);
    e["error"] = r.error->message();
    res.status = 400;
    res.body = json_text(e);
    co_return;
  }
  res.status = 200;
  if (r.value) {
    res.body = json_text(*r.value);
  } else {
    res.body = std::move(*r.text);
    res.body += '\n';
  }
}

}  // namespace kb::app
