#include "internal/p2p/testing/admission_attack.hpp"

#include "internal/p2p/host/upgrade.hpp"
#include "internal/p2p/tcp/tcp.hpp"

namespace kb::p2p::testing {

std::vector<asio::ip::address_v4> loopback_sources(size_t n, uint8_t first) {
  std::vector<asio::ip::address_v4> out;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t third = first + i / 254, fourth = 1 + i % 254;
    out.emplace_back((127u << 24) | (third << 8) | fourth);
  }
  return out;
}

AdmissionAttack::AdmissionAttack(Executor ex, AttackPlan plan) : ex_(std::move(ex)), plan_(std::move(plan)) {}

AdmissionAttack::~AdmissionAttack() { stop(); }

std::shared_ptr<AdmissionAttack> AdmissionAttack::start(Executor ex, AttackPlan plan) {
  std::shared_ptr<AdmissionAttack> a(new AdmissionAttack(std::move(ex), std::move(plan)));
  auto source = [](const std::vector<asio::ip::address_v4>& list, size_t i) {
    return list.empty() ? asio::ip::address_v4() : list[i % list.size()];
  };
  for (size_t i = 0; i < a->plan_.half_open; ++i) {
    asio::co_spawn(asio::make_strand(a->ex_),
                   a->hold_half_open(source(a->plan_.half_open_sources, i), !a->plan_.half_open_sources.empty()),
                   asio::detached);
  }
  for (size_t i = 0; i < a->plan_.idle; ++i) {
    asio::co_spawn(asio::make_strand(a->ex_),
                   a->hold_idle(source(a->plan_.idle_sources, i), !a->plan_.idle_sources.empty()), asio::detached);
  }
  return a;
}

void AdmissionAttack::on_change(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_change_ = std::move(fn);
}

void AdmissionAttack::changed() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = on_change_;
  }
  if (fn) fn();
}

void AdmissionAttack::stop() {
  if (stopped_.exchange(true)) return;
  std::map<uint64_t, std::function<void()>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(stoppers_);
    on_change_ = nullptr;
  }
  for (auto& [t, fn] : all) fn();
}

uint64_t AdmissionAttack::on_stop(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  if (stopped_) {
    lk.unlock();
    fn();
    return 0;
  }
  const uint64_t token = next_token_++;
  stoppers_.emplace(token, std::move(fn));
  return token;
}

void AdmissionAttack::forget(uint64_t token) {
  std::lock_guard lk(mu_);
  stoppers_.erase(token);
}

Task<void> AdmissionAttack::pause() {
  const auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, plan_.reopen_after);
  const uint64_t token = on_stop([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  co_await timer->async_wait(use_tuple);
  forget(token);
}

Task<Result<asio::ip::tcp::socket>> AdmissionAttack::connect_from(asio::ip::address_v4 source, bool bind) {
  const auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  boost::system::error_code ec;
  s.open(asio::ip::tcp::v4(), ec);
  if (!ec && bind) s.bind(asio::ip::tcp::endpoint(source, 0), ec);
  if (ec) co_return fail(Error::from_code("attack socket", ec));
  auto [cec] = co_await s.async_connect(plan_.target, use_tuple);
  // The host may take the connection and reset it before this side has seen its connect
  // complete; the connect then fails with the reset, and the host has ended it all the same.
  if (cec == asio::error::connection_reset) {
    co_return fail(Error::wrap("attack connect: " + cec.message(), ErrReset, cec));
  }
  if (cec) co_return fail(Error::from_code("attack connect", cec));
  co_return std::move(s);
}

void AdmissionAttack::ended(std::atomic<size_t>& count) {
  if (stopped_) return;
  ++count;
  changed();
}

Task<void> AdmissionAttack::hold_half_open(asio::ip::address_v4 source, bool bind) {
  auto self = shared_from_this();
  const auto ex = co_await asio::this_coro::executor;
  while (!stopped_) {
    auto s = co_await connect_from(source, bind);
    if (s) {
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(*s));
      const uint64_t token = on_stop([sock, ex] {
        asio::post(ex, [sock] {
          boost::system::error_code ignored;
          sock->close(ignored);
        });
      });
      ++half_open_now_;
      changed();
      // Nothing is ever sent; the wait ends when the host closes the socket.
      std::array<uint8_t, 64> buf{};
      for (;;) {
        auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), use_tuple);
        if (ec) break;
      }
      if (!stopped_) ++half_open_ended_;
      --half_open_now_;
      changed();
      forget(token);
    } else if (s.error().is(ErrReset)) {
      ended(half_open_ended_);
    }
    if (!stopped_) co_await pause();
  }
}

Task<void> AdmissionAttack::hold_idle(asio::ip::address_v4 source, bool bind) {
  auto self = shared_from_this();
  const auto ex = co_await asio::this_coro::executor;
  while (!stopped_) {
    auto s = co_await connect_from(source, bind);
    if (s) {
      auto raw = std::make_shared<TcpStream>(std::move(*s));
      const PrivateKey identity = PrivateKey::generate();
      UpgradeOptions opts;
      opts.identity = &identity;
      auto up = co_await upgrade_outbound(raw, opts, plan_.target_peer, ex);
      if (up) {
        auto mux = up->mux;
        const uint64_t token = on_stop([mux] { mux->close(); });
        ++idle_now_;
        changed();
        // Idle: whatever the host opens is refused at once.
        for (;;) {
          auto st = co_await mux->accept_stream();
          if (!st) break;
          (*st)->reset();
        }
        if (!stopped_) ++idle_ended_;
        --idle_now_;
        changed();
        forget(token);
      } else {
        // Nothing here gives up on a handshake: the host cut it short.
        raw->reset();
        ended(idle_ended_);
      }
    } else if (s.error().is(ErrReset)) {
      ended(idle_ended_);
    }
    if (!stopped_) co_await pause();
  }
}

}  // namespace kb::p2p::testing
