// libFuzzer target: the hop and stop decoders on arbitrary bytes must fail cleanly or give
// messages that survive their own encoding unchanged.
#include <cstdlib>

#include "internal/p2p/relay/relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kb::p2p;
  if (auto hop = decode_hop(BytesView(data, size))) {
    auto again = decode_hop(encode_hop(*hop));
    if (!again || !(*again == *hop)) std::abort();
  }
  if (auto stop = decode_stop(BytesView(data, size))) {
    auto again = decode_stop(encode_stop(*stop));
    if (!again || !(*again == *stop)) std::abort();
  }
  return 0;
}
