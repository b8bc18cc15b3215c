#include "internal/p2p/noise/detail/cipher_state.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "internal/p2p/noise/detail/test_support.hpp"
#include "internal/p2p/stream.hpp"

namespace kb::p2p::noise {
namespace {

constexpr uint64_t kMaxNonce = std::numeric_limits<uint64_t>::max();

using testing::keyed;

Bytes seal(CipherState& cs, BytesView ad, BytesView plaintext) {
  Bytes out(plaintext.size() + kTagLen);
  auto n = cs.encrypt_with_ad(ad, plaintext, out);
  EXPECT_TRUE(n.has_value());
  return out;
}

TEST(NoiseCipherState, WithoutKeyPassesThrough) {
  CipherState cs;
  EXPECT_FALSE(cs.has_key());
  Bytes text{1, 2, 3};
  Bytes out(3);
  ASSERT_EQ(cs.encrypt_with_ad({}, text, out).value(), 3u);
  EXPECT_EQ(out, text);
  ASSERT_EQ(cs.decrypt_with_ad({}, text, out).value(), 3u);
  EXPECT_EQ(out, text);
  EXPECT_EQ(cs.nonce(), 0u);
}

// In place and into another buffer, including an empty plaintext (a bare tag).
TEST(NoiseCipherState, RoundTripInPlaceAndEmpty) {
  for (size_t len : {size_t{0}, size_t{1}, size_t{64}, size_t{1000}}) {
    SCOPED_TRACE(len);
    CipherState enc = keyed(7), dec = keyed(7);
    Bytes text(len);
    for (size_t i = 0; i < len; ++i) text[i] = static_cast<uint8_t>(i * 31);
    Bytes buf(len + kTagLen);
    std::copy(text.begin(), text.end(), buf.begin());
    ASSERT_EQ(enc.encrypt_with_ad({}, std::span(buf).first(len), buf).value(), len + kTagLen);
    ASSERT_EQ(dec.decrypt_with_ad({}, buf, buf).value(), len);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), text);
    EXPECT_EQ(enc.nonce(), 1u);
    EXPECT_EQ(dec.nonce(), 1u);
  }
}

// Any change to ciphertext, tag, associated data or nonce fails authentication, and a
// failed decryption leaves the nonce alone, so the genuine message still opens.
TEST(NoiseCipherState, TamperingFailsWithoutUsingTheNonce) {
  const Bytes ad{9, 9, 9};
  const Bytes text{'h', 'e', 'l', 'l', 'o'};
  struct Case {
    const char* name;
    size_t flip;  // byte of the ciphertext to flip, or npos
    Bytes ad;
    uint64_t nonce;
  };
  const size_t npos = size_t(-1);
  const Case cases[] = {
      {"ciphertext byte", 0, ad, 0},
      {"tag byte", text.size() + 3, ad, 0},
      {"associated data", npos, Bytes{9, 9, 8}, 0},
      {"missing associated data", npos, Bytes{}, 0},
      {"other nonce", npos, ad, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CipherState enc = keyed(1), dec = keyed(1);
    Bytes sealed = seal(enc, ad, text);
    Bytes bad = sealed;
    if (c.flip != npos) bad[c.flip] ^= 0x01;
    dec.set_nonce(c.nonce);
    Bytes out(sealed.size());
    EXPECT_FALSE(dec.decrypt_with_ad(c.ad, bad, out).has_value());
    EXPECT_EQ(dec.nonce(), c.nonce);
    dec.set_nonce(0);
    ASSERT_TRUE(dec.decrypt_with_ad(ad, sealed, out).has_value());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + text.size()), text);
  }
}

TEST(NoiseCipherState, ShortCiphertextFails) {
  CipherState dec = keyed(1);
  Bytes out(32);
  EXPECT_FALSE(dec.decrypt_with_ad({}, Bytes(kTagLen - 1), out).has_value());
  EXPECT_EQ(dec.nonce(), 0u);
}

// The largest nonce is reserved: the message before it is the last one either way.
TEST(NoiseCipherState, NonceExhaustion) {
  CipherState enc = keyed(3), dec = keyed(3);
  enc.set_nonce(kMaxNonce - 1);
  dec.set_nonce(kMaxNonce - 1);
  Bytes text{1};
  Bytes last = seal(enc, {}, text);
  Bytes out(last.size());
  ASSERT_TRUE(dec.decrypt_with_ad({}, last, out).has_value());
  EXPECT_EQ(enc.nonce(), kMaxNonce);

  Bytes more(text.size() + kTagLen);
  EXPECT_FALSE(enc.encrypt_with_ad({}, text, more).has_value());
  EXPECT_FALSE(dec.decrypt_with_ad({}, last, out).has_value());
  EXPECT_EQ(enc.nonce(), kMaxNonce);
}

// A copy seals and opens like the original at the same nonce, and each then counts on its
// own: the two may work on different messages of one direction.
TEST(NoiseCipherState, CopyIsIndependent) {
  CipherState enc = keyed(4), dec = keyed(4);
  Bytes a{1, 2, 3}, b{4, 5};
  Bytes first = seal(enc, {}, a);
  CipherState twin = enc.copy();
  EXPECT_EQ(twin.nonce(), 1u);
  Bytes second = seal(twin, {}, b);
  EXPECT_EQ(enc.nonce(), 1u);
  EXPECT_EQ(seal(enc, {}, b), second);

  CipherState dec_twin = dec.copy();
  dec_twin.set_nonce(1);
  Bytes out(8);
  EXPECT_EQ(dec_twin.decrypt_with_ad({}, second, out).value(), b.size());
  EXPECT_EQ(dec.decrypt_with_ad({}, first, out).value(), a.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), a);
  EXPECT_FALSE(CipherState().copy().has_key());
}

TEST(NoiseCipherState, OutputTooSmallFails) {
  CipherState enc = keyed(3);
  Bytes text(10), out(10 + kTagLen - 1);
  EXPECT_FALSE(enc.encrypt_with_ad({}, text, out).has_value());
  EXPECT_EQ(enc.nonce(), 0u);
}

}  // namespace
}  // namespace kb::p2p::noise
