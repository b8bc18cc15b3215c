// A completion token that marks an operation's completion as the continuation of the
// task that started it. When a socket operation completes at once (the common case for
// a busy stream), Asio then runs the completion on the same thread right after the
// current handler, instead of queueing it for another thread that it first has to wake.
#pragma once

#include <type_traits>
#include <utility>

#include "internal/util/async/asio.hpp"

namespace kb::p2p::detail {

template <class Token>
struct AsContinuation {
  Token token;
};

template <class Handler>
struct ContinuationHandler {
  Handler handler;

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
};

template <class Handler>
bool asio_handler_is_continuation(ContinuationHandler<Handler>*) {
  return true;
}

// use_tuple, as a continuation.
inline constexpr AsContinuation<std::decay_t<decltype(use_tuple)>> use_tuple_continued{use_tuple};

}  // namespace kb::p2p::detail

namespace boost::asio {

// The wrapped handler keeps the executor, allocator and cancellation slot of its inner one.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, kb::p2p::detail::ContinuationHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const kb::p2p::detail::ContinuationHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const kb::p2p::detail::ContinuationHandler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

template <class Token, class... Signatures>
struct async_result<kb::p2p::detail::AsContinuation<Token>, Signatures...> {
  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return async_initiate<const Token&, Signatures...>(
        [init = std::forward<Initiation>(initiation)](auto&& handler, auto&&... inner) mutable {
          using H = std::decay_t<decltype(handler)>;
          std::move(init)(kb::p2p::detail::ContinuationHandler<H>{std::forward<decltype(handler)>(handler)},
                          std::forward<decltype(inner)>(inner)...);
        },
        token.token, std::forward<Args>(args)...);
  }
};

}  // namespace boost::asio
