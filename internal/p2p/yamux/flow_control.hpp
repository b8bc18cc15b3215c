// Per-stream window arithmetic, apart from any I/O: time is passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "internal/util/async/asio.hpp"

namespace kb::p2p::yamux {

// Both sides start every stream with this window.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

// What we allow the peer to send on one stream. The window grows by doubling, up to
// `max_window`, while it is the window and not our reader that limits the stream.
class RecvWindow {
 public:
  RecvWindow(uint32_t max_window, Clock::time_point now);

  // The peer sent n bytes; false when that is more than it was granted.
  bool on_data(uint32_t n);
  // n bytes left the stream's buffer. Returns the window-update delta to send now, or 0
  // while less than half the window waits to be granted again.
  uint32_t on_consumed(uint32_t n, Clock::time_point now, std::optional<std::chrono::nanoseconds> rtt);

  uint32_t window() const { return window_; }
  uint32_t credit() const { return credit_; }

 private:
  uint32_t max_;
  uint32_t window_ = kInitialWindow;  // credit + buffered + consumed-not-yet-granted
  uint32_t credit_ = kInitialWindow;  // what the peer may still send
  uint32_t consumed_ = 0;
  Clock::time_point epoch_;  // when the window was last granted
};

// What the peer allows us to send on one stream.
class SendWindow {
 public:
  // False when the delta would overflow the 32-bit window.
  bool grow(uint32_t delta);
  // Takes up to `want` bytes of credit.
  uint32_t take(size_t want);
  void refund(uint32_t n) { credit_ += n; }
  uint32_t credit() const { return uint32_t(credit_); }

 private:
  uint64_t credit_ = kInitialWindow;
};

}  // namespace kb::p2p::yamux
