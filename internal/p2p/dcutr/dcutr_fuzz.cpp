// libFuzzer target: decode_holepunch on arbitrary bytes must fail cleanly or give a
// message that survives its own encoding unchanged.
#include <cstdlib>

#include "internal/p2p/dcutr/dcutr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kb::p2p;
  auto m = decode_holepunch(BytesView(data, size));
  if (!m) return 0;
  auto again = decode_holepunch(encode_holepunch(*m));
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
