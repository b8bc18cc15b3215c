#include "internal/node/pairing/token.hpp"

#include <openssl/rand.h>

#include "internal/node/errors.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/util/text/format.hpp"

namespace kb::node {
namespace {

Result<p2p::Bytes> secure_random(std::size_t n) {
  p2p::Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) return fail("secure random source failed");
  return b;
}

// Equal texts of equal length, in a time that does not depend on where they differ.
bool same_code(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

TokenState::TokenState(std::function<TimePoint()> now, std::function<Result<p2p::Bytes>(std::size_t)> random)
    : now_(now ? std::move(now) : std::function<TimePoint()>([] { return std::chrono::system_clock::now(); })),
      random_(random ? std::move(random) : std::function<Result<p2p::Bytes>(std::size_t)>(secure_random)) {}

Result<TokenState::Started> TokenState::start() {
  auto bytes = random_(kRandomBytes);
  if (!bytes) return std::unexpected(bytes.error());
  Started s{p2p::base32_encode(*bytes), now() + kLifetime, 0};
  std::lock_guard lock(mu_);
  value_ = s.code;
  expires_ = s.expires;
  failures_ = 0;
  s.gen = ++gen_;
  return s;
}

bool TokenState::end() {
  std::lock_guard lock(mu_);
  const bool was_set = !value_.empty();
  value_.clear();
  ++gen_;
  return was_set;
}

bool TokenState::current(std::uint64_t gen) const {
  std::lock_guard lock(mu_);
  return gen_ == gen;
}

TokenState::Info TokenState::info() const {
  const auto t = now();
  std::lock_guard lock(mu_);
  if (value_.empty() || t > expires_) return {};
  return {value_, expires_, true};
}

TokenState::Extended TokenState::extend(std::chrono::system_clock::duration d) {
  const auto t = now();
  std::lock_guard lock(mu_);
  if (value_.empty() || t > expires_) return {};
  expires_ = std::max(expires_, t + d);
  return {expires_, true, ++gen_};
}

TokenState::Verdict TokenState::consume(std::string_view offered) {
  const auto t = now();
  std::lock_guard lock(mu_);
  if (value_.empty()) return {false, kReasonPairingOff};
  if (t > expires_) {
    value_.clear();
    return {false, kReasonCodeExpired};
  }
  if (same_code(offered, value_)) {
    value_.clear();
    return {true, {}};
  }
  if (++failures_ < kMaxFailures) return {false, kReasonWrongCode};
  value_.clear();
  return {false, kReasonCodeCancelled};
}

PairingWindow::PairingWindow(Hooks hooks, std::function<TokenState::TimePoint()> now,
                             std::function<Result<p2p::Bytes>(std::size_t)> random)
    : hooks_(std::move(hooks)),
      now_(now ? now : std::function<TokenState::TimePoint()>([] { return std::chrono::system_clock::now(); })),
      token_(std::move(now), std::move(random)) {}

void PairingWindow::end_at(std::chrono::system_clock::duration d, std::uint64_t gen) {
  if (!hooks_.after) return;
  hooks_.after(d, [this, gen] {
    if (token_.current(gen)) end_pairing();
  });
}

Result<PairingWindow::Code> PairingWindow::start_pairing() {
  if (!hooks_.running || !hooks_.running()) return fail(ErrNotRunning);
  auto s = token_.start();
  if (!s) return std::unexpected(s.error());
  if (hooks_.start_advert) hooks_.start_advert();
  end_at(TokenState::kLifetime, s->gen);
  if (hooks_.emit) hooks_.emit(ev::PairOn{5});
  return Code{std::move(s->code), s->expires};
}

void PairingWindow::end_pairing() {
  const bool was_set = token_.end();
  if (hooks_.stop_advert) hooks_.stop_advert();
  if (was_set && hooks_.emit) hooks_.emit(ev::PairOff{});
}

TokenState::Extended PairingWindow::extend_pairing(std::chrono::system_clock::duration d) {
  auto e = token_.extend(d);
  if (e.valid) end_at(e.expires - now_(), e.gen);
  return e;
}

}  // namespace kb::node
