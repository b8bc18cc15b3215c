// libFuzzer target: certificate chains as a peer presents them in the handshake. Every
// input must be refused or accepted cleanly; nothing may crash, hang or read out of
// bounds.
//
// The first byte picks how the rest becomes a certificate: as the DER itself; as the
// value of the libp2p extension in a certificate signed for it; or XORed into a good
// certificate at the offset its first two bytes give.
#include <cstdint>
#include <vector>

#include "internal/p2p/tls/certificate.hpp"
#include "internal/p2p/tls/detail/signed_key.hpp"
#include "internal/p2p/tls/detail/x509.hpp"

namespace {

using namespace kb::p2p;
using namespace kb::p2p::tls;

const PrivateKey& host() {
  static const PrivateKey key = PrivateKey::from_seed(Bytes(32, 0x5a)).value();
  return key;
}

const Bytes& good_certificate() {
  static const Bytes der = make_certificate(host()).value().cert_der;
  return der;
}

void check(const Bytes& der) {
  std::vector<Bytes> chain{der};
  (void)verify_certificate_chain(chain);
}

void as_extension(BytesView value) {
  (void)decode_signed_key(value);
  static const EvpKey key = generate_p256_key().value();
  auto now = std::chrono::system_clock::now();
  CertFields f{key.get(),
               key.get(),
               now - std::chrono::hours(1),
               now + std::chrono::hours(1),
               {Extension{std::string(kExtensionOid), true, Bytes(value.begin(), value.end())}}};
  if (auto der = build_certificate(f)) check(*der);
}

void as_patch(BytesView patch) {
  if (patch.size() < 2) return;
  Bytes der = good_certificate();
  size_t at = ((size_t(patch[0]) << 8) | patch[1]) % der.size();
  for (size_t i = 2; i < patch.size() && at < der.size(); ++i, ++at) der[at] ^= patch[i];
  check(der);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  BytesView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check(Bytes(rest.begin(), rest.end()));
      break;
    case 1:
      as_extension(rest);
      break;
    case 2:
      as_patch(rest);
      break;
  }
  return 0;
}
