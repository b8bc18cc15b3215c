// Per-key limits shared by every gate of the node: a sliding-window rate limiter, a
// counting semaphore and per-key slot counts. Each object is thread-safe; none blocks.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/util/async/asio.hpp"

namespace kb::node {

// At most n hits per key in any window. Keys are peer ids; once more than
// kMaxKeys keys are tracked, every key's history is forgotten at once, so a flood of
// distinct ids cannot grow the map without end.
class WindowLimiter {
 public:
  static constexpr std::size_t kMaxKeys = 4096;

  // `clock` gives the time of hits recorded without one (default: Clock::now).
  WindowLimiter(std::size_t n, Clock::duration window, std::function<Clock::time_point()> clock = {})
      : n_(n), window_(window), clock_(std::move(clock)) {}

  // Records a hit and gives true when fewer than n hits fall inside the window;
  // otherwise records nothing and gives false.
  bool allow(std::string_view key) { return allow(key, now()); }
  bool allow(std::string_view key, Clock::time_point now);
  // Whether a hit would be allowed; records nothing.
  bool check(std::string_view key) { return check(key, now()); }
  bool check(std::string_view key, Clock::time_point now);
  // Records a hit whatever the count.
  void fail(std::string_view key) { fail(key, now()); }
  void fail(std::string_view key, Clock::time_point now);

  std::size_t keys() const;

 private:
  using Stamps = std::deque<Clock::time_point>;
  enum class Op { allow, check, fail };
  bool hit(std::string_view key, Clock::time_point now, Op op);
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

  const std::size_t n_;
  const Clock::duration window_;
  const std::function<Clock::time_point()> clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Stamps> hits_;
};

// A counting semaphore that never blocks. Every successful try_acquire is paired with
// exactly one release.
class Semaphore {
 public:
  explicit Semaphore(std::size_t max) : max_(max) {}
  bool try_acquire();
  void release();
  std::size_t used() const;

 private:
  const std::size_t max_;
  mutable std::mutex mu_;
  std::size_t used_ = 0;
};

// The node's slots for file bodies (share downloads and uploads, received files), shared
// by every device. A device alone may use them all. Once another device holds one, or was
// refused one while it held fewer than `share` within the last `wait`, a device that holds
// `share` slots gets no more: each slot it gives back goes to the others, so no device
// keeps them out for longer than one of its transfers. Never blocks.
class FileSlots {
 public:
  // `clock` gives the time of refusals (default: Clock::now).
  FileSlots(std::size_t max, std::size_t share, Clock::duration wait, std::function<Clock::time_point()> clock = {})
      : max_(max), share_(share), wait_(wait), clock_(std::move(clock)) {}
  // Takes a slot for `key` and gives true when the rule above lets it have one.
  bool try_acquire(std::string_view key);
  // Gives back one slot of `key`.
  void release(std::string_view key);
  std::size_t used() const;
  std::size_t used(std::string_view key) const;

 private:
  // Whether a device other than `key` holds a slot or waits for one.
  bool others_there(const std::string& key) const;

  const std::size_t max_, share_;
  const Clock::duration wait_;
  const std::function<Clock::time_point()> clock_;
  mutable std::mutex mu_;
  std::size_t used_ = 0;
  std::unordered_map<std::string, std::size_t> held_;         // keys with at least one slot
  std::unordered_map<std::string, Clock::time_point> waits_;  // last refusal below `share_`
};

// Up to `max` slots in use per key.
class PeerSlots {
 public:
  explicit PeerSlots(std::size_t max) : max_(max) {}
  // Takes a slot of `key` and gives true when one was free.
  bool acquire(std::string_view key);
  void release(std::string_view key);
  std::size_t used(std::string_view key) const;

 private:
  const std::size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::size_t> used_;
};

}  // namespace kb::node
