#pragma once

namespace kb::app {
// The program's version, one constant for the whole program.
inline constexpr const char* kVersion = "0.4.8-test";
}  // namespace kb::app
