// The host's stream handlers by protocol, and the serving of inbound streams with them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/p2p/host/host.hpp"

namespace kb::p2p {

class HandlerRegistry {
 public:
  void set(const std::string& protocol, StreamHandler handler);
  void remove(const std::string& protocol);
  // Null when none serves `protocol`.
  StreamHandler find(const std::string& protocol) const;
  std::vector<std::string> protocols() const;
  void clear();

  // Negotiates an inbound stream's protocol among those served and runs its handler.
  // `negotiated` is called once a protocol is agreed; a handler that throws resets the
  // stream and is reported through `warn`.
  Task<void> serve(std::shared_ptr<MuxedStream> s, ConnectionInfo conn, std::chrono::milliseconds negotiate_timeout,
                   std::function<void()> negotiated, std::function<void(const std::string&)> warn) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, StreamHandler> handlers_;
};

}  // namespace kb::p2p
