// libFuzzer target: the SSDP reply reader and the update of its sender on arbitrary
// datagrams. The record's texts stay valid UTF-8 and within their lengths.
#include "internal/lan/discovery/discovery.hpp"
#include "internal/util/testing/fuzz.hpp"
#include "internal/util/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kb::util::valid_utf8;
  using kb::util::testing::fuzz_check;
  const auto headers = kb::lan::parse_ssdp_reply(kb::util::testing::fuzz_text(data, size));
  if (!headers) return 0;
  kb::lan::Device d;
  kb::lan::apply_ssdp_reply(d, *headers);
  fuzz_check(valid_utf8(d.server) && valid_utf8(d.model));
  fuzz_check(kb::util::rune_count(d.server) <= 160 && kb::util::rune_count(d.model) <= 80);
  for (const auto& s : d.services) fuzz_check(valid_utf8(s));
  const auto loc = headers->find("location");
  if (loc != headers->end()) {
    const std::string at = kb::lan::description_location(loc->second, boost::asio::ip::make_address("192.168.1.5"));
    fuzz_check(at.empty() || at == loc->second);
  }
  return 0;
}
