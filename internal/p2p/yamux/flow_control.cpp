#include "internal/p2p/yamux/flow_control.hpp"

#include <algorithm>
#include <limits>

namespace kb::p2p::yamux {

RecvWindow::RecvWindow(uint32_t max_window, Clock::time_point now)
    : max_(std::max(max_window, kInitialWindow)), epoch_(now) {}

bool RecvWindow::on_data(uint32_t n) {
  if (n > credit_) return false;
  credit_ -= n;
  return true;
}

uint32_t RecvWindow::on_consumed(uint32_t n, Clock::time_point now, std::optional<std::chrono::nanoseconds> rtt) {
  consumed_ += n;
  if (consumed_ < window_ / 2) return 0;
  // Half the window went through in under two round trips: the sender is waiting for
  // window updates rather than the reader for data, so a larger window moves more.
  if (rtt && *rtt > std::chrono::nanoseconds::zero() && now - epoch_ < 2 * *rtt && window_ < max_) {
    uint32_t grown = uint32_t(std::min<uint64_t>(uint64_t(window_) * 2, max_));
    consumed_ += grown - window_;
    window_ = grown;
  }
  uint32_t delta = consumed_;
  credit_ += delta;
  consumed_ = 0;
  epoch_ = now;
  return delta;
}

bool SendWindow::grow(uint32_t delta) {
  if (credit_ + delta > std::numeric_limits<uint32_t>::max()) return false;
  credit_ += delta;
  return true;
}

uint32_t SendWindow::take(size_t want) {
  uint32_t n = uint32_t(std::min<uint64_t>(credit_, want));
  credit_ -= n;
  return n;
}

}  // namespace kb::p2p::yamux
