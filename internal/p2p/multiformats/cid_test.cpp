#include <gtest/gtest.h>

#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/p2p/testing/values.hpp"

namespace kb::p2p {
namespace {

using testing::bytes_of;
using testing::hex;

TEST(Multihash, Sha256KnownAnswers) {
  const struct {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    auto mh = Multihash::sha256(bytes_of(c.input));
    EXPECT_EQ(mh.code, kMhSha256);
    EXPECT_EQ(hex_encode(mh.digest), c.digest);
    EXPECT_EQ(hex_encode(mh.encode()), std::string("1220") + c.digest);
  }
}

TEST(Multihash, IdentityInlinesData) {
  const Bytes key = hex("080112202ffa35a99d3a3cfbb17bb7c1dc5561b18a8dcca4df38dc613ea859c37eb1336b");
  auto mh = Multihash::identity(key);
  EXPECT_EQ(hex_encode(mh.encode()), "0024" + hex_encode(key));
  EXPECT_EQ(Multihash::decode(mh.encode()).value(), mh);
  EXPECT_EQ(Multihash::decode(hex("0000")).value(), (Multihash{kMhIdentity, {}}));
}

TEST(Multihash, DecodeKeepsUnknownCodesAndLongVarints) {
  auto mh =
      Multihash::decode(hex("a0e402"
                            "03"
                            "010203"));  // blake2b-256, code 0xb220
  ASSERT_TRUE(mh) << mh.error().message();
  EXPECT_EQ(mh->code, 0xb220u);
  EXPECT_EQ(mh->digest, (Bytes{1, 2, 3}));
  EXPECT_EQ(mh->encode(), hex("a0e402"
                              "03"
                              "010203"));
}

TEST(Multihash, RejectsMalformed) {
  const struct {
    const char* hex;
    const char* what;
  } cases[] = {
      {"", "empty"},
      {"12", "no length"},
      {"1280", "truncated length"},
      {"1220", "digest missing"},
      {"1202aa", "digest short"},
      {"1201aabb", "bytes after the digest"},
      {"8000"
       "00",
       "non-minimal code"},
      {"12"
       "8100"
       "aa",
       "non-minimal length"},
      {"12"
       "ffffffffffffffff7f",
       "length far past the input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Multihash::decode(hex(c.hex));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("multihash")) << r.error().message();
  }
}

TEST(Cid, ParsesBase58RawExample) {
  // base58btc - cidv1 - raw - sha2-256-256-6e6f...
  auto cid = Cid::parse("zb2rhe5P4gXftAwvA4eXQ5HJwsER2owDyS9sKaQRRVQPn93bA");
  ASSERT_TRUE(cid) << cid.error().message();
  EXPECT_EQ(cid->codec, kCodecRaw);
  EXPECT_EQ(cid->hash.code, kMhSha256);
  EXPECT_EQ(hex_encode(cid->hash.digest), "6e6ff7950a36187a801613426e858dce686cd7d7e3c0fc42ee0330072d245c95");
  EXPECT_EQ(cid->to_string(), "bafkreidon73zkcrwdb5iafqtijxildoonbwnpv7dyd6ef3qdgads2jc4su");
  EXPECT_EQ(Cid::parse(cid->to_string()).value(), *cid);
}

TEST(Cid, PeerIdAsCidCarriesTheBase58Multihash) {
  auto cid = Cid::parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(cid) << cid.error().message();
  EXPECT_EQ(cid->codec, kCodecLibp2pKey);
  EXPECT_EQ(base58_encode(cid->hash.encode()), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  EXPECT_EQ(hex_encode(cid->encode()), "017212209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9");
}

TEST(Cid, EncodesRawSha256) {
  const Cid cid{kCodecRaw, Multihash::sha256(bytes_of("abc"))};
  EXPECT_EQ(hex_encode(cid.encode()), "01551220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(cid.to_string().starts_with("bafkrei"));
  EXPECT_EQ(Cid::decode(cid.encode()).value(), cid);
  EXPECT_EQ(Cid::parse(cid.to_string()).value(), cid);
  // Any multibase reads back.
  EXPECT_EQ(Cid::parse(multibase_encode('z', cid.encode()).value()).value(), cid);
}

TEST(Cid, RejectsMalformed) {
  const struct {
    const char* hex;
    const char* what;
  } cases[] = {
      {"", "empty"},
      {"1220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "version 0"},
      {"0255"
       "1200",
       "version 2"},
      {"00"
       "55"
       "1200",
       "version 0 varint"},
      {"01", "no codec"},
      {"0180", "truncated codec"},
      {"0155", "no multihash"},
      {"01551220aa", "short digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Cid::decode(hex(c.hex)));
  }
  EXPECT_FALSE(Cid::parse(""));
  EXPECT_FALSE(Cid::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"));              // version 0 text
  EXPECT_FALSE(Cid::parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqx"));  // cut short
  // The multibase form of a bare sha2-256 multihash is refused, as there is no CID version 18.
  EXPECT_FALSE(Cid::parse(multibase_encode('b', Multihash::sha256({}).encode()).value()));
}

}  // namespace
}  // namespace kb::p2p
