// The one-time pairing code and the pairing window around it: a fresh random code valid
// for 5 minutes, usable once, cancelled after 10 wrong offers; the expiry timers act only
// for the generation they were started in.
//
// Lock rule: the code's mutex is never held while a hook runs or an event is emitted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/node/events.hpp"
#include "internal/p2p/stream.hpp"
#include "internal/util/error.hpp"

namespace kb::node {

// The refusal reasons of the code itself; a home answers "PAIR_ERR " and the reason.
inline constexpr std::string_view kReasonPairingOff = "pairing mode is off";
inline constexpr std::string_view kReasonCodeExpired = "code expired";
inline constexpr std::string_view kReasonWrongCode = "wrong code";
inline constexpr std::string_view kReasonCodeCancelled = "wrong code (code cancelled after too many attempts)";

class TokenState {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  static constexpr std::chrono::seconds kLifetime{300};
  static constexpr int kMaxFailures = 10;
  static constexpr std::size_t kRandomBytes = 20;

  // `now` and `random` (n secure random bytes) are seams for tests; empty means the
  // system clock and OpenSSL's generator.
  explicit TokenState(std::function<TimePoint()> now = nullptr,
                      std::function<Result<p2p::Bytes>(std::size_t)> random = nullptr);

  struct Started {
    std::string code;  // 32 characters of "a"-"z" and "2"-"7"
    TimePoint expires;
    std::uint64_t gen;
  };
  // A new code replacing any earlier one: 20 random bytes in lower-case base32 without
  // padding, valid for kLifetime, failures reset, generation raised. A failure of the
  // random source is returned unchanged and changes nothing.
  Result<Started> start();

  // Clears the code and raises the generation; true when a code was set.
  bool end();

  // Whether `gen` is still the current generation (an expiry timer's question).
  bool current(std::uint64_t gen) const;

  struct Info {
    std::string code;
    TimePoint expires{};
    bool valid = false;
  };
  // The code and its expiry while one is set and its time is not over; else empty.
  Info info() const;

  struct Extended {
    TimePoint expires{};
    bool valid = false;
    std::uint64_t gen = 0;  // for the timer that ends pairing at the expiry
  };
  // Moves the expiry to now + d when that is later (never earlier) and raises the
  // generation; nothing (valid false) when no code is set or its time is over.
  Extended extend(std::chrono::system_clock::duration d);

  struct Verdict {
    bool accepted = false;
    std::string_view reason;  // one of the kReason texts when refused
  };
  // Checks an offered code in constant time. A match, an offer after the expiry and
  // the 10th wrong offer clear the code, without raising the generation.
  Verdict consume(std::string_view offered);

 private:
  TimePoint now() const { return now_(); }

  const std::function<TimePoint()> now_;
  const std::function<Result<p2p::Bytes>(std::size_t)> random_;
  mutable std::mutex mu_;
  std::string value_;
  TimePoint expires_{};
  int failures_ = 0;
  std::uint64_t gen_ = 0;
};

// The pairing window of a home: start_pairing, end_pairing, extend_pairing and pairing_info
// over a TokenState, with the advertisement and the expiry timers behind hooks.
class PairingWindow {
 public:
  struct Hooks {
    std::function<bool()> running;  // whether the server host runs
    std::function<void()> start_advert;
    std::function<void()> stop_advert;
    std::function<void(const Event&)> emit;
    // Runs `fn` once after `d`, on a task of its own. Expected to outlive nothing: the
    // node's implementation holds the node weakly.
    std::function<void(std::chrono::system_clock::duration d, std::function<void()> fn)> after;
  };

  explicit PairingWindow(Hooks hooks, std::function<TokenState::TimePoint()> now = nullptr,
                         std::function<Result<p2p::Bytes>(std::size_t)> random = nullptr);

  TokenState& token() { return token_; }

  struct Code {
    std::string code;
    TokenState::TimePoint expires;
  };
  // Fails with ErrNotRunning when no server host runs; otherwise a new code, the
  // advertisement started, a 300 s timer, and "ev.pairon".
  Result<Code> start_pairing();
  // Clears the code, stops the advertisement; "ev.pairoff" when a code was set.
  void end_pairing();
  // Lengthens a valid code to at least now + d, with a timer for the new expiry.
  TokenState::Extended extend_pairing(std::chrono::system_clock::duration d);
  TokenState::Info pairing_info() const { return token_.info(); }

 private:
  void end_at(std::chrono::system_clock::duration d, std::uint64_t gen);

  const Hooks hooks_;
  const std::function<TokenState::TimePoint()> now_;
  TokenState token_;
};

}  // namespace kb::node
