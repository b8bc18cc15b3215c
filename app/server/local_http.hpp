// A tiny blocking HTTP/1.1 client for the local interface of a running instance on
// 127.0.0.1; nothing else is ever contacted.
#pragma once

#include <chrono>
#include <string>

#include "internal/util/error.hpp"

namespace kb::app {

struct LocalRequest {
  int port = 0;
  std::string method = "GET";
  std::string target = "/";
  std::string token;  // sent as X-Kitebarrow-Token
  std::string body;   // sent as application/json when not empty
};

// Sends the request and gives the answer's status code; the whole exchange (connect,
// write, the answer's header) must end within `limit`.
Result<int> local_http(const LocalRequest& req, std::chrono::milliseconds limit);

}  // namespace kb::app
