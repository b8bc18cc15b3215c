#include "internal/p2p/tls/certificate.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "internal/p2p/tls/detail/openssl.hpp"
#include "internal/p2p/tls/detail/test_support.hpp"

namespace kb::p2p {
namespace {

using tls::testing::identity;
using tls::testing::make;
using tls::testing::Recipe;

Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Result<PublicKey> verify_one(const Bytes& der) {
  std::vector<Bytes> chain{der};
  return verify_certificate_chain(chain);
}

tls::X509Ptr parse(const Bytes& der) {
  const unsigned char* p = der.data();
  return tls::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

TEST(TlsCertificate, MadeCertificateProvesTheHostKey) {
  PrivateKey host = identity(1);
  auto cert = make_certificate(host);
  ASSERT_TRUE(cert) << cert.error().message();
  auto key = verify_one(cert->cert_der);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, host.public_key());
}

TEST(TlsCertificate, MadeCertificateHasItsOwnP256KeyAndACriticalExtension) {
  PrivateKey host = identity(1);
  auto cert = make_certificate(host).value();
  auto x = parse(cert.cert_der);
  ASSERT_TRUE(x);

  // The PKCS#8 key is the certificate's key, an ECDSA P-256 key.
  const unsigned char* p = cert.key_der.data();
  tls::OpensslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(cert.key_der.size())));
  ASSERT_TRUE(p8);
  tls::EvpKey key(EVP_PKCS82PKEY(p8.get()));
  ASSERT_TRUE(key);
  EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "EC"));
  char group[32] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_check_private_key(x.get(), key.get()), 1);

  tls::Asn1ObjectPtr oid(OBJ_txt2obj(std::string(tls::kExtensionOid).c_str(), 1));
  int at = X509_get_ext_by_OBJ(x.get(), oid.get(), -1);
  ASSERT_GE(at, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x.get(), at)), 1);

  // A fresh key each time: two certificates of one host share nothing but the host key.
  auto again = make_certificate(host).value();
  EXPECT_NE(again.key_der, cert.key_der);
}

struct BadCase {
  const char* name;
  std::function<void(Recipe&)> edit;
  const char* error;  // part of the expected error text
};

TEST(TlsCertificate, RefusesBadCertificates) {
  PrivateKey host = identity(1);
  PrivateKey other = identity(2);
  const BadCase cases[] = {
      {"signature over another certificate key", [](Recipe& r) { r.sign_other_key = true; }, "signature invalid"},
      {"extension naming another peer's key", [&](Recipe& r) { r.claimed = &other; }, "signature invalid"},
      {"no libp2p extension", [](Recipe& r) { r.with_extension = false; }, "lacks the libp2p extension"},
      {"expired",
       [](Recipe& r) {
         r.not_before = std::chrono::seconds(-7200);
         r.not_after = std::chrono::seconds(-3600);
       },
       "expired"},
      {"not yet valid",
       [](Recipe& r) {
         r.not_before = std::chrono::seconds(3600);
         r.not_after = std::chrono::seconds(7200);
       },
       "not yet valid"},
      {"self-signature by another key", [](Recipe& r) { r.foreign_self_signature = true; }, "self-signature"},
      {"unknown critical extension",
       [](Recipe& r) {
         r.extra.push_back({"1.2.3.4.5", true, {0x05, 0x00}});
       },
       "unknown critical extension"},
      {"libp2p extension twice",
       [&](Recipe& r) {
         r.extra.push_back(tls::Extension{std::string(tls::kExtensionOid), false, {0x30, 0x00}});
       },
       "twice"},
      {"extension value that is no SignedKey",
       [](Recipe& r) {
         r.extension_value = Bytes{0x04, 0x01, 0x00};
       },
       "not a DER sequence"},
      {"extension key that does not decode",
       [](Recipe& r) {
         r.extension_value = tls::encode_signed_key({{0x08, 0x01}, {0x00}});
       },
       "libp2p extension"},
      // keyUsage: keyCertSign only.
      {"key usage without digital signatures",
       [](Recipe& r) {
         r.extra.push_back({"2.5.29.15", true, {0x03, 0x02, 0x02, 0x04}});
       },
       "key usage"},
  };
  for (const auto& c : cases) {
    Recipe r(host);
    c.edit(r);
    auto key = verify_one(make(r).cert_der);
    ASSERT_FALSE(key) << c.name;
    EXPECT_NE(key.error().message().find(c.error), std::string::npos) << c.name << ": " << key.error().message();
  }
}

TEST(TlsCertificate, AcceptsWhatMayVary) {
  PrivateKey host = identity(1);
  const std::pair<const char*, std::function<void(Recipe&)>> cases[] = {
      {"libp2p extension not critical", [](Recipe& r) { r.critical = false; }},
      {"unknown extension not critical",
       [](Recipe& r) {
         r.extra.push_back({"1.2.3.4.5", false, {0x05, 0x00}});
       }},
      // basicConstraints CA:FALSE, critical: an extension we know.
      {"known critical extension",
       [](Recipe& r) {
         r.extra.push_back({"2.5.29.19", true, {0x30, 0x00}});
       }},
      // keyUsage: digitalSignature.
      {"key usage allowing signatures",
       [](Recipe& r) {
         r.extra.push_back({"2.5.29.15", true, {0x03, 0x02, 0x07, 0x80}});
       }},
  };
  for (const auto& [name, edit] : cases) {
    Recipe r(host);
    edit(r);
    auto key = verify_one(make(r).cert_der);
    ASSERT_TRUE(key) << name << ": " << key.error().message();
    EXPECT_EQ(*key, host.public_key()) << name;
  }
}

TEST(TlsCertificate, RefusesChainsOfOtherThanOneCertificate) {
  PrivateKey host = identity(1);
  Bytes good = make_certificate(host).value().cert_der;
  Bytes trailing = good;
  trailing.push_back(0x00);
  const std::pair<const char*, std::vector<Bytes>> cases[] = {
      {"no certificate", {}},
      {"two certificates", {good, make_certificate(host).value().cert_der}},
      {"empty certificate", {Bytes{}}},
      {"garbage", {Bytes{0x30, 0x03, 0x02, 0x01, 0x01}}},
      {"bytes after the certificate", {trailing}},
  };
  for (const auto& [name, chain] : cases) EXPECT_FALSE(verify_certificate_chain(chain)) << name;
}

struct Vector {
  std::string name;
  Bytes der;
  std::string peer;  // "-" for none
};

std::vector<Vector> vectors() {
  std::ifstream in(KB_SOURCE_DIR "/internal/p2p/tls/testdata/vectors.txt");
  std::vector<Vector> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Vector v;
    std::string hex;
    fields >> v.name >> hex >> v.peer;
    v.der = from_hex(hex);
    out.push_back(std::move(v));
  }
  return out;
}

TEST(TlsCertificate, PublishedVectors) {
  auto all = vectors();
  ASSERT_EQ(all.size(), 4u);
  for (const auto& v : all) {
    auto key = verify_one(v.der);
    if (v.peer == "-") {
      EXPECT_FALSE(key) << v.name;
      continue;
    }
    ASSERT_TRUE(key) << v.name << ": " << key.error().message();
    EXPECT_EQ(PeerId::from_public_key(*key).to_base58(), v.peer) << v.name;
  }
}

}  // namespace
}  // namespace kb::p2p
