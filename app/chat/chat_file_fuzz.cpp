// libFuzzer target: the text of the chat file. Whatever decodes survives its own
// encoding unchanged.
#include "app/chat/chat.hpp"
#include "internal/util/testing/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kb;
  util::testing::check_file_round_trip(util::testing::fuzz_text(data, size), app::decode_messages,
                                       app::encode_messages);
  return 0;
}
