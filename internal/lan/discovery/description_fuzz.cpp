// libFuzzer target: the UPnP description reader on arbitrary documents, and the update
// of its sender. Nothing expands; the record's texts are valid UTF-8.
#include "internal/lan/discovery/discovery.hpp"
#include "internal/util/testing/fuzz.hpp"
#include "internal/util/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kb::util::testing::fuzz_check;
  const auto desc = kb::lan::parse_description(kb::util::testing::fuzz_text(data, size));
  if (!desc) return 0;
  // Character data comes from the document: no entity makes it longer than its bytes.
  fuzz_check(desc->friendly_name.size() <= size && desc->model_name.size() <= size);
  kb::lan::Device d;
  kb::lan::apply_description(d, *desc);
  for (const std::string* s : {&d.name, &d.vendor, &d.model, &d.ssdp_type}) fuzz_check(kb::util::valid_utf8(*s));
  return 0;
}
