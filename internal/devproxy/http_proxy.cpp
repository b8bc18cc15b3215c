// The HTTP proxy: admission by key, the rewrite of requests and answers, and a transport
// to the device that dials only through the owner's dial function and streams every
// answer through as it comes.
#include <algorithm>
#include <deque>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/devproxy/devproxy.hpp"
#include "internal/devproxy/stream.hpp"
#include "internal/util/text/text.hpp"

namespace kb::devproxy {
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kHeaderLimit = std::chrono::seconds(30);
constexpr auto kAnswerLimit = std::chrono::seconds(30);
constexpr auto kTlsHandshake = std::chrono::seconds(20);
constexpr auto kDialLimit = std::chrono::seconds(60);
constexpr auto kIdleKeep = std::chrono::seconds(60);
constexpr std::size_t kMaxIdle = 16;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kLoginPath = "/__kbw/login";

std::string rand_hex(std::size_t n) {
  std::vector<unsigned char> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no secure random source");
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Hop-by-hop headers never pass the proxy (an Upgrade request keeps its own two).
template <class Fields>
void drop_hop_by_hop(Fields& f, bool upgrade) {
  std::vector<std::string> named;
  for (auto it = f.find(http::field::connection); it != f.end() && it->name() == http::field::connection; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty()) {
      const auto comma = v.find(',');
      std::string tok = util::ascii_lower(v.substr(0, comma));
      std::erase_if(tok, [](char c) { return c == ' ' || c == '\t'; });
      if (!tok.empty() && !(upgrade && tok == "upgrade")) named.push_back(tok);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  for (const auto& n : named) f.erase(n);
  for (auto name : {http::field::keep_alive, http::field::proxy_connection, http::field::te, http::field::trailer,
                    http::field::proxy_authenticate, http::field::proxy_authorization}) {
    f.erase(name);
  }
  f.erase(http::field::connection);
  if (upgrade) {
    f.set(http::field::connection, "Upgrade");
  } else {
    f.erase(http::field::upgrade);
  }
}

bool wants_upgrade(const http::request_header<>& h) {
  if (h.find(http::field::upgrade) == h.end()) return false;
  for (auto it = h.find(http::field::connection); it != h.end() && it->name() == http::field::connection; ++it) {
    if (util::ascii_lower(std::string_view(it->value().data(), it->value().size())).find("upgrade") !=
        std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Parses the body bytes that already sit in `inbuf` into `buf`, without reading; `got`
// is how many it took. A parse error comes back as it is.
template <bool isRequest>
ErrorCode take_buffered(beast::flat_buffer& inbuf, http::parser<isRequest, http::buffer_body>& p, std::span<char> buf,
                        std::size_t& got) {
  p.get().body().data = buf.data();
  p.get().body().size = buf.size();
  ErrorCode ec;
  while (!p.is_done() && inbuf.size() > 0 && p.get().body().size > 0) {
    const std::size_t used = p.put(inbuf.data(), ec);
    inbuf.consume(used);
    if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
    if (ec || used == 0) break;
  }
  got = buf.size() - p.get().body().size;
  return ec;
}

// Copies a body of `left` bytes, sent as it is, from `in` into `out` behind `m`'s header:
// the bytes that came in with the header go out with it in one write, straight from
// `inbuf`; the others are read into `buf` and written from there. Otherwise as `relay`.
template <bool isRequest, class In, class Out>
Task<ErrorCode> relay_counted(In& in, beast::flat_buffer& inbuf, std::uint64_t left, Out& out,
                              http::message<isRequest, http::buffer_body>& m, std::span<char> buf, bool& read_failed,
                              const std::function<void()>& read_all) {
  http::serializer<isRequest, http::buffer_body> sr{m};
  std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(left, inbuf.size()));
  char* data = static_cast<char*>(inbuf.data().data());
  std::size_t got = buffered;
  for (;;) {
    left -= got;
    if (left == 0 && read_all) read_all();
    m.body().data = got ? data : nullptr;
    m.body().size = got;
    m.body().more = left > 0;
    auto [ec, n] = co_await http::async_write(out, sr, use_tuple);
    if (ec == http::error::need_buffer) ec = {};
    inbuf.consume(buffered);
    buffered = 0;
    if (ec) co_return ec;
    if (sr.is_done()) co_return ErrorCode{};
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    auto [rec, rn] = co_await in.async_read_some(asio::buffer(buf.data(), want), use_tuple);
    if (rn == 0) {
      read_failed = true;
      co_return rec ? rec : ErrorCode(http::error::partial_message);
    }
    data = buf.data();
    got = rn;
  }
}

// Copies the body that `p` reads from `in` into `out` behind `m`'s header, each piece
// written as soon as it arrived; body bytes that came in with the header go out with it
// in one write. `buf` holds one piece. `read_all`, when given, runs once the whole message
// has been read from `in`, before its last piece is written (`in` is not touched after
// it). The first error is the reading side's (`read_failed`) or the writing side's.
// A body of known length is not parsed at all (`relay_counted`): `p` then stays where
// the header ended.
template <bool isRequest, class In, class Out>
Task<ErrorCode> relay(In& in, beast::flat_buffer& inbuf, http::parser<isRequest, http::buffer_body>& p, Out& out,
                      http::message<isRequest, http::buffer_body>& m, std::span<char> buf, bool& read_failed,
                      const std::function<void()>& read_all = {}) {
  if (!p.is_done() && !p.chunked()) {
    if (const auto left = p.content_length_remaining(); left && *left > 0) {
      co_return co_await relay_counted(in, inbuf, *left, out, m, buf, read_failed, read_all);
    }
  }
  http::serializer<isRequest, http::buffer_body> sr{m};
  bool told = false;
  auto tell = [&] {
    if (told || !read_all || !p.is_done()) return;
    told = true;
    read_all();
  };
  std::size_t got = 0;
  if (!p.is_done() && inbuf.size() > 0) {
    if (auto ec = take_buffered(inbuf, p, buf, got); ec) {
      read_failed = true;
      co_return ec;
    }
  }
  for (;;) {
    tell();
    m.body().data = got ? buf.data() : nullptr;
    m.body().size = got;
    m.body().more = !p.is_done();
    auto [ec, n] = co_await http::async_write(out, sr, use_tuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
    if (sr.is_done()) co_return ErrorCode{};
    for (got = 0; got == 0 && !p.is_done();) {
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      auto [rec, rn] = co_await http::async_read_some(in, inbuf, p, use_tuple);
      if (rec == http::error::need_buffer) rec = {};
      if (rec) {
        read_failed = true;
        co_return rec;
      }
      got = buf.size() - p.get().body().size;
    }
  }
}

}  // namespace

struct HTTPProxy::Impl : std::enable_shared_from_this<Impl> {
  Impl(Executor e, HTTPOptions o, tcp::acceptor a)
      : ex(std::move(e)), opt(std::move(o)), acceptor(std::move(a)), tls_ctx(asio::ssl::context::tls_client) {
    tls_ctx.set_verify_mode(asio::ssl::verify_none);
  }

  Executor ex;
  HTTPOptions opt;
  std::string secret;
  int port = 0;
  std::string origin, cookie_name, scheme, host_value;
  std::string device_origins[2];
  std::atomic<std::int64_t> last{0};
  std::atomic<int> active{0};

  std::mutex mu;  // everything below
  bool closed = false;
  tcp::acceptor acceptor;
  // A browser's connection and the device connection serving it at the moment; both
  // are touched only on the connection's strand.
  struct Client {
    explicit Client(tcp::socket s) : sock(std::move(s)), head_timer(sock.get_executor()) {}
    tcp::socket sock;
    DeviceStream* dev = nullptr;
    // One body piece on its way, in either direction; made once per connection.
    std::unique_ptr<char[]> piece;
    std::span<char> piece_buffer() {
      if (!piece) piece = std::make_unique_for_overwrite<char[]>(kChunk);
      return {piece.get(), kChunk};
    }
    // While a request head is awaited, the moment it must have arrived by; the watch
    // closes the connection after it. One timer for the connection's life, not one per
    // request.
    Clock::time_point head_due = Clock::time_point::max();
    asio::steady_timer head_timer;
    bool ended = false;
  };
  std::vector<std::weak_ptr<Client>> clients;
  struct Idle {
    std::unique_ptr<DeviceStream> s;
    Clock::time_point since;
    // The browser connection whose answer it carried last, while that one is open: such
    // a connection is kept for its next request beyond the limit of idle ones.
    const Client* owner = nullptr;
  };
  std::deque<Idle> pool;
  asio::ssl::context tls_ctx;

  void touch() { last.store(ticks(opt.now)); }

  void accept_next() {
    accept_each(shared_from_this(), mu, closed, acceptor, ex, [this](tcp::socket s) {
      auto client = std::make_shared<Client>(std::move(s));
      std::erase_if(clients, [](const auto& w) { return w.expired(); });
      clients.push_back(client);
      asio::co_spawn(client->sock.get_executor(), session(client), asio::detached);
    });
  }

  void close() {
    std::deque<Idle> idle;
    std::vector<std::shared_ptr<Client>> open;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      ErrorCode ec;
      acceptor.close(ec);
      for (auto& w : clients) {
        if (auto s = w.lock()) open.push_back(std::move(s));
      }
      clients.clear();
      idle.swap(pool);
    }
    for (auto& c : open) {
      asio::post(c->sock.get_executor(), [c] {
        ErrorCode ec;
        c->sock.close(ec);
        if (c->dev) c->dev->close();
      });
    }
    for (auto& i : idle) i.s->close();
  }

  // Closes the idle connections older than 60 s, then the oldest of those without an
  // open browser connection beyond the 16 kept. Under `mu`.
  void trim_idle() {
    const auto now = opt.now();
    std::erase_if(pool, [&](Idle& i) {
      if (now - i.since <= kIdleKeep) return false;
      i.s->close();
      return true;
    });
    auto unowned =
        static_cast<std::size_t>(std::count_if(pool.begin(), pool.end(), [](const Idle& i) { return !i.owner; }));
    for (auto it = pool.begin(); unowned > kMaxIdle && it != pool.end();) {
      if (it->owner) {
        ++it;
        continue;
      }
      it->s->close();
      it = pool.erase(it);
      --unowned;
    }
  }
  // An idle connection to the device, the one that `who` used last when there is one,
  // else the one used last; none when there is none.
  std::unique_ptr<DeviceStream> take_idle(const Client& who) {
    std::lock_guard lk(mu);
    trim_idle();
    if (pool.empty()) return nullptr;
    auto it = std::find_if(pool.rbegin(), pool.rend(), [&](const Idle& i) { return i.owner == &who; });
    auto at = it == pool.rend() ? std::prev(pool.end()) : std::prev(it.base());
    auto s = std::move(at->s);
    pool.erase(at);
    return s;
  }
  // Keeps a device connection whose answer `who` got for any next request.
  void put_idle(std::unique_ptr<DeviceStream> s, const Client& who) {
    std::lock_guard lk(mu);
    if (closed) {
      s->close();
      return;
    }
    pool.push_back(Idle{std::move(s), opt.now(), &who});
    trim_idle();
  }
  // Once `who` has ended, its idle connections count towards the limit.
  void disown(const Client& who) {
    std::lock_guard lk(mu);
    for (auto& i : pool) {
      if (i.owner == &who) i.owner = nullptr;
    }
    trim_idle();
  }

  // A new connection to the device: dialled, then TLS over it when the device speaks it.
  Task<Result<std::unique_ptr<DeviceStream>>> dial_device() {
    auto dialled = co_await dial_within(opt.dial, kDialLimit);
    if (!dialled) co_return fail(dialled.error());
    if (!opt.tls) co_return std::make_unique<DeviceStream>(std::move(*dialled));
    auto s = std::make_unique<DeviceStream>(std::move(*dialled), tls_ctx);
    asio::steady_timer t(co_await asio::this_coro::executor, kTlsHandshake);
    auto r = co_await (s->tls()->async_handshake(asio::ssl::stream_base::client, use_tuple) || t.async_wait(use_tuple));
    if (r.index() == 1) {
      s->close();
      co_return fail(Error("tls: handshake timeout", std::make_error_code(std::errc::timed_out)));
    }
    if (auto [ec] = std::get<0>(r); ec) {
      s->close();
      co_return fail(Error::from_code("tls handshake", ec));
    }
    co_return s;
  }

  Task<bool> write_page(tcp::socket& client, http::status status, std::string_view text, bool keep) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    res.body() = detail::page_html(opt.texts.title, text);
    res.keep_alive(keep);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(client, res, use_tuple);
    co_return !ec && keep;
  }

  std::string set_cookie_value() const { return cookie_name + "=" + secret + "; Path=/; HttpOnly; SameSite=Lax"; }

  // The browser's cookie of this proxy, when it has one.
  std::string key_cookie(const http::request_header<>& h) const {
    for (auto it = h.find(http::field::cookie); it != h.end() && it->name() == http::field::cookie; ++it) {
      std::string_view v = sv(it->value());
      while (!v.empty()) {
        const auto semi = v.find(';');
        std::string_view part = v.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        const auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == cookie_name) return std::string(part.substr(eq + 1));
        v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
      }
    }
    return {};
  }

  // The request as the device sees it.
  void rewrite(http::request_header<>& out, const http::request_header<>& in, std::string_view path,
               std::optional<std::string_view> query, bool upgrade) const {
    out.set(http::field::host, opt.keep_host ? sv(in[http::field::host]) : std::string_view(host_value));
    std::string target(path);
    if (query) {
      const std::string q = detail::strip_query(*query);
      if (!q.empty() || q == *query) target += "?" + q;
    }
    out.target(target);
    std::string cookies;
    for (auto it = in.find(http::field::cookie); it != in.end() && it->name() == http::field::cookie; ++it) {
      if (!cookies.empty()) cookies += "; ";
      cookies += sv(it->value());
    }
    out.erase(http::field::cookie);
    if (const std::string mine = detail::device_cookies(cookies, port); !mine.empty())
      out.set(http::field::cookie, mine);
    if (!opt.keep_host) {
      // Only this proxy's own pages speak for the device: another site's Origin or
      // Referer is dropped, so it cannot pass the device's own origin check.
      const std::string device_origin = scheme + "://" + host_value;
      if (auto o = in.find(http::field::origin); o != in.end()) {
        if (sv(o->value()) == origin) {
          out.set(http::field::origin, device_origin);
        } else {
          out.erase(http::field::origin);
        }
      }
      if (auto ref = in.find(http::field::referer); ref != in.end()) {
        if (auto r = detail::device_referer(sv(ref->value()), origin, device_origin)) {
          out.set(http::field::referer, *r);
        } else {
          out.erase(http::field::referer);
        }
      }
    }
    for (auto name : {"X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "Forwarded"}) out.erase(name);
    out.erase(http::field::expect);
    drop_hop_by_hop(out, upgrade);
    out.version(11);
  }

  // The answer as the browser gets it.
  void modify_response(http::response_header<>& h) const {
    if (auto loc = h.find(http::field::location); loc != h.end()) {
      h.set(http::field::location, detail::local_location(sv(loc->value()), origin, device_origins));
    }
    std::vector<std::string> cookies;
    for (auto it = h.find(http::field::set_cookie); it != h.end() && it->name() == http::field::set_cookie; ++it) {
      cookies.push_back(detail::local_cookie(sv(it->value()), port));
    }
    h.erase(http::field::set_cookie);
    for (const auto& c : cookies) h.insert(http::field::set_cookie, c);
    h.erase(http::field::strict_transport_security);
    h.erase("Alt-Svc");
  }

  Clock::duration answer_limit() const {
    return opt.answer_limit > Clock::duration::zero() ? opt.answer_limit : Clock::duration(kAnswerLimit);
  }

  // Closes the device connection when its answer's head has not come within the limit,
  // which ends the read that waits for it. Runs on the client connection's strand, where
  // the read runs too; `stop` (or the end of its scope) ends the watch.
  class AnswerWatch {
   public:
    AnswerWatch(Executor ex, DeviceStream& dev, Clock::duration limit)
        : state_(std::make_shared<State>(State{&dev, false})), timer_(ex, limit) {
      timer_.async_wait([st = state_](ErrorCode ec) {
        if (ec || !st->dev) return;
        st->fired = true;
        st->dev->close();
      });
    }
    ~AnswerWatch() { stop(); }
    void stop() {
      state_->dev = nullptr;
      timer_.cancel();
    }
    AnswerWatch(const AnswerWatch&) = delete;
    AnswerWatch& operator=(const AnswerWatch&) = delete;
    bool fired() const { return state_->fired; }

   private:
    struct State {
      DeviceStream* dev;
      bool fired;
    };
    std::shared_ptr<State> state_;
    asio::steady_timer timer_;
  };

  // Reads the device's answer head; interim answers other than 101 go no further.
  static Task<ErrorCode> read_answer_head(DeviceStream& dev, beast::flat_buffer& dbuf,
                                          std::optional<http::response_parser<http::buffer_body>>& res_p,
                                          bool head_request) {
    for (;;) {
      res_p.emplace();
      res_p->body_limit(boost::none);
      if (head_request) res_p->skip(true);
      auto [ec, n] = co_await http::async_read_header(dev, dbuf, *res_p, use_tuple);
      if (ec) co_return ec;
      const unsigned status = res_p->get().result_int();
      if (status / 100 != 1 || status == 101) co_return ErrorCode{};
    }
  }

  // Passes one admitted request to the device and its answer back. True when the client
  // connection may carry another request.
  Task<bool> forward(Client& who, beast::flat_buffer& cbuf, http::request_parser<http::buffer_body>& req_p,
                     std::string_view path, std::optional<std::string_view> query, bool set_cookie) {
    tcp::socket& client = who.sock;
    struct Forget {
      Client& c;
      ~Forget() { c.dev = nullptr; }
    } forget{who};
    const auto& in = req_p.get();
    const bool upgrade = wants_upgrade(in.base());
    const bool client_keep = in.keep_alive() && !upgrade;
    const bool has_body = !req_p.is_done();
    http::request<http::buffer_body> out;
    out.base() = in.base();
    rewrite(out.base(), in.base(), path, query, upgrade);
    if (in.find(http::field::expect) != in.end() && has_body) {
      auto [ec, n] = co_await asio::async_write(client, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                                use_tuple);
      if (ec) co_return false;
    }

    std::unique_ptr<DeviceStream> dev;
    beast::flat_buffer dbuf;
    std::optional<http::response_parser<http::buffer_body>> res_p;
    for (int attempt = 0; attempt < 2 && !res_p; ++attempt) {
      bool reused = false;
      if (attempt == 0) dev = take_idle(who);
      if (dev) {
        reused = true;
      } else {
        auto dialled = co_await dial_device();
        if (!dialled) co_return co_await write_page(client, http::status::bad_gateway, opt.texts.unreached, false);
        dev = std::move(*dialled);
      }
      who.dev = dev.get();
      bool read_failed = false;
      auto sent = co_await relay(client, cbuf, req_p, *dev, out, who.piece_buffer(), read_failed);
      if (sent) {
        dev->close();
        dev.reset();
        if (read_failed) co_return false;   // the browser went away
        if (reused && !has_body) continue;  // a kept connection the device had closed
        co_return co_await write_page(client, http::status::bad_gateway, opt.texts.unreached, false);
      }
      dbuf.clear();
      AnswerWatch watch(client.get_executor(), *dev, answer_limit());
      auto ec = co_await read_answer_head(*dev, dbuf, res_p, in.method() == http::verb::head);
      watch.stop();
      if (ec) {
        res_p.reset();
        dev->close();
        dev.reset();
        if (watch.fired())
          co_return co_await write_page(client, http::status::gateway_timeout, opt.texts.unreached, false);
        if (reused && !has_body) continue;
        co_return co_await write_page(client, http::status::bad_gateway, opt.texts.unreached, false);
      }
    }
    if (!res_p) co_return co_await write_page(client, http::status::bad_gateway, opt.texts.unreached, false);

    const auto& got = res_p->get();
    const bool switching = upgrade && got.result() == http::status::switching_protocols;
    http::response<http::buffer_body> res;
    res.base() = got.base();
    modify_response(res.base());
    drop_hop_by_hop(res.base(), switching);
    if (set_cookie) res.insert(http::field::set_cookie, set_cookie_value());
    res.version(11);
    const bool framed = got.chunked() || got.has_content_length() || res_p->is_done();
    bool keep = client_keep && in.version() >= 11;
    if (!switching) {
      if (!framed) {
        // The device ends its answer by closing: the browser gets it in chunks.
        if (keep) {
          res.chunked(true);
        }
      }
      res.keep_alive(keep);
    }

    if (switching) {
      http::serializer<false, http::buffer_body> sr{res};
      res.body().data = nullptr;
      res.body().more = false;
      auto [ec, n] = co_await http::async_write_header(client, sr, use_tuple);
      if (ec) {
        dev->close();
        co_return false;
      }
      co_await tunnel_upgrade(client, cbuf, *dev, dbuf);
      co_return false;
    }

    // A device connection whose answer was read whole goes back to the pool before the
    // browser has the answer's end, so the browser's next request finds it there.
    const bool device_keep = got.keep_alive() && framed;
    const std::function<void()> park = [&] {
      if (!device_keep) return;
      who.dev = nullptr;
      put_idle(std::move(dev), who);
    };
    bool read_failed = false;
    auto copied = co_await relay(*dev, dbuf, *res_p, client, res, who.piece_buffer(), read_failed, park);
    if (dev) dev->close();
    co_return !copied && keep;
  }

  // After a 101 answer both connections carry the new protocol, copied until either ends.
  Task<void> tunnel_upgrade(tcp::socket& client, beast::flat_buffer& cbuf, DeviceStream& dev,
                            beast::flat_buffer& dbuf) {
    if (cbuf.size() > 0) {
      auto [ec, n] = co_await asio::async_write(dev, cbuf.data(), use_tuple);
      if (ec) {
        dev.close();
        co_return;
      }
      cbuf.consume(cbuf.size());
    }
    if (dbuf.size() > 0) {
      auto [ec, n] = co_await asio::async_write(client, dbuf.data(), use_tuple);
      if (ec) {
        dev.close();
        co_return;
      }
      dbuf.consume(dbuf.size());
    }
    co_await (copy_stream(client, dev) || copy_stream(dev, client));
    dev.close();
  }

  // Closes the browser's connection once a request head is overdue. It sleeps to the
  // current due moment (or a whole limit while a request is served) and looks again.
  static Task<void> watch_heads(std::shared_ptr<Client> who) {
    while (!who->ended) {
      const auto due = who->head_due;
      who->head_timer.expires_at(due == Clock::time_point::max() ? Clock::now() + kHeaderLimit : due);
      (void)co_await who->head_timer.async_wait(use_tuple);
      if (who->ended) break;
      if (who->head_due != Clock::time_point::max() && Clock::now() >= who->head_due) {
        ErrorCode ec;
        who->sock.close(ec);
        break;
      }
    }
  }

  Task<void> session(std::shared_ptr<Client> who) {
    auto self = shared_from_this();
    tcp::socket& client = who->sock;
    asio::co_spawn(client.get_executor(), watch_heads(who), asio::detached);
    beast::flat_buffer cbuf;
    for (;;) {
      http::request_parser<http::buffer_body> req_p;
      req_p.body_limit(boost::none);
      who->head_due = Clock::now() + kHeaderLimit;
      auto [ec, n] = co_await http::async_read_header(client, cbuf, req_p, use_tuple);
      who->head_due = Clock::time_point::max();
      if (ec) break;
      const bool more = co_await serve(*who, cbuf, req_p);
      if (!more) break;
    }
    who->ended = true;
    who->head_timer.cancel();
    disown(*who);
    ErrorCode ec;
    client.shutdown(tcp::socket::shutdown_both, ec);
    client.close(ec);
  }

  struct Active {
    explicit Active(Impl& i) : impl(i) {
      impl.active.fetch_add(1);
      impl.touch();
    }
    ~Active() {
      impl.touch();
      impl.active.fetch_sub(1);
    }
    Impl& impl;
  };

  Task<bool> serve(Client& who, beast::flat_buffer& cbuf, http::request_parser<http::buffer_body>& req_p) {
    Active counted(*this);
    tcp::socket& client = who.sock;
    const auto& req = req_p.get();
    // An answer of the proxy's own leaves a request body unread: the connection ends then.
    const bool keep = req.keep_alive() && req_p.is_done();
    if (!detail::host_allowed(sv(req[http::field::host]))) {
      co_return co_await write_page(client, http::status::forbidden, opt.texts.no_access, keep);
    }
    const std::string_view target = sv(req.target());
    const auto qmark = target.find('?');
    const std::string_view path = target.substr(0, qmark);
    const std::optional<std::string_view> query =
        qmark == std::string_view::npos ? std::nullopt : std::optional(target.substr(qmark + 1));
    if (path == kLoginPath) {
      const std::string k = query ? detail::query_param(*query, "k") : std::string();
      if (k.empty() || !detail::ok_key(k, secret)) {
        co_return co_await write_page(client, http::status::forbidden, opt.texts.no_access, keep);
      }
      http::response<http::empty_body> res{http::status::found, 11};
      res.set(http::field::set_cookie, set_cookie_value());
      res.set(http::field::cache_control, "no-store");
      res.set(http::field::location, detail::safe_next(query ? detail::query_param(*query, "next") : std::string()));
      res.keep_alive(keep);
      res.prepare_payload();
      auto [ec, n] = co_await http::async_write(client, res, use_tuple);
      co_return !ec && keep;
    }
    const std::string cookie = key_cookie(req.base());
    bool admitted = !cookie.empty() && detail::ok_key(cookie, secret);
    bool set_cookie = false;
    if (!admitted && query) {
      const std::string k = detail::query_param(*query, "__kbw");
      if (!k.empty() && detail::ok_key(k, secret)) admitted = set_cookie = true;
    }
    if (!admitted) co_return co_await write_page(client, http::status::forbidden, opt.texts.no_access, keep);
    co_return co_await forward(who, cbuf, req_p, path, query, set_cookie);
  }
};

Result<std::shared_ptr<HTTPProxy>> HTTPProxy::start(Executor ex, HTTPOptions opt) {
  if (!opt.dial || opt.device.empty()) return fail("devproxy: missing dial or device");
  if (!opt.now) opt.now = [] { return Clock::now(); };
  const int base = opt.port_min > 0 ? opt.port_min : 47100;
  auto ln = listen_stable(ex, "http|" + opt.key, base);
  if (!ln) return fail(ln.error());
  const int port = ln->local_endpoint().port();
  auto impl = std::make_shared<Impl>(ex, std::move(opt), std::move(*ln));
  impl->secret = rand_hex(16);
  impl->port = port;
  impl->origin = fmt::format("http://127.0.0.1:{}", port);
  impl->cookie_name = fmt::format("kbw_k{}", port);
  impl->scheme = impl->opt.tls ? "https" : "http";
  impl->host_value = detail::host_header(impl->opt.device, impl->opt.tls);
  impl->device_origins[0] = impl->scheme + "://" + impl->opt.device;
  impl->device_origins[1] = impl->scheme + "://" + impl->host_value;
  impl->touch();
  impl->accept_next();
  return std::shared_ptr<HTTPProxy>(new HTTPProxy(std::move(impl), port));
}

HTTPProxy::~HTTPProxy() = default;

std::string HTTPProxy::origin() const { return impl_->origin; }

std::string HTTPProxy::open_url(std::string_view path) const {
  return impl_->origin + "/__kbw/login?k=" + impl_->secret + "&next=" + detail::query_escape(path.empty() ? "/" : path);
}

std::string HTTPProxy::direct_url(std::string_view path) const {
  const std::string p = path.empty() ? "/" : std::string(path);
  return impl_->origin + p + (p.find('?') == std::string::npos ? "?" : "&") + "__kbw=" + impl_->secret;
}

Clock::duration HTTPProxy::idle() const {
  if (impl_->active.load() > 0) return Clock::duration::zero();
  return Clock::duration(ticks(impl_->opt.now) - impl_->last.load());
}

void HTTPProxy::close() { impl_->close(); }

}  // namespace kb::devproxy
