// Fuzz target: AutoNAT answers and dial-backs from peers must decode or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "internal/p2p/autonat/detail/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kb::p2p;
  BytesView in(data, size);
  if (auto r = autonat::decode_v1_response(in); r && r->text.size() > 256) std::abort();
  if (auto r = autonat::decode_v2_server(in)) {
    if (auto* resp = std::get_if<autonat::V2DialResponse>(&*r)) {
      int s = static_cast<int>(resp->status);
      if (s != 0 && s != 100 && s != 101 && s != 200) std::abort();
    }
  }
  (void)autonat::decode_v2_dial_back(in);
  return 0;
}
