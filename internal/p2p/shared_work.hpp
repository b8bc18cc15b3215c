// Splitting one operation's independent pieces (the messages of a large read) between
// the calling thread and a helper from the thread pool.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "internal/util/async/asio.hpp"

namespace kb::p2p {

// The pool behind a strand: where helpers may run while the strand goes on. None when
// `ex` is not a strand (then there is no other thread to share with).
std::optional<Executor> helper_pool(const Executor& ex);

// Runs work(piece, worker) for every piece in [0, count): on this thread (worker 0) and,
// when `pool` is given, on one helper from it (worker 1) at the same time. Pieces are
// claimed one at a time, so a helper that starts late finds nothing left and this thread
// has done it all; a helper never costs more than its post. Returns once every piece is
// done; `work` is never called after that.
void share_work(const std::optional<Executor>& pool, size_t count, const std::function<void(size_t, int)>& work);

// The same with a `work` that tells whether its piece succeeded: gives the first piece
// that did not, or `count` when all did. Every piece is still tried.
size_t share_until_failure(const std::optional<Executor>& pool, size_t count,
                           const std::function<bool(size_t, int)>& work);

}  // namespace kb::p2p
