// libFuzzer target: the text of settings.json. Whatever decodes encodes to a file that
// decodes to the same settings, and that file is encoded again byte for byte.
#include "internal/settings/settings.hpp"
#include "internal/util/testing/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kb;
  util::testing::check_file_round_trip(
      util::testing::fuzz_text(data, size), [](std::string_view t) { return settings::decode(t); },
      [](const settings::Settings& s) { return settings::encode(s); });
  return 0;
}
