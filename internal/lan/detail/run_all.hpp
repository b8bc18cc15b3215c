// Runs several tasks side by side and waits until every one of them has ended: a count
// of the tasks still running and one completion, given by the last task to end, on
// whichever thread it ends. The caller's cancellation reaches every task; a task that
// throws ends alone.
#pragma once

#include <vector>

#include "internal/util/async/asio.hpp"

namespace kb::lan::detail {

Task<void> run_all(std::vector<Task<void>> tasks);

}  // namespace kb::lan::detail
