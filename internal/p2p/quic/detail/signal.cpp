#include "internal/p2p/quic/detail/signal.hpp"

namespace kb::p2p::quic {

Task<bool> wait_for(std::shared_ptr<void> keep, Signal& sig, Clock::time_point deadline) {
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  if (slot.is_connected()) slot.assign([keep, s = &sig](asio::cancellation_type) { poke(*s); });
  std::optional<asio::steady_timer> timer;
  if (deadline != Clock::time_point::max()) {
    timer.emplace(co_await asio::this_coro::executor, deadline);
    timer->async_wait([keep, s = &sig](boost::system::error_code ec) {
      if (!ec) poke(*s);
    });
  }
  co_await sig.async_receive(asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple));
  if (timer) timer->cancel();
  if (slot.is_connected()) slot.clear();
  co_return cs.cancelled() == asio::cancellation_type::none;
}

}  // namespace kb::p2p::quic
