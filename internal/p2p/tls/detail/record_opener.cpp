#include "internal/p2p/tls/detail/record_opener.hpp"

#include <cstring>

#include <openssl/err.h>

#include "internal/p2p/shared_work.hpp"

namespace kb::p2p::tls {

namespace {

constexpr size_t kHeader = 5;
constexpr uint8_t kApplicationData = 23;
constexpr size_t kTag = 16;
constexpr size_t kNonce = 12;
// The largest encrypted part a TLS 1.3 record may have.
constexpr size_t kMaxCiphertext = (1u << 14) + 256;

const EVP_CIPHER* evp_cipher(gnutls_cipher_algorithm_t c) {
  switch (c) {
    case GNUTLS_CIPHER_AES_128_GCM:
      return EVP_aes_128_gcm();
    case GNUTLS_CIPHER_AES_256_GCM:
      return EVP_aes_256_gcm();
    case GNUTLS_CIPHER_CHACHA20_POLY1305:
      return EVP_chacha20_poly1305();
    default:
      return nullptr;
  }
}

uint64_t get_be64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void put_be64(unsigned char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

// Decrypts one record whose plaintext goes to `out`, the content type byte aside: true
// when it opened and is application data without padding.
bool open_record(EVP_CIPHER_CTX* ctx, const uint8_t* iv, uint64_t seq, const uint8_t* record, size_t len,
                 uint8_t* out) {
  uint8_t nonce[kNonce];
  std::memcpy(nonce, iv, kNonce);
  for (int i = 0; i < 8; ++i) nonce[kNonce - 1 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
  const uint8_t* body = record + kHeader;
  const int content = static_cast<int>(len - kTag - 1);
  uint8_t type = 0, tail[16];
  int n = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, record, kHeader) == 1 &&
            (content == 0 || EVP_DecryptUpdate(ctx, out, &n, body, content) == 1) &&
            EVP_DecryptUpdate(ctx, &type, &n, body + content, 1) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTag, const_cast<uint8_t*>(body + len - kTag)) == 1 &&
            EVP_DecryptFinal_ex(ctx, tail, &n) == 1;
  if (!ok) ERR_clear_error();
  // A zero type byte means padding, whose real type sits earlier: GnuTLS takes that one.
  return ok && type == kApplicationData;
}

}  // namespace

void RecordBoundary::advance(BytesView pulled) {
  while (!pulled.empty()) {
    if (body_left_ > 0) {
      const size_t n = std::min(body_left_, pulled.size());
      body_left_ -= n;
      pulled = pulled.subspan(n);
      continue;
    }
    header_[header_have_++] = pulled[0];
    pulled = pulled.subspan(1);
    if (header_have_ == kHeader) {
      body_left_ = static_cast<size_t>(header_[3]) << 8 | header_[4];
      header_have_ = 0;
    }
  }
}

RecordOpener::~RecordOpener() {
  for (auto* c : ctx_) EVP_CIPHER_CTX_free(c);
}

RecordOpener::Opened RecordOpener::open(gnutls_session_t session, const std::optional<Executor>& pool, BytesView wire,
                                        std::span<uint8_t> out) {
  pieces_.clear();
  size_t at = 0, plain = 0;
  while (wire.size() - at >= kHeader) {
    const uint8_t* h = wire.data() + at;
    const size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
    if (h[0] != kApplicationData || h[1] != 0x03 || h[2] != 0x03 || len < kTag + 1 || len > kMaxCiphertext) break;
    if (wire.size() - at - kHeader < len || out.size() - plain < len - kTag - 1) break;
    pieces_.push_back({at, len, plain});
    at += kHeader + len;
    plain += len - kTag - 1;
  }
  if (pieces_.size() < 2 || plain < kMinShared) return {};

  gnutls_datum_t mac{}, iv{}, key{};
  unsigned char seq_bytes[8];
  if (gnutls_record_get_state(session, 1, &mac, &iv, &key, seq_bytes) < 0) return {};
  const EVP_CIPHER* cipher = evp_cipher(gnutls_cipher_get(session));
  if (!cipher || iv.size != kNonce || key.size != static_cast<unsigned>(EVP_CIPHER_key_length(cipher))) return {};
  const uint64_t base = get_be64(seq_bytes);
  if (base > UINT64_MAX - pieces_.size()) return {};
  for (auto& c : ctx_) {
    if (!c) c = EVP_CIPHER_CTX_new();
    if (!c || EVP_DecryptInit_ex(c, cipher, nullptr, key.data, nullptr) != 1) {
      ERR_clear_error();
      return {};
    }
  }

  // The records before the first one left over count; GnuTLS goes on from that one.
  const size_t good = share_until_failure(pool, pieces_.size(), [&](size_t i, int worker) {
    const Piece& p = pieces_[i];
    return open_record(ctx_[worker], iv.data, base + i, wire.data() + p.at, p.len, out.data() + p.out);
  });
  if (good == 0) return {};
  put_be64(seq_bytes, base + good);
  if (gnutls_record_set_state(session, 1, seq_bytes) < 0) return {};
  if (good < pieces_.size()) return {good, pieces_[good].at, pieces_[good].out};
  return {good, at, plain};
}

}  // namespace kb::p2p::tls
