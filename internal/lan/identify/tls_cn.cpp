// The name in a device's TLS certificate, read without checking anything.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>

#include "internal/lan/netaddr.hpp"
#include "internal/lan/scan.hpp"
#include "internal/util/async/timeout.hpp"
#include "internal/util/text/utf8.hpp"

namespace kb::lan {

namespace {

std::string subject_cn(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  const int at = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (at < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return util::to_valid_utf8(out);
}

}  // namespace

Task<std::string> tls_cn(std::string ip, std::uint16_t port, Clock::duration timeout) {
  co_await asio::this_coro::throw_if_cancelled(false);
  namespace ssl = asio::ssl;
  boost::system::error_code pec;
  const auto addr = asio::ip::make_address_v4(ip, pec);
  if (pec) co_return std::string();
  const Executor ex = co_await asio::this_coro::executor;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);
  ssl::stream<asio::ip::tcp::socket> stream(ex, ctx);  // no server name is set
  std::string name;
  {
    auto r = co_await util::within(stream.next_layer().async_connect({addr, port}, use_tuple), timeout);
    if (!r || std::get<0>(*r)) co_return std::string();
  }
  {
    auto r = co_await util::within(stream.async_handshake(ssl::stream_base::client, use_tuple), timeout);
    if (r && !std::get<0>(*r)) {
      if (X509* cert = SSL_get1_peer_certificate(stream.native_handle())) {
        name = std::string(util::trim_space(subject_cn(cert)));
        X509_free(cert);
      }
    }
  }
  boost::system::error_code ignored;
  stream.next_layer().close(ignored);
  if (name == ip || ascii_lower(name) == "localhost") co_return std::string();
  co_return name;
}

}  // namespace kb::lan
