#include <cerrno>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

#include "internal/httpc/httpc.hpp"

namespace kb::httpc {

namespace http = boost::beast::http;

std::string display_url(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "(bad URL)";
  std::string out = std::string(u->scheme()) + "://" + std::string(u->encoded_host());
  if (u->has_port()) out += ":" + std::string(u->port());
  out += std::string(u->encoded_path());
  return out;
}

std::string failure_meaning(std::error_code ec) {
  // System codes come back from Boost as std::system_category values: compare those by
  // errno, and the library's own codes in their Boost categories.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    switch (ec.value()) {
      case ECONNREFUSED:
        return "connection refused";
      case EHOSTUNREACH:
        return "no route to host";
      case ENETUNREACH:
        return "network is unreachable";
      case ETIMEDOUT:
        return "i/o timeout";
      case ECONNRESET:
        return "connection reset by peer";
      case EHOSTDOWN:
        return "host is down";
      case ECANCELED:
        return "context canceled";
      case EPIPE:
        return "broken pipe";
      default:
        break;
    }
  }
  const boost::system::error_code bec(ec);
  namespace err = asio::error;
  if (bec == err::host_not_found || bec == err::host_not_found_try_again || bec == err::no_data) {
    return "no such host";
  }
  if (bec == boost::beast::error::timeout) return "i/o timeout";
  if (bec == err::eof || bec == http::error::end_of_stream || bec == http::error::partial_message ||
      bec == asio::ssl::error::stream_truncated) {
    return "EOF";
  }
  return ec ? ec.message() : "unknown failure";
}

Error request_error(std::string_view method, std::string_view url, std::error_code ec) {
  const std::string meaning = failure_meaning(ec);
  std::error_code carried = ec;
  if (meaning == "i/o timeout") carried = std::make_error_code(std::errc::timed_out);
  return Error(std::string(method) + " " + display_url(url) + ": " + meaning, carried);
}

bool is_timeout(const Error& e) { return e.code() == std::errc::timed_out; }

}  // namespace kb::httpc
