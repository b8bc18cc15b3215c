// Fuzz target: DHT messages from peers must decode or fail cleanly, and whatever decodes
// stays within the limits and encodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/p2p/kad/detail/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kb::p2p;
  auto m = kad::decode(BytesView(data, size));
  if (!m) return 0;
  if (m->closer.size() > kad::kMaxCloserPeers || m->providers.size() > kad::kMaxProviderPeers) std::abort();
  auto again = kad::decode(kad::encode(*m));
  if (!again || *again != *m) std::abort();
  return 0;
}
