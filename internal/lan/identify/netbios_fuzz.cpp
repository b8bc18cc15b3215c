// libFuzzer target: the node-status answer parser on arbitrary datagrams. Whatever it
// returns is valid UTF-8, trimmed, and comes from one 15-byte name field.
#include "internal/lan/identify/names.hpp"
#include "internal/util/testing/fuzz.hpp"
#include "internal/util/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kb::util::testing::fuzz_check;
  const std::string name = kb::lan::parse_netbios({data, size});
  fuzz_check(kb::util::valid_utf8(name));
  fuzz_check(kb::util::rune_count(name) <= 15);
  fuzz_check(kb::util::trim_space(name) == name);
  fuzz_check(name.empty() || size >= 57);
  return 0;
}
