#include "internal/httpc/testing/test_server.hpp"

#include <future>
#include <list>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "internal/util/text/text.hpp"

namespace kb::httpc::testing {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;

std::string Seen::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (util::ascii_lower(k) == util::ascii_lower(name)) return v;
  }
  return {};
}

TestCert make_test_cert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  };
  TestCert c;
  c.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  c.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

struct TestServer::State : std::enable_shared_from_this<TestServer::State> {
  State(Executor ex, Handler h, Mode m, int max_version, const std::string& host)
      : acceptor(ex, tcp::endpoint(asio::ip::make_address(host), 0)), stop(ex), mode(m), handler(std::move(h)) {
    stop.expires_at(Clock::time_point::max());
    cert = make_test_cert();
    ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
    ctx.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    if (max_version) {
      SSL_CTX_set_security_level(ctx.native_handle(), 0);
      SSL_CTX_set_cipher_list(ctx.native_handle(), "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
    }
  }

  tcp::acceptor acceptor;
  asio::steady_timer stop;
  Mode mode;
  ssl::context ctx{ssl::context::tls_server};
  TestCert cert;
  mutable std::mutex mu;
  Handler handler;               // guarded by mu
  std::vector<Seen> seen;        // guarded by mu
  std::list<tcp::socket*> open;  // guarded by mu: closed at the end

  Answer answer(Seen s) {
    Handler h;
    {
      std::lock_guard lk(mu);
      seen.push_back(s);
      h = handler;
    }
    return h(s);
  }

  template <class Stream>
  Task<void> serve(Stream& stream, beast::flat_buffer& buf, bool tls) {
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buf, req, use_tuple);
      if (ec) co_return;
      Seen s;
      s.method = std::string(req.method_string());
      s.target = std::string(req.target());
      for (const auto& f : req) s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      s.body = req.body();
      s.tls = tls;
      s.at = Clock::now();
      Answer a = answer(std::move(s));
      if (a.hang) {
        co_await stop.async_wait(use_tuple);
        co_return;
      }
      if (a.close_without_answer) co_return;
      http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
      bool typed = false;
      for (const auto& [k, v] : a.headers) {
        res.set(k, v);
        typed = typed || util::ascii_lower(k) == "content-type";
      }
      if (!typed) res.set(http::field::content_type, "application/json");
      res.body() = std::move(a.body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
      if (wec || !req.keep_alive()) co_return;
    }
  }

  // Each coroutine holds the state from its creation: a server destroyed before they first
  // run must not free it under them.
  Task<void> session([[maybe_unused]] std::shared_ptr<State> self, tcp::socket sock) {
    {
      std::lock_guard lk(mu);
      open.push_back(&sock);
    }
    beast::flat_buffer buf;
    bool tls = mode == Mode::tls;
    if (mode == Mode::both) {
      auto [dec, is_tls] = co_await beast::async_detect_ssl(sock, buf, use_tuple);
      tls = !dec && is_tls;
    }
    if (tls) {
      beast::ssl_stream<tcp::socket&> s(sock, ctx);
      auto [hec, used] = co_await s.async_handshake(ssl::stream_base::server, buf.data(), use_tuple);
      buf.consume(used);
      if (!hec) co_await serve(s, buf, true);
    } else {
      co_await serve(sock, buf, false);
    }
    std::lock_guard lk(mu);
    open.remove(&sock);
    boost::system::error_code ignored;
    sock.close(ignored);
  }

  Task<void> accept_loop(std::shared_ptr<State> self) {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(asio::make_strand(acceptor.get_executor()), session(self, std::move(sock)), asio::detached);
    }
  }

  void shut() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    stop.cancel();
    std::lock_guard lk(mu);
    for (tcp::socket* s : open) s->close(ignored);
  }
};

TestServer::TestServer(Executor ex, Handler handler, Mode mode, int tls_max_version, const std::string& host)
    : st_(std::make_shared<State>(ex, std::move(handler), mode, tls_max_version, host)) {
  asio::co_spawn(asio::make_strand(ex), st_->accept_loop(st_), asio::detached);
}

TestServer::~TestServer() {
  std::promise<void> done;
  auto f = done.get_future();
  asio::post(st_->acceptor.get_executor(), [st = st_, &done] {
    st->shut();
    done.set_value();
  });
  f.wait();
}

std::uint16_t TestServer::port() const { return st_->acceptor.local_endpoint().port(); }
std::string TestServer::base() const {
  return "http://" + st_->acceptor.local_endpoint().address().to_string() + ":" + std::to_string(port());
}
std::vector<Seen> TestServer::seen() const {
  std::lock_guard lk(st_->mu);
  return st_->seen;
}
const TestCert& TestServer::cert() const { return st_->cert; }
std::uint16_t closed_port(Executor ex) {
  TestServer gone(ex, [](const Seen&) { return Answer{}; });
  return gone.port();
}

struct HostMap::State {
  explicit State(std::map<std::string, std::uint16_t> p) : ports(std::move(p)) {}
  const std::map<std::string, std::uint16_t> ports;
  std::mutex mu;
  std::vector<std::string> dialled;  // guarded by mu
};

HostMap::HostMap(std::map<std::string, std::uint16_t> ports) : st_(std::make_shared<State>(std::move(ports))) {}

Dialer HostMap::dialer() const {
  return [st = st_](std::string host, std::uint16_t port) -> Task<Result<tcp::socket>> {
    {
      std::lock_guard lk(st->mu);
      st->dialled.push_back(host + ":" + std::to_string(port));
    }
    const auto it = st->ports.find(host);
    if (it == st->ports.end()) {
      co_return fail(Error::from_code("connect", std::make_error_code(std::errc::connection_refused)));
    }
    auto dial = system_dialer();
    co_return co_await dial("127.0.0.1", it->second);
  };
}

std::vector<std::string> HostMap::dialled() const {
  std::lock_guard lk(st_->mu);
  return st_->dialled;
}

void TestServer::set_handler(Handler h) {
  std::lock_guard lk(st_->mu);
  st_->handler = std::move(h);
}

}  // namespace kb::httpc::testing
