// libFuzzer target: the text of "known_hosts.json". Whatever decodes, written back,
// reads as the same rows (the file keeps the 64 newest).
#include <string_view>

#include "internal/node/reach/known_hosts.hpp"
#include "internal/util/testing/fuzz.hpp"

using kb::util::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kb::node;
  auto rows = decode_known(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!rows) return 0;
  std::vector<KnownHost> list;
  for (const auto& [id, h] : *rows) {
    fuzz_check(id == h.id);
    list.push_back(h);
  }
  const std::string text = encode_known(list);
  auto back = decode_known(text);
  fuzz_check(back.has_value() && back->size() == std::min(rows->size(), kKnownHostsMax));
  std::vector<KnownHost> kept;
  for (const auto& [id, h] : *back) {
    auto it = rows->find(id);
    fuzz_check(it != rows->end() && it->second.addrs == h.addrs && it->second.relays == h.relays &&
               it->second.updated == h.updated);
    kept.push_back(h);
  }
  fuzz_check(encode_known(kept) == text);
  return 0;
}
