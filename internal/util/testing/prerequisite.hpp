// Tests that need something of the machine (root, network namespaces, nft, IPv6, a
// program such as zbarimg or python3-zeroconf). When it is missing the test is skipped
// on a developer's machine, but under CI (the environment variable CI is "true") it
// fails with the reason: a CI run never passes with such a test unrun.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace kb::util::testing {

// Whether a missing prerequisite fails the test rather than skipping it.
inline bool prerequisites_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// For one case of a table that cannot run here while the others can: a failure under
// CI, a note on standard output elsewhere. The caller then leaves the case out.
inline void case_prerequisite_missing(std::string_view reason) {
  if (prerequisites_required()) {
    ADD_FAILURE() << "prerequisite missing (CI=true): " << reason;
  } else {
    std::cout << "[ SKIPPED  ] one case: " << reason << std::endl;
  }
}

// The absolute path of the executable `program` in the first PATH folder that has it,
// or empty. Relative PATH entries are passed over.
inline std::string find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace kb::util::testing

// Ends the current test function (or the helper it is in): skipped with `reason`, or
// under CI failed with it.
#define KB_SKIP_OR_FAIL(reason)                                       \
  do {                                                                \
    if (::kb::util::testing::prerequisites_required()) {              \
      GTEST_FAIL() << "prerequisite missing (CI=true): " << (reason); \
    }                                                                 \
    GTEST_SKIP() << (reason);                                         \
  } while (false)
