// libFuzzer target: the ProbeMatch reader (element search and scope unescaping) on
// arbitrary datagrams. Names, models and vendors are valid UTF-8 of at most 60
// characters.
#include "internal/lan/discovery/discovery.hpp"
#include "internal/util/testing/fuzz.hpp"
#include "internal/util/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kb::util::testing::fuzz_check;
  const std::string_view text = kb::util::testing::fuzz_text(data, size);
  kb::lan::Device d;
  const bool matched = kb::lan::apply_probe_match(d, text);
  fuzz_check(matched == (text.find("ProbeMatch") != std::string_view::npos));
  for (const std::string* s : {&d.name, &d.model, &d.vendor}) {
    fuzz_check(kb::util::valid_utf8(*s) && kb::util::rune_count(*s) <= 60);
  }
  return 0;
}
