#include "internal/update/manifest.hpp"

#include <gtest/gtest.h>

#include "internal/update/testing/update_testing.hpp"

namespace kb::update {
namespace {

using testing::ManifestSigner;

TEST(ParseVer, AcceptsAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t major, minor, patch;
    const char* pre;
  };
  const Case cases[] = {
      {"1.2.3", true, 1, 2, 3, ""},
      {"v1.2", true, 1, 2, 0, ""},
      {"  1.2.3-rc1 \t", true, 1, 2, 3, "rc1"},
      {"1", true, 1, 0, 0, ""},
      {"+1.02.3", true, 1, 2, 3, ""},
      {"1.2.3-beta-2", true, 1, 2, 3, "beta-2"},
      {"1.2.3-", true, 1, 2, 3, ""},
      {"9223372036854775807", true, 9223372036854775807, 0, 0, ""},
      {"9223372036854775808", false, 0, 0, 0, ""},
      {"V1.2.3", false, 0, 0, 0, ""},
      {"vv1", false, 0, 0, 0, ""},
      {"1.2.3.4", false, 0, 0, 0, ""},
      {"", false, 0, 0, 0, ""},
      {"   ", false, 0, 0, 0, ""},
      {"1..2", false, 0, 0, 0, ""},
      {"1.x", false, 0, 0, 0, ""},
      {"1.", false, 0, 0, 0, ""},
      {"+", false, 0, 0, 0, ""},
      {"-1", false, 0, 0, 0, ""},
      {"1.-2", false, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse_ver(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    if (!v) continue;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
  }
}

TEST(Newer, OrdersVersions) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"v1.2", "1.2.0", false},
      {"1.2.0", "v1.2", false},
      {"1.2.4", "1.2.3", true},
      {"1.10.0", "1.9.9", true},
      {"2", "1.99.99", true},
      {"1.2.3", "1.2.4", false},
      {"1.2.3", "1.2.3-beta", true},
      {"1.2.3-beta", "1.2.3", false},
      {"1.2.3-rc1", "1.2.3-beta", true},
      {"1.2.3-beta9", "1.2.3-beta10", true},
      {"1.2.3-beta", "1.2.3-beta", false},
      {"0.4.8", "0.4.8-test", true},
      {"0.4.8-test2", "0.4.8-test", true},
      {"0.4.8-beta", "0.4.8-test", false},
      {"0.4.9-test", "0.4.8", true},
      {" 1.2.4 ", "1.2.3", true},
      {"V1.2.4", "1.2.3", false},
      {"1.2.3.4", "1.2.3", false},
      {"", "1.2.3", false},
      {"2.0", "1..2", false},
      {"2.0", "1.x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(newer(c.a, c.b), c.newer);
  }
}

std::string canonical_of(std::string_view json) {
  auto v = decode_first_value(json);
  if (!v) return "<not JSON>";
  auto c = canonical(*v);
  return c ? *c : "<" + c.error().message() + ">";
}

TEST(Canonical, Vectors) {
  struct Case {
    const char* json;
    const char* canonical;
  };
  const Case cases[] = {
      {R"({"b":1, "a":2})", R"({"a":2,"b":1})"},
      {R"({"size":2.50,"z":-0,"e":1e3,"E":1E+03})", R"({"E":1E+03,"e":1e3,"size":2.50,"z":-0})"},
      {R"({"s":"q\"b\\s\/ \b\f\n\r\t\u0001\u001f"})", R"({"s":"q\"b\\s/ \b\f\n\r\t\u0001\u001f"})"},
      {R"({"s":"\u0041\u00e4\u20ac\ud83d\ude00"})", "{\"s\":\"A\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\"}"},
      {R"({"s":"<>&"})", R"({"s":"<>&"})"},
      {"{\"s\":\"\xe2\x80\xa8\\u2029\"}", R"({"s":"\u2028\u2029"})"},
      {"{\"s\":\"a\xff"
       "b\"}",
       "{\"s\":\"a\xef\xbf\xbd"
       "b\"}"},
      {R"({"s":"\ud800x"})", "{\"s\":\"\xef\xbf\xbdx\"}"},
      {R"({"o":{"y":[3,{"b":true,"a":null}],"x":false}})", R"({"o":{"x":false,"y":[3,{"a":null,"b":true}]}})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"sig":"x","o":{"sig":"kept"}})", R"({"o":{"sig":"kept"}})"},
      {R"({"Sig":"kept","sig ":"kept"})", R"({"Sig":"kept","sig ":"kept"})"},
      {"null", "{}"},
      {R"( { } trailing)", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(canonical_of(c.json), c.canonical);
  }
}

TEST(Canonical, DecoderRefusesBrokenJson) {
  for (const char* bad : {"", "{", R"({"a":})", R"({"a":01})", R"({"a":1.})", R"({"a":.5})", R"({"a":"\x"})",
                          "{\"a\":\"\x01\"}", R"({a:1})", R"({"a":1,})", R"([1,])", "tru", R"({"a":"\u12"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_first_value(bad).has_value());
  }
  EXPECT_FALSE(decode_first_value(std::string(600, '[') + std::string(600, ']')).has_value());
}

constexpr const char* kGood =
    R"({"version":"0.5.0","platform":"linux","channel":"test","url":"https://u.test/p.zip","size":1234,)"
    R"("sha256":"ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789",)"
    R"("inner":"kitebarrow","inner_sha256":"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",)"
    R"("min_version":"0.4.0","notes_fi":"Uusi","notes_en":"New","extra":{"k":[1,2]}})";

TEST(Parse, FillsTheManifest) {
  ManifestSigner signer;
  const auto m = parse(signer.sign(kGood), signer.public_raw(), "linux", "test");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "0.5.0");
  EXPECT_EQ(m->url, "https://u.test/p.zip");
  EXPECT_EQ(m->size, 1234);
  EXPECT_EQ(m->sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  EXPECT_EQ(m->inner, "kitebarrow");
  EXPECT_EQ(m->inner_sha256, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ(m->min_version, "0.4.0");
  const std::map<std::string, std::string> notes{{"en", "New"}, {"et", ""}, {"fi", "Uusi"}, {"sv", ""}};
  EXPECT_EQ(m->notes, notes);
}

TEST(Parse, SignatureCoversTheDecodedObject) {
  ManifestSigner signer;
  const std::string signed_text = signer.sign(kGood);
  const auto sig_at = signed_text.find(",\"sig\"");
  const std::string sig_member = signed_text.substr(sig_at + 1, signed_text.size() - sig_at - 2);
  // Reordered, re-spaced, letters written as escapes, a value that repeats: still valid.
  const std::string respelled =
      "{ " + sig_member +
      R"( , "channel" : "test", "platform":"\u006cinux","version":"0.5.0","url":"https://u.test/p.zip",)"
      R"("size":1234,"sha256":"ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789",)"
      R"("inner":"kitebarrow","inner_sha256":"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",)"
      R"("min_version":"0.4.0","notes_fi":"Uusi","notes_en":"New","extra":{"k":[1,2]},"notes_en":"New"})";
  EXPECT_TRUE(parse(respelled, signer.public_raw(), "linux", "test")) << respelled;

  struct Case {
    const char* what;
    std::string from, to;
  };
  const Case tampered[] = {
      {"a value", "\"size\":1234", "\"size\":1235"},
      {"a number's spelling", "\"size\":1234", "\"size\":1234.0"},
      {"an added member", "\"size\":1234", "\"size\":1234,\"more\":1"},
      {"a removed member", ",\"min_version\":\"0.4.0\"", ""},
      {"a nested value", "[1,2]", "[2,1]"},
      {"a later duplicate", "\"notes_en\":\"New\"", "\"notes_en\":\"New\",\"notes_en\":\"Old\""},
  };
  for (const auto& c : tampered) {
    SCOPED_TRACE(c.what);
    std::string text = signed_text;
    text.replace(text.find(c.from), c.from.size(), c.to);
    const auto m = parse(text, signer.public_raw(), "linux", "test");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "manifest signature is invalid");
  }
}

TEST(Parse, EachErrorInOrder) {
  ManifestSigner signer;
  const std::string key = signer.public_raw();
  const std::string sha = std::string(64, 'a');
  auto manifest = [&](std::string members) { return signer.sign("{" + members + "}"); };
  const std::string complete = R"("version":"1.0","platform":"linux","channel":"test","url":"https://x/p","size":5,)"
                               R"("sha256":")" +
                               sha + R"(","inner":"kb","inner_sha256":")" + sha + "\"";
  const std::string other_sig = ManifestSigner().sign("{" + complete + "}");
  struct Case {
    const char* what;
    std::string data;
    std::string key;
    std::string platform;
    const char* error;
  };
  const Case cases[] = {
      {"a short key", manifest(complete), key.substr(1), "linux", "no update key"},
      {"no key before broken JSON", "{", "", "linux", "no update key"},
      {"not JSON", "{\"a\":", key, "linux", "manifest is not JSON"},
      {"an array", "[1]", key, "linux", "manifest is not JSON"},
      {"a string", "\"x\"", key, "linux", "manifest is not JSON"},
      {"null", "null", key, "linux", "manifest is not signed"},
      {"no sig", "{" + complete + "}", key, "linux", "manifest is not signed"},
      {"sig not a string", "{" + complete + ",\"sig\":5}", key, "linux", "manifest is not signed"},
      {"sig not base64", "{" + complete + ",\"sig\":\"!!!!\"}", key, "linux", "manifest is not signed"},
      {"sig of 63 bytes", "{" + complete + ",\"sig\":\"" + std::string(84, 'A') + "\"}", key, "linux",
       "manifest is not signed"},
      {"sig of 65 bytes", "{" + complete + ",\"sig\":\"" + std::string(87, 'A') + "=\"}", key, "linux",
       "manifest is not signed"},
      {"another key", other_sig, key, "linux", "manifest signature is invalid"},
      {"another platform", manifest(complete), key, "pc", "manifest is for linux/test"},
      {"another channel", manifest(R"("platform":"pc","channel":"stable")"), key, "pc", "manifest is for pc/stable"},
      {"no version",
       manifest(R"("platform":"linux","channel":"test","url":"u","size":5,"sha256":")" + sha +
                R"(","inner":"kb","inner_sha256":")" + sha + "\""),
       key, "linux", "manifest is incomplete"},
      {"a bad version", manifest(complete + R"(,"version":"1.x")"), key, "linux", "manifest is incomplete"},
      {"size as a string", manifest(complete + R"(,"size":"5")"), key, "linux", "manifest is incomplete"},
      {"size not an integer", manifest(complete + R"(,"size":5.0)"), key, "linux", "manifest is incomplete"},
      {"size 0", manifest(complete + R"(,"size":0)"), key, "linux", "manifest is incomplete"},
      {"a short checksum", manifest(complete + R"(,"sha256":")" + sha.substr(1) + "\""), key, "linux",
       "manifest is incomplete"},
      {"no url", manifest(complete + R"(,"url":"")"), key, "linux", "manifest is incomplete"},
      {"no inner", manifest(complete + R"(,"inner":"")"), key, "linux", "manifest is incomplete"},
      {"a 63-character inner checksum", manifest(complete + R"(,"inner_sha256":")" + sha.substr(1) + "\""), key,
       "linux", "manifest is incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto m = parse(c.data, c.key, c.platform, "test");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.error);
  }
  // Without "inner" only another platform passes.
  const auto other =
      signer.sign(R"({"version":"1.0","platform":"mac","channel":"test","url":"u","size":5,"sha256":")" + sha + "\"}");
  EXPECT_TRUE(parse(other, key, "mac", "test"));
}

}  // namespace
}  // namespace kb::update
