// libFuzzer target: pairing links and pasted addresses. What parses names a valid peer,
// a code within its bounds and address texts that all dial; a link built from it reads
// back the same.
#include <string_view>

#include "internal/node/pairing/pairlink.hpp"
#include "internal/util/testing/fuzz.hpp"

using kb::util::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kb::node;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto in = parse_pair_input(input);
  if (!in) return 0;
  fuzz_check(in->code.size() <= kLinkMaxCode && in->code.find_first_of(" \t\r\n") == std::string::npos);
  auto target = addr_info(in->id, in->addrs);
  fuzz_check(target.has_value() && target->id.to_base58() == in->id);
  fuzz_check(target->addrs.size() == in->addrs.size());

  // A link carries the direct IP addresses; relay circuits and names stay out of it.
  std::vector<std::string> direct;
  for (const auto& a : in->addrs) {
    const bool ip = a.starts_with("/ip4/") || a.starts_with("/ip6/");
    if (ip && a.find("p2p-circuit") == std::string::npos) direct.push_back(a);
  }
  if (direct.size() > kLinkMaxAddrs) direct.resize(kLinkMaxAddrs);
  // The link cuts each address at its first "/p2p/" (a pasted one is cut at its last):
  // what comes back is that cut, where it still parses.
  std::vector<std::string> cut;
  for (const auto& a : direct) {
    const std::string head = a.substr(0, a.find("/p2p/"));
    if (kb::p2p::Multiaddr::parse(head)) cut.push_back(head);
  }
  auto again = parse_pair_input(build_pair_uri_v2(in->id, in->code, direct, {}));
  fuzz_check(again && again->id == in->id && again->code == in->code && again->addrs == cut);
  return 0;
}
