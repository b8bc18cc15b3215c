// libFuzzer target: the DNS message decoder on arbitrary bytes, and for whatever
// decodes, encode succeeds and decoding that gives the same message.
#include <cstdlib>

#include "internal/p2p/mdns/dns.hpp"
#include "internal/p2p/mdns/mdns.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kb::p2p::mdns;
  auto m = decode(kb::p2p::BytesView(data, size));
  if (!m) return 0;
  auto bytes = encode(*m);
  check(bytes.has_value());
  auto back = decode(*bytes);
  check(back && *back == *m);
  for (const auto& r : m->answers) check(Name::parse(r.name.to_string()).has_value());
  (void)collect_services({*m}, *Name::parse("_fernhold._udp.local."));
  return 0;
}
