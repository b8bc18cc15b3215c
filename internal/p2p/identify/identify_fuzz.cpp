// libFuzzer target: decode_identify on arbitrary bytes must fail cleanly or give a
// message that survives its own encoding unchanged.
#include <cstdlib>

#include "internal/p2p/identify/identify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kb::p2p;
  auto info = decode_identify(BytesView(data, size));
  if (!info) return 0;
  auto again = decode_identify(encode_identify(*info));
  if (!again || !(*again == *info)) std::abort();
  return 0;
}
