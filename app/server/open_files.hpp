// The process's open-file limit. Each connection of the local server takes a descriptor;
// the usual soft limit of 1,024 lets a flood of idle clients take them all, while the
// hard limit is usually far higher.
#pragma once

#include <cstdint>

#include "internal/util/error.hpp"

namespace kb::app {

// Raises the soft RLIMIT_NOFILE to the hard one (or to the kernel's ceiling when the hard
// limit is unlimited); gives the soft limit in force afterwards.
Result<std::uint64_t> raise_open_file_limit();

}  // namespace kb::app
