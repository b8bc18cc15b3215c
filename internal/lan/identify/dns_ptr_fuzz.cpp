// libFuzzer target: the PTR answer parser on arbitrary DNS messages (pointer loops and
// chains included). Whatever it returns is valid UTF-8 and bounded by the pointer depth.
#include "internal/lan/identify/names.hpp"
#include "internal/util/testing/fuzz.hpp"
#include "internal/util/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kb::util::testing::fuzz_check;
  const std::string name = kb::lan::parse_dns_ptr({data, size});
  fuzz_check(kb::util::valid_utf8(name));
  // Each of at most 8 levels reads the message at most once: labels and dots included,
  // no level can give more than three bytes per byte of the message.
  fuzz_check(name.size() <= 8 * 3 * size);
  return 0;
}
