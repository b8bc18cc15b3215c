// libFuzzer target: the Tuya frame decoder on arbitrary datagrams. Nothing is read
// outside the datagram; an id comes only from a frame with the right prefix.
#include "internal/lan/discovery/discovery.hpp"
#include "internal/util/testing/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kb::util::testing::fuzz_check;
  const kb::lan::TuyaFrame f = kb::lan::tuya_decode({data, size});
  if (!f.id.empty()) {
    fuzz_check(size >= 24 && data[0] == 0 && data[1] == 0 && data[2] == 0x55 && data[3] == 0xAA);
    fuzz_check(!f.version.empty());
  }
  kb::lan::Device d;
  kb::lan::apply_tuya(d, f);
  fuzz_check(d.hint == "iot");
  return 0;
}
