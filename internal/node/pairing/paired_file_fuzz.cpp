// libFuzzer target: the text of "paired_peers.json". Whatever decodes survives its own
// encoding unchanged.
#include "internal/node/pairing/pairing_store.hpp"
#include "internal/util/testing/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kb;
  util::testing::check_file_round_trip(util::testing::fuzz_text(data, size), node::decode_paired_file,
                                       node::encode_paired_file);
  return 0;
}
