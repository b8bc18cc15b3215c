// Helpers of the fuzz targets: a check that stops the run where libFuzzer sees it, the
// input as text, and the round trip every stored file must survive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kb::util::testing {

// A failed check aborts: libFuzzer keeps the input that led here.
inline void fuzz_check(bool ok) {
  if (!ok) std::abort();
}

inline std::string_view fuzz_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A file's text through its reader and writer: whatever `decode` reads is written by
// `encode` as a text that reads back the same, and that is written again byte for byte.
template <class Decode, class Encode>
void check_file_round_trip(std::string_view text, Decode decode, Encode encode) {
  auto first = decode(text);
  if (!first) return;
  const std::string written = encode(*first);
  auto back = decode(written);
  fuzz_check(back && *back == *first && encode(*back) == written);
}

}  // namespace kb::util::testing
