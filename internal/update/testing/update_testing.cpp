#include "internal/update/testing/update_testing.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <zip.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/update/manifest.hpp"
#include "internal/update/manifest_json.hpp"
#include "internal/util/async/asio.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/text.hpp"

namespace kb::update::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("update testing: ") + what);
}

std::string pem_of(EVP_PKEY* key, X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (key) require(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key pem");
  if (cert) require(PEM_write_bio_X509(bio, cert) == 1, "cert pem");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

std::filesystem::path fresh_dir(const std::string& stem) {
  const auto dir = std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TestCerts make_test_certs(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  require(ca_key && key, "keygen");
  static long serial = 1;
  X509* ca = new_cert(ca_key, "Kitebarrow test CA", ++serial);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  require(X509_sign(ca, ca_key, EVP_sha256()) > 0, "sign ca");

  X509* cert = new_cert(key, dns_names.empty() ? "server" : dns_names.front(), ++serial);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  add_ext(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca, NID_ext_key_usage, "serverAuth");
  add_ext(cert, ca, NID_authority_key_identifier, "keyid");
  if (!san.empty()) add_ext(cert, ca, NID_subject_alt_name, san);
  require(X509_sign(cert, ca_key, EVP_sha256()) > 0, "sign cert");

  TestCerts out{pem_of(nullptr, ca), pem_of(nullptr, cert), pem_of(key, nullptr)};
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

std::filesystem::path trust_ca(const TestCerts& certs, const std::filesystem::path& dir) {
  const auto file = dir / "ca.pem";
  std::ofstream(file, std::ios::binary) << certs.ca_pem;
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  return file;
}

char generated_byte(std::uint64_t offset) {
  const auto o = offset % kGeneratedPeriod;
  return static_cast<char>((o * 131 + (o >> 7)) & 0xff);
}

struct UpdateServer::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::thread thread;
  mutable std::mutex mu;
  std::map<std::string, Answer> answers;
  std::vector<SeenRequest> seen;

  Task<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(asio::make_strand(io), session(std::move(sock)), asio::detached);
    }
  }

  Task<void> session(tcp::socket sock) {
    if (!tls) {
      beast::tcp_stream s(std::move(sock));
      co_await serve(s);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> s(std::move(sock), *tls);
    auto [ec] = co_await s.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    co_await serve(s);
  }

  template <class Stream>
  Task<void> serve(Stream& s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(s, buf, req, use_tuple);
    if (ec) co_return;
    Answer a;
    a.status = 404;
    {
      std::lock_guard lk(mu);
      SeenRequest r{std::string(req.target()), {}, std::string(req.method_string()), req.body()};
      for (const auto& f : req) r.headers[util::ascii_lower(f.name_string())] = std::string(f.value());
      seen.push_back(std::move(r));
      const std::string path(req.target().substr(0, req.target().find('?')));
      if (auto it = answers.find(path); it != answers.end()) a = it->second;
    }
    const std::uint64_t body_size = a.generated ? a.generated : a.body.size();
    std::string head = util::sprintf("HTTP/1.1 %d Answer\r\nContent-Length: %d\r\nConnection: close\r\n", a.status,
                                     a.content_length.value_or(body_size));
    for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    auto [hec, hn] = co_await asio::async_write(s, asio::buffer(head), use_tuple);
    if (hec) co_return;
    if (!a.generated) {
      co_await asio::async_write(s, asio::buffer(a.body), use_tuple);
    } else {
      std::string piece(kGeneratedPeriod, '\0');
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = generated_byte(i);
      for (std::uint64_t off = 0; off < a.generated;) {
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), a.generated - off));
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(piece.data(), len), use_tuple);
        if (wec) co_return;
        off += len;
      }
    }
    if (!a.stall) beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_send, ec);
    // Let the client read to the end before the socket goes.
    char sink[256];
    for (;;) {
      auto [rec, rn] = co_await beast::get_lowest_layer(s).socket().async_read_some(asio::buffer(sink), use_tuple);
      if (rec) break;
    }
  }
};

UpdateServer::UpdateServer(const TestCerts* certs) : impl_(std::make_shared<Impl>()) {
  if (certs) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(certs->cert_pem));
    impl_->tls->use_private_key(asio::buffer(certs->key_pem), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(asio::make_strand(impl_->io), impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

UpdateServer::~UpdateServer() {
  impl_->io.stop();
  impl_->thread.join();
}

int UpdateServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string UpdateServer::base() const {
  return util::sprintf("%s://127.0.0.1:%d", impl_->tls ? "https" : "http", port());
}

void UpdateServer::set(const std::string& path, Answer a) {
  std::lock_guard lk(impl_->mu);
  impl_->answers[path] = std::move(a);
}

std::vector<SeenRequest> UpdateServer::seen() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

ManifestSigner::ManifestSigner() {
  key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  require(key_ != nullptr, "ed25519 keygen");
}

ManifestSigner::~ManifestSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string ManifestSigner::public_raw() const {
  std::string out(32, '\0');
  std::size_t n = out.size();
  require(
      EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), reinterpret_cast<unsigned char*>(out.data()), &n) == 1,
      "raw public key");
  return out;
}

std::string ManifestSigner::public_hex() const {
  const auto raw = public_raw();
  return p2p::hex_encode({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
}

std::string ManifestSigner::signature(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  require(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1, "sign init");
  unsigned char sig[64];
  std::size_t n = sizeof sig;
  require(EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1,
          "sign");
  EVP_MD_CTX_free(ctx);
  std::string b64(100, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), sig, static_cast<int>(n));
  b64.resize(static_cast<std::size_t>(len));
  return b64;
}

std::string ManifestSigner::sign(std::string_view json) const {
  auto doc = decode_first_value(json);
  require(doc.has_value(), "manifest to sign is not JSON");
  auto canon = canonical(*doc);
  require(canon.has_value(), "canonical form");
  const auto sig = signature(std::string(kManifestTag) + *canon);
  std::string out(json);
  const auto close = out.rfind('}');
  require(close != std::string::npos, "manifest to sign is not an object");
  const bool empty = doc->members.empty();
  out.insert(close, std::string(empty ? "" : ",") + "\"sig\":\"" + sig + "\"");
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return p2p::hex_encode({md, n});
}

namespace {

struct ZeroSource {
  std::uint64_t size = 0;
  std::uint64_t pos = 0;
};

zip_int64_t zero_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* z = static_cast<ZeroSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      z->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const auto n = std::min<zip_uint64_t>(len, z->size - z->pos);
      std::memset(data, 0, n);
      z->pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = z->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_FREE:
      delete z;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_ERROR, -1);
    case ZIP_SOURCE_ERROR:
      return 0;
    default:
      return -1;
  }
}

}  // namespace

namespace {

std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Rewrites, in the local and central headers of the archive's bytes, each placeholder
// name to its real name (libzip refuses to write two entries of one name) and breaks
// the CRC-32 of the entries asked for.
void patch_headers(std::string& bytes, const std::map<std::string, std::string>& renames,
                   const std::vector<std::string>& bad_crc) {
  for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
    std::size_t name_at = 0, crc_at = 0, len_at = 0;
    if (bytes.compare(at, 4, "PK\x03\x04") == 0) {
      name_at = at + 30, crc_at = at + 14, len_at = at + 26;
    } else if (bytes.compare(at, 4, "PK\x01\x02") == 0) {
      name_at = at + 46, crc_at = at + 16, len_at = at + 28;
    } else {
      continue;
    }
    const std::string name = bytes.substr(name_at, le16(bytes, len_at));
    if (std::find(bad_crc.begin(), bad_crc.end(), name) != bad_crc.end()) bytes[crc_at] ^= 0x5a;
    if (auto it = renames.find(name); it != renames.end()) bytes.replace(name_at, name.size(), it->second);
  }
}

}  // namespace

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  require(z != nullptr, "zip create");
  std::map<std::string, std::string> renames;  // placeholder -> real name
  std::vector<std::string> used, bad_crc;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::string name = e.name;
    if (std::find(used.begin(), used.end(), name) != used.end()) {
      // A placeholder of the same length, patched back once the archive is written.
      std::string ph = "\x7f" + std::to_string(i);
      require(ph.size() <= name.size(), "duplicate name too short");
      ph.resize(name.size(), '\x7e');
      renames[ph] = name;
      name = ph;
    }
    used.push_back(e.name);
    if (e.bad_crc) bad_crc.push_back(name);
    if (e.folder) {
      require(zip_dir_add(z, name.c_str(), ZIP_FL_ENC_RAW) >= 0, "zip folder");
      continue;
    }
    zip_source_t* src = e.zeros ? zip_source_function(z, zero_source, new ZeroSource{e.zeros, 0})
                                : zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    require(src != nullptr, "zip source");
    const zip_int64_t at = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_RAW);
    require(at >= 0, "zip add");
    // Deflate's fastest level: a package of the whole sanitized program takes a third of
    // the default level's time.
    require(zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_DEFLATE, 1) == 0, "zip level");
  }
  require(zip_close(z) == 0, "zip close");
  if (renames.empty() && bad_crc.empty()) return;
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  patch_headers(bytes, renames, bad_crc);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace kb::update::testing
