#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/p2p/testing/values.hpp"

namespace kb::p2p {
namespace {

using testing::multiformats_testdata;

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (trim(line).empty()) continue;
    std::vector<std::string> cols;
    size_t start = 0;
    for (size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1) {
      cols.push_back(trim(std::string_view(line).substr(start, comma - start)));
    }
    cols.push_back(trim(std::string_view(line).substr(start)));
    rows.push_back(std::move(cols));
  }
  return rows;
}

// A quoted vector value; "\xNN" stands for one byte.
std::string unquote(const std::string& s) {
  EXPECT_TRUE(s.size() >= 2 && s.front() == '"' && s.back() == '"') << s;
  std::string body = s.substr(1, s.size() - 2), out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body.compare(i, 2, "\\x") == 0 && i + 3 < body.size()) {
      out += static_cast<char>(std::stoi(body.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += body[i];
    }
  }
  return out;
}

// Encoding name -> prefix character, from the multibase table.
std::map<std::string, char> prefixes() {
  std::map<std::string, char> out;
  for (const auto& row : csv_rows(multiformats_testdata("multibase.csv"))) {
    if (row.size() < 3 || !row[0].starts_with("U+") || row[2] == "none") continue;
    long cp = std::stol(row[0].substr(2), nullptr, 16);
    if (cp < 0x80) out[row[2]] = static_cast<char>(cp);
  }
  return out;
}

using testing::bytes_of;

// The vectors cover every base of the table but base256emoji, which we do not support.
constexpr std::string_view kUnsupported = "base256emoji";

void check_vectors(const std::string& file) {
  SCOPED_TRACE(file);
  const auto table = prefixes();
  auto rows = csv_rows(multiformats_testdata(file));
  ASSERT_GT(rows.size(), 1u);
  const Bytes data = bytes_of(unquote(rows[0].at(1)));
  for (size_t i = 1; i < rows.size(); ++i) {
    const std::string& name = rows[i].at(0);
    const std::string text = unquote(rows[i].at(1));
    SCOPED_TRACE(name);
    if (name == kUnsupported) {
      EXPECT_FALSE(multibase_decode(text));
      continue;
    }
    ASSERT_TRUE(table.contains(name));
    EXPECT_EQ(text[0], table.at(name));
    auto decoded = multibase_decode(text);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, data);
    auto encoded = multibase_encode(table.at(name), data);
    ASSERT_TRUE(encoded) << encoded.error().message();
    EXPECT_EQ(*encoded, text);
  }
}

TEST(Multibase, BasicVectors) { check_vectors("multibase_basic.csv"); }

TEST(Multibase, LeadingZeroVectors) { check_vectors("multibase_leading_zero.csv"); }

TEST(Multibase, DecodesEitherLetterCase) {
  auto rows = csv_rows(multiformats_testdata("multibase_case_insensitivity.csv"));
  ASSERT_GT(rows.size(), 1u);
  const Bytes data = bytes_of(unquote(rows[0].at(1)));
  for (size_t i = 1; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].at(0));
    auto decoded = multibase_decode(unquote(rows[i].at(1)));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, data);
  }
}

TEST(Multibase, RoundTripsEveryBaseOnEdgePayloads) {
  const std::string_view supported(
      "\0"
      "079fFbBcCvVtThkKzZmMuU",
      23);
  const Bytes payloads[] = {{}, {0}, {0, 0, 0}, {0, 0, 1}, {0xff}, {1, 2, 3, 4, 5}, Bytes(33, 0xa5)};
  for (char prefix : supported) {
    for (const auto& p : payloads) {
      SCOPED_TRACE(::testing::Message() << "prefix " << int(prefix) << " size " << p.size());
      auto text = multibase_encode(prefix, p);
      ASSERT_TRUE(text) << text.error().message();
      auto back = multibase_decode(*text);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, p);
    }
  }
}

TEST(Multibase, RejectsBadText) {
  const struct {
    std::string text;
    const char* what;
  } cases[] = {
      {"", "empty"},
      {"R0", "base45 is not supported"},
      {"\xF0\x9F\x9A\x80\xF0\x9F\x8F\x83", "base256emoji is not supported"},
      {"Qm", "reserved prefix"},
      {"f0", "odd hex length"},
      {"fzz", "hex character"},
      {"bA", "base32 length of one character"},
      {"bab", "base32 length of three characters"},
      {"bnbswy3dpeb3w64tmmr", "base32 non-zero spare bits"},
      {"b8", "base32 character"},
      {"b====", "padding on an unpadded base"},
      {"cAB4WK4ZANVQW42JAEE=====", "too little padding"},
      {"cAB4WK4ZANVQW42JAEE=======", "too much padding"},
      {"cAB4WK4ZANVQW42JAEE", "missing padding"},
      {"meWVzIG1hbmkgIQ==", "padding on unpadded base64"},
      {"MeWVzIG1hbmkgIQ", "missing base64 padding"},
      {"meWVzIG1hbmkgIR", "base64 non-zero spare bits"},
      {"mA", "base64 length of one character"},
      {"u+A", "standard character in base64url"},
      {"m-A", "url character in standard base64"},
      {"z0", "base58 character 0"},
      {"zO", "base58 character O"},
      {"zIl", "base58 characters I and l"},
      {"k-", "base36 character"},
      {"9a", "base10 character"},
      {"000000002", "base2 character"},
      {"0101", "base2 length"},
      {"7008", "base8 character"},
      {"hyl", "base32z character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = multibase_decode(c.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("multibase")) << r.error().message();
  }
}

TEST(Multibase, EncodeRejectsUnknownPrefix) {
  for (char prefix : {'R', 'p', 'Q', '/', '1', 'x'}) {
    EXPECT_FALSE(multibase_encode(prefix, Bytes{1, 2})) << prefix;
  }
}

TEST(Multibase, IdentityKeepsBytesVerbatim) {
  const Bytes data{0, '/', 0xff, 'a'};
  auto text = multibase_encode('\0', data);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string("\0\0/\xff"
                               "a",
                               5));
  EXPECT_EQ(multibase_decode(*text).value(), data);
}

TEST(Base58, PeerIdVectors) {
  const struct {
    const char* text;
    const char* hex;
  } cases[] = {
      {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
       "0024080112202ffa35a99d3a3cfbb17bb7c1dc5561b18a8dcca4df38dc613ea859c37eb1336b"},
      {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
       "12209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9"},
      {"", ""},
      {"1", "00"},
      {"112", "000001"},
      {"2", "01"},
      {"z", "39"},
      {"21", "3a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Bytes bytes = hex_decode(c.hex).value();
    EXPECT_EQ(base58_encode(bytes), c.text);
    auto back = base58_decode(c.text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_FALSE(base58_decode("12D3KooW0"));
  EXPECT_FALSE(base58_decode("Qm Yy"));
}

TEST(Base58, LongInputsRoundTrip) {
  Bytes data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  data[0] = data[1] = 0;
  EXPECT_EQ(base58_decode(base58_encode(data)).value(), data);
}

TEST(Base32, LowerCaseOutEitherCaseIn) {
  const Bytes data = bytes_of("yes mani !");
  EXPECT_EQ(base32_encode(data), "pfsxgidnmfxgsibb");
  EXPECT_EQ(base32_decode("PFSXGIDNMFXGSIBB").value(), data);
  EXPECT_EQ(base32_decode("PfSxGiDnMfXgSiBb").value(), data);
  EXPECT_FALSE(base32_decode("pfsxgidnmfxgsibb======"));
  EXPECT_FALSE(base32_decode("pfsxgidnmfxgsib1"));
}

TEST(Hex, LowerCaseOutEitherCaseIn) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(hex_decode("00ABff").value(), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(hex_decode("").value(), Bytes{});
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("0g"));
  EXPECT_FALSE(hex_decode("0x00"));
}

}  // namespace
}  // namespace kb::p2p
