#include "internal/p2p/host/handlers.hpp"

#include "internal/p2p/multistream/multistream.hpp"
#include "internal/util/async/timeout.hpp"

namespace kb::p2p {

void HandlerRegistry::set(const std::string& protocol, StreamHandler handler) {
  std::lock_guard lk(mu_);
  handlers_[protocol] = std::move(handler);
}

void HandlerRegistry::remove(const std::string& protocol) {
  std::lock_guard lk(mu_);
  handlers_.erase(protocol);
}

StreamHandler HandlerRegistry::find(const std::string& protocol) const {
  std::lock_guard lk(mu_);
  auto it = handlers_.find(protocol);
  return it == handlers_.end() ? StreamHandler{} : it->second;
}

std::vector<std::string> HandlerRegistry::protocols() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

void HandlerRegistry::clear() {
  std::lock_guard lk(mu_);
  handlers_.clear();
}

Task<void> HandlerRegistry::serve(std::shared_ptr<MuxedStream> s, ConnectionInfo conn,
                                  std::chrono::milliseconds negotiate_timeout, std::function<void()> negotiated,
                                  std::function<void(const std::string&)> warn) const {
  auto supported = protocols();
  Error timeout = ErrTimeout;
  auto chosen = co_await util::with_timeout(ms_handle(*s, supported), negotiate_timeout, timeout);
  if (!chosen) {
    // Close rather than reset: a peer that proposed optimistically and sent data at once
    // must still read our "na" instead of losing it to the reset.
    co_await s->close();
    co_return;
  }
  negotiated();
  StreamHandler handler = find(*chosen);
  if (!handler) {
    s->reset();
    co_return;
  }
  // The handler's task is made outside the co_await: g++ 12 mishandles by-value
  // arguments that are created inside a co_await expression.
  auto task = handler(s, StreamInfo{*chosen, std::move(conn)});
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    warn(std::string("stream handler for ") + *chosen + " failed: " + e.what());
    s->reset();
  }
}

}  // namespace kb::p2p
