// Local device proxies: one home device exposed on 127.0.0.1 of this computer, so that
// the user's browser or player opens it as if it were local. A proxy knows nothing of
// peers or shares: its owner gives it a key, a label for the device and a dial function
// that returns a byte stream to the device (a tunnel through a home, or plain TCP).
//
// The HTTP proxy admits only a browser that holds its random key (login address,
// cookie or the "__kbw" query key) and rewrites requests and answers so that the
// device's own pages work under the local address. The TCP forwarder turns every
// accepted connection into one new connection to the device, copied both ways.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>

#include "internal/util/async/asio.hpp"
#include "internal/util/async/cancel.hpp"

namespace kb::devproxy {

using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// A byte stream to a device: reads, writes, a half-close of the writing side where the
// stream has one (else it closes), and a close that ends pending operations.
class Conn {
 public:
  using IoHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;
  // The pieces of one write, in order; they stay valid until the handler runs.
  using ConstBuffers = std::span<const asio::const_buffer>;
  // At most this many pieces go to one write.
  static constexpr std::size_t kMaxPieces = 64;
  virtual ~Conn() = default;
  virtual Executor get_executor() = 0;
  virtual void read_some(asio::mutable_buffer b, IoHandler h) = 0;
  // Writes a prefix of the pieces, as many as the stream takes in one go: a message head
  // made of many small pieces goes out as one write, not one write per piece.
  virtual void write_some(ConstBuffers b, IoHandler h) = 0;
  virtual void close_write() = 0;
  virtual void close() = 0;
};
using ConnPtr = std::unique_ptr<Conn>;

// A Conn over a connected TCP socket.
ConnPtr tcp_conn(tcp::socket s);

// Opens a connection to the device. The caller bounds it with a deadline: cancelling
// `c`, or the awaiting coroutine, ends it.
using DialFunc = std::function<Task<Result<ConnPtr>>(util::Cancel* c)>;

// Runs `dial` with a deadline: when `limit` passes first, the dial is cancelled and its
// result (an error) is what comes back.
Task<Result<ConnPtr>> dial_within(const DialFunc& dial, Clock::duration limit);

// A DialFunc that connects by TCP to an IP address and port (no name look-up).
DialFunc tcp_dial(std::string ip, std::uint16_t port);

// The texts of the proxy's own error page.
struct Texts {
  std::string title;      // empty: "Kitebarrow"
  std::string no_access;  // shown with status 403
  std::string unreached;  // shown with status 502 (and 504 when the device keeps silent)
};

// The clock of `Idle`; tests inject their own.
using NowFunc = std::function<Clock::time_point()>;

struct HTTPOptions {
  std::string key;         // names the device and port; seeds the port choice
  std::string device;      // host ":" port (IPv6 host bracketed), or "device:" port behind a tunnel
  bool tls = false;        // the device speaks HTTPS on this port
  bool keep_host = false;  // the browser's Host, Origin and Referer go to the device as they are
  DialFunc dial;
  Texts texts;
  int port_min = 0;  // base of the port range; 0 or less: 47100
  NowFunc now;       // default: the steady clock
  // How long the device may take to begin its answer once the request went out; then the
  // browser gets 504 and the device connection closes. Zero or less: 30 s.
  Clock::duration answer_limit{};
};

// The port a key is listened on: the first of twelve candidates derived from the key that
// is free on 127.0.0.1 (base + (fnv1a32(key) % 1000 + 37 i) % 1000), else one the system
// picks.
Result<tcp::acceptor> listen_stable(Executor ex, std::string_view key, int base);

class HTTPProxy {
 public:
  // Starts listening and serving on `ex`. "devproxy: missing dial or device" without a
  // dial function or a device label; a listen failure as it came.
  static Result<std::shared_ptr<HTTPProxy>> start(Executor ex, HTTPOptions opt);
  ~HTTPProxy();
  HTTPProxy(const HTTPProxy&) = delete;
  HTTPProxy& operator=(const HTTPProxy&) = delete;

  // The login address: the browser that opens it gets the cookie and lands on `path`.
  std::string open_url(std::string_view path) const;
  // The local address of `path` with the key in the query "__kbw" (path not escaped).
  std::string direct_url(std::string_view path) const;
  // 0 while a request is in progress, else the time since the last one ended (or since
  // the start).
  Clock::duration idle() const;
  int port() const { return port_; }
  // "http://127.0.0.1:" and the port.
  std::string origin() const;
  // Closes the listener, every open client connection and the idle connections to the
  // device. The proxy never closes itself.
  void close();

  struct Impl;

 private:
  explicit HTTPProxy(std::shared_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}
  std::shared_ptr<Impl> impl_;
  int port_;
};

class TCPForward {
 public:
  // Listens on 127.0.0.1 (key "tcp|" + key, base 48200) and forwards on `ex`.
  static Result<std::shared_ptr<TCPForward>> start(Executor ex, std::string_view key, DialFunc dial, NowFunc now = {});
  ~TCPForward();
  TCPForward(const TCPForward&) = delete;
  TCPForward& operator=(const TCPForward&) = delete;

  // 0 while a connection is open, else the time since the last one ended (or the start).
  Clock::duration idle() const;
  int port() const { return port_; }
  // Closes the listener and every open client connection.
  void close();

  struct Impl;

 private:
  explicit TCPForward(std::shared_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}
  std::shared_ptr<Impl> impl_;
  int port_;
};

// The pieces of the HTTP proxy's rules, for its own use and its tests.
namespace detail {

// 32-bit FNV-1a of the bytes.
std::uint32_t fnv1a32(std::string_view s);
// Whether `got` equals `key`: equal length, every byte compared.
bool ok_key(std::string_view got, std::string_view key);
// Whether a Host value splits into host and port with the host exactly "127.0.0.1" or
// "localhost".
bool host_allowed(std::string_view host);
// The login's "next", a path of the proxy's own origin: "/" when empty, not a path,
// starting with "//", or holding a backslash or a control character (tab, CR, LF, ...).
std::string safe_next(std::string_view next);
// A query value escaped as a form value (space as "+").
std::string query_escape(std::string_view s);
// The first value of `key` in a raw query, decoded; empty when absent.
std::string query_param(std::string_view query, std::string_view key);
// The query without "__kbw" and "__t", keys sorted, when it held either; else unchanged.
std::string strip_query(std::string_view query);
// The browser-side name prefix of the cookies a device set through the proxy on `port`.
std::string jar_prefix(int port);
// The browser's Cookie value as the device sees it: only the cookies this proxy's
// device set (their prefix taken off); empty when none.
std::string device_cookies(std::string_view cookie_header, int port);
// A device's Set-Cookie value as the browser gets it: the name prefixed, Domain, Secure
// and Partitioned dropped, SameSite=None made Lax, other attributes as written.
std::string local_cookie(std::string_view set_cookie, int port);
// A Location from the device as the browser gets it, given the local origin and the
// device's two origins.
std::string local_location(std::string_view location, std::string_view local_origin,
                           const std::string (&device_origins)[2]);
// A Referer of the local origin, turned to the device's origin without "__kbw"; none
// for a Referer of any other origin.
std::optional<std::string> device_referer(std::string_view referer, std::string_view local_origin,
                                          std::string_view device_origin);
// The device's Host value: the label without the scheme's default port.
std::string host_header(std::string_view device, bool tls);
// The proxy's error page.
std::string page_html(std::string_view title, std::string_view text);

}  // namespace detail

}  // namespace kb::devproxy
