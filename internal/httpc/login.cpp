#include "internal/httpc/login.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <array>
#include <boost/url/parse.hpp>
#include <map>

#include "internal/util/text/format.hpp"
#include "internal/util/text/text.hpp"

namespace kb::httpc {

namespace {

std::string md5_hex(std::string_view s) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md.data(), &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Patterns on what devices send match bytes: a header that is no valid UTF-8 still reads.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// The challenge's parameters by lower-cased name; a later name replaces an earlier one.
std::map<std::string, std::string> challenge_params(std::string_view challenge) {
  static const RE2 param(R"re((\w+)=(?:"([^"]*)"|([^\s,]+)))re", latin1());
  std::map<std::string, std::string> out;
  re2::StringPiece in(challenge.data(), challenge.size());
  std::string name, quoted, bare;
  while (RE2::FindAndConsume(&in, param, &name, &quoted, &bare)) {
    out[util::ascii_lower(name)] = quoted.empty() ? bare : quoted;
  }
  return out;
}

std::string path_of(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "/";
  std::string p(u->encoded_path());
  if (p.empty()) p = "/";
  if (u->has_query()) p += "?" + std::string(u->encoded_query());
  return p;
}

bool starts_with_word(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && util::ascii_lower(text.substr(0, word.size())) == word;
}

}  // namespace

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string basic_authorization(std::string_view user, std::string_view pass) {
  return "Basic " + base64(std::string(user) + ":" + std::string(pass));
}

std::string digest_authorization(std::string_view challenge, std::string_view method, std::string_view path,
                                 std::string_view user, int count, std::string_view pass, std::string_view cnonce) {
  auto p = challenge_params(challenge);
  const std::string& realm = p["realm"];
  const std::string& nonce = p["nonce"];
  const std::string nc = util::sprintf("%08x", count);
  std::string ha1 = md5_hex(util::sprintf("%s:%s:%s", user, realm, pass));
  const auto alg = p.find("algorithm");
  if (alg != p.end() && util::ascii_lower(alg->second) == "md5-sess") {
    ha1 = md5_hex(util::sprintf("%s:%s:%s", ha1, nonce, cnonce));
  }
  const std::string ha2 = md5_hex(util::sprintf("%s:%s", method, path));
  const bool qop = p["qop"].find("auth") != std::string::npos;
  const std::string response = qop ? md5_hex(util::sprintf("%s:%s:%s:%s:auth:%s", ha1, nonce, nc, cnonce, ha2))
                                   : md5_hex(util::sprintf("%s:%s:%s", ha1, nonce, ha2));
  std::string v = util::sprintf(R"(Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s")", user, realm,
                                nonce, path, response);
  if (!p["opaque"].empty()) v += util::sprintf(R"(, opaque="%s")", p["opaque"]);
  if (qop) v += util::sprintf(R"(, qop=auth, nc=%s, cnonce="%s")", nc, cnonce);
  if (alg != p.end()) v += ", algorithm=" + alg->second;
  return v;
}

std::string digest_authorization(std::string_view challenge, std::string_view method, std::string_view path,
                                 std::string_view user, int count, std::string_view pass) {
  std::array<unsigned char, 8> raw{};
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  std::string cnonce;
  for (unsigned char b : raw) cnonce += util::sprintf("%02x", static_cast<unsigned>(b));
  return digest_authorization(challenge, method, path, user, count, pass, cnonce);
}

Task<Result<Response>> send_with_login(Client& client, std::string method, std::string url, std::string body,
                                       std::string content_type, std::string user, std::string pass, std::size_t cap) {
  Request rq;
  rq.method = std::move(method);
  rq.url = std::move(url);
  if (!content_type.empty()) rq.headers.emplace_back("Content-Type", content_type);
  if (!body.empty() || rq.method == "POST") rq.body = std::move(body);
  auto first = co_await client.send(rq, cap);
  if (!first || first->status != 401 || user.empty()) co_return first;
  const std::string challenge = first->header("Www-Authenticate");
  std::string auth;
  if (starts_with_word(challenge, "digest")) {
    auth = digest_authorization(challenge, rq.method, path_of(rq.url), user, 1, pass);
  } else if (starts_with_word(challenge, "basic")) {
    auth = basic_authorization(user, pass);
  } else {
    Response refused;
    refused.status = 401;
    co_return refused;
  }
  rq.headers.emplace_back("Authorization", std::move(auth));
  co_return co_await client.send(std::move(rq), cap);
}

}  // namespace kb::httpc
