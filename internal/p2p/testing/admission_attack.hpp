// A stranger holding connections against a host to keep others out: TCP sockets that
// never begin a handshake, and idle libp2p connections, each from a throwaway identity,
// spread over loopback source addresses (127.0.0.0/8 is all loopback). Whatever the host
// closes is opened again after a pause, until stop(). For tests and benchmarks; run it
// inside a network namespace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/p2p/keys/keys.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::p2p::testing {

struct AttackPlan {
  asio::ip::tcp::endpoint target{};
  PeerId target_peer{};
  size_t half_open = 0;
  size_t idle = 0;
  // Connections are given their source addresses in turn; empty: the system picks.
  std::vector<asio::ip::address_v4> half_open_sources{}, idle_sources{};
  std::chrono::milliseconds reopen_after{1000};  // the attacker's pace
};

// `n` loopback addresses from 127.0.<first>: 127.0.1.1, 127.0.1.2, ...
std::vector<asio::ip::address_v4> loopback_sources(size_t n, uint8_t first = 1);

class AdmissionAttack : public std::enable_shared_from_this<AdmissionAttack> {
 public:
  static std::shared_ptr<AdmissionAttack> start(Executor ex, AttackPlan plan);
  ~AdmissionAttack();

  // Connections open now, as the attacker sees them.
  size_t half_open_now() const { return half_open_now_; }
  size_t idle_now() const { return idle_now_; }
  // Connections the host has ended so far: also those it ended before this side saw them
  // open (reset while the connect was completing, an idle one cut short in its handshake),
  // and an idle one refused after its handshake.
  size_t half_open_ended() const { return half_open_ended_; }
  size_t idle_ended() const { return idle_ended_; }
  // Called (from the attack's tasks) whenever one of the counts changes.
  void on_change(std::function<void()> fn);

  // Closes everything and opens nothing more. Idempotent.
  void stop();

 private:
  AdmissionAttack(Executor ex, AttackPlan plan);
  Task<void> hold_half_open(asio::ip::address_v4 source, bool bind);
  Task<void> hold_idle(asio::ip::address_v4 source, bool bind);
  Task<Result<asio::ip::tcp::socket>> connect_from(asio::ip::address_v4 source, bool bind);
  Task<void> pause();
  // Registers how to end what a task waits on now; the token unregisters it.
  uint64_t on_stop(std::function<void()> fn);
  void forget(uint64_t token);
  void changed();
  // Counts a connection the host ended, unless the attack is stopping.
  void ended(std::atomic<size_t>& count);

  Executor ex_;
  AttackPlan plan_;
  std::atomic<bool> stopped_{false};
  std::atomic<size_t> half_open_now_{0}, idle_now_{0}, half_open_ended_{0}, idle_ended_{0};
  mutable std::mutex mu_;
  std::function<void()> on_change_;
  std::map<uint64_t, std::function<void()>> stoppers_;
  uint64_t next_token_ = 1;
};

}  // namespace kb::p2p::testing
