#include "internal/lan/identify/names.hpp"

#include <mutex>

#include "internal/util/text/utf8.hpp"

namespace kb::lan {

namespace {

using asio::ip::udp;

constexpr std::size_t kAnswerBuffer = 2048;
constexpr int kMaxPointerDepth = 8;

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Header of a message with one question and no records.
void put_query_header(Bytes& out, std::uint16_t id) {
  put_u16(out, id);
  put_u16(out, 0);  // flags
  put_u16(out, 1);  // questions
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, 0);
}

void put_label(Bytes& out, std::string_view label) {
  out.push_back(static_cast<std::uint8_t>(label.size()));
  out.insert(out.end(), label.begin(), label.end());
}

struct Exchange {
  Exchange(const Executor& ex, AnswerParser p) : socket(ex), parse(std::move(p)) {}
  udp::socket socket;
  AnswerParser parse;
  std::mutex mu;
  std::map<std::string, std::string> names;  // guarded by mu
};

Task<void> receive_answers(Exchange& x) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<std::uint8_t> buf(kAnswerBuffer);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await x.socket.async_receive_from(asio::buffer(buf), from, use_tuple);
    if (ec) break;
    std::string name = x.parse(std::span<const std::uint8_t>(buf.data(), n));
    if (name.empty()) continue;
    std::lock_guard lk(x.mu);
    x.names[from.address().to_string()] = std::move(name);
  }
}

Task<void> send_then_close(Exchange& x, const std::vector<std::string>& ips, std::uint16_t port,
                           const QueryBuilder& query, Clock::duration wait) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (std::size_t i = 0; i < ips.size(); ++i) {
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address_v4(ips[i], ec);
    if (ec) continue;
    const Bytes q = query(i, ips[i]);
    if (q.empty()) continue;
    x.socket.send_to(asio::buffer(q), udp::endpoint(addr, port), 0, ec);
  }
  asio::steady_timer timer(x.socket.get_executor(), wait);
  co_await timer.async_wait(use_tuple);  // ends early when the caller is cancelled
  boost::system::error_code ignored;
  x.socket.close(ignored);  // wakes the reader
}

Task<std::map<std::string, std::string>> ask_on_strand(std::vector<std::string> ips, std::uint16_t port,
                                                       QueryBuilder query, AnswerParser parse, Clock::duration wait) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const Executor ex = co_await asio::this_coro::executor;
  Exchange x(ex, std::move(parse));
  boost::system::error_code ec;
  x.socket.open(udp::v4(), ec);
  if (!ec) x.socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return std::map<std::string, std::string>{};
  using namespace asio::experimental::awaitable_operators;
  co_await (receive_answers(x) && send_then_close(x, ips, port, query, wait));
  co_return std::move(x.names);  // the reader has ended
}

// Skips a name of a DNS message as the record walk does: a zero byte ends it, a byte of
// 192 or more starts a two-byte pointer that ends it, any other byte n is a label of n.
std::size_t skip_dns_name(std::span<const std::uint8_t> m, std::size_t at) {
  while (at < m.size()) {
    const std::uint8_t b = m[at];
    if (b == 0) return at + 1;
    if (b >= 192) return at + 2;
    at += std::size_t{b} + 1;
  }
  return at;
}

std::string decode_dns_name(std::span<const std::uint8_t> m, std::size_t at, int depth) {
  std::string name;
  if (depth >= kMaxPointerDepth) return name;
  const auto append = [&name](std::string_view part) {
    if (part.empty()) return;
    if (!name.empty()) name += '.';
    name += part;
  };
  while (at < m.size()) {
    const std::uint8_t b = m[at];
    if (b == 0) break;
    if (b >= 192) {
      if (at + 1 >= m.size()) break;
      const std::size_t target = ((std::size_t{b} << 8) | m[at + 1]) & 0x3FFF;
      append(decode_dns_name(m, target, depth + 1));
      break;
    }
    if (at + 1 + b > m.size()) break;
    append(std::string_view(reinterpret_cast<const char*>(m.data() + at + 1), b));
    at += std::size_t{b} + 1;
  }
  return name;
}

}  // namespace

Task<std::map<std::string, std::string>> udp_ask(std::vector<std::string> ips, std::uint16_t port, QueryBuilder query,
                                                 AnswerParser parse, Clock::duration wait) {
  if (ips.empty()) co_return std::map<std::string, std::string>{};
  // The socket, its reader and the sends stay on one strand whatever threads run the
  // caller's executor; the caller's cancellation reaches the wait through co_spawn.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, ask_on_strand(std::move(ips), port, std::move(query), std::move(parse), wait), asio::use_awaitable);
}

Bytes netbios_query(std::size_t index) {
  Bytes q;
  q.reserve(50);
  put_query_header(q, static_cast<std::uint16_t>(kNetbiosIdBase + index));
  // "*" and fifteen zero bytes, each byte as two letters: 'A' plus each nibble.
  q.push_back(32);
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t c = i == 0 ? '*' : 0;
    q.push_back(static_cast<std::uint8_t>('A' + (c >> 4)));
    q.push_back(static_cast<std::uint8_t>('A' + (c & 0x0F)));
  }
  q.push_back(0);
  put_u16(q, 0x0021);  // node status
  put_u16(q, 1);       // class IN
  return q;
}

std::string parse_netbios(std::span<const std::uint8_t> a) {
  if (a.size() < 57) return {};
  std::size_t z = 12;
  while (z < a.size() && a[z] != 0) z += std::size_t{a[z]} + 1;
  if (z + 11 >= a.size()) return {};
  const std::size_t count = a[z + 11];
  constexpr std::size_t kEntry = 18;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t at = z + 12 + k * kEntry;
    if (at + kEntry > a.size()) break;
    const std::uint8_t suffix = a[at + 15];
    const bool group = (a[at + 16] & 0x80) != 0;
    if (suffix != 0x00 || group) continue;
    const auto name = util::trim_space(std::string_view(reinterpret_cast<const char*>(a.data() + at), 15));
    if (!name.empty()) return util::to_valid_utf8(name);
  }
  return {};
}

Bytes llmnr_query(std::string_view ip, std::uint16_t id) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address_v4(std::string(ip), ec);
  if (ec) return {};
  const auto octets = addr.to_bytes();
  Bytes q;
  put_query_header(q, id);
  for (auto it = octets.rbegin(); it != octets.rend(); ++it) put_label(q, std::to_string(*it));
  put_label(q, "in-addr");
  put_label(q, "arpa");
  q.push_back(0);
  put_u16(q, 12);  // PTR
  put_u16(q, 1);   // class IN
  return q;
}

std::string parse_dns_ptr(std::span<const std::uint8_t> m) {
  if (m.size() < 12) return {};
  const std::size_t questions = get_u16(m, 4);
  const std::size_t answers = get_u16(m, 6);
  if (answers == 0) return {};
  std::size_t at = 12;
  for (std::size_t q = 0; q < questions && at < m.size(); ++q) at = skip_dns_name(m, at) + 4;
  for (std::size_t r = 0; r < answers && at + 10 <= m.size(); ++r) {
    at = skip_dns_name(m, at);
    if (at + 10 > m.size()) break;
    const std::uint16_t type = get_u16(m, at);
    const std::size_t length = get_u16(m, at + 8);
    if (type == 12) return util::to_valid_utf8(decode_dns_name(m, at + 10, 0));
    at += 10 + length;
  }
  return {};
}

}  // namespace kb::lan
