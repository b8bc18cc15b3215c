#include "internal/lan/identify/names.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/util/testing/waiter.hpp"

namespace kb::lan {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

void append_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

struct NbEntry {
  std::string name;  // padded with blanks to 15 bytes
  std::uint8_t suffix = 0x00;
  std::uint8_t flags = 0x04;  // unique, active
};

// A node-status answer as a Windows or Samba host sends it: the question name, type,
// class, time to live, length, the name table and the 46-byte statistics.
Bytes netbios_answer(const std::vector<NbEntry>& entries) {
  Bytes a;
  append_u16(a, 0x4D00);
  append_u16(a, 0x8400);
  append_u16(a, 0);
  append_u16(a, 1);
  append_u16(a, 0);
  append_u16(a, 0);
  a.push_back(32);
  append(a, "CKAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  a.push_back(0);
  append_u16(a, 0x21);
  append_u16(a, 1);
  append(a, std::string_view("\0\0\0\0", 4));
  append_u16(a, static_cast<std::uint16_t>(1 + entries.size() * 18 + 46));
  a.push_back(static_cast<std::uint8_t>(entries.size()));
  for (const auto& e : entries) {
    std::string n = e.name;
    n.resize(15, ' ');
    append(a, n);
    a.push_back(e.suffix);
    a.push_back(e.flags);
    a.push_back(0);
  }
  a.insert(a.end(), 46, 0);
  return a;
}

TEST(NetbiosQuery, GoldenBytes) {
  const Bytes want =
      bytes_of(std::string_view("\x4d\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x20"
                                "CKAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                                "\x00\x00\x21\x00\x01",
                                50));
  EXPECT_EQ(netbios_query(0), want);
  Bytes third = want;
  third[1] = 0x03;
  EXPECT_EQ(netbios_query(3), third);
  // The id keeps the low 16 bits of 0x4D00 plus the index.
  Bytes wrapped = want;
  wrapped[0] = 0x00;
  wrapped[1] = 0x00;
  EXPECT_EQ(netbios_query(0x10000 - 0x4D00), wrapped);
}

TEST(LlmnrQuery, GoldenBytes) {
  const Bytes want =
      bytes_of(std::string_view("\x6c\x02\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                                "\x02"
                                "40\x01"
                                "1\x03"
                                "168\x03"
                                "192\x07"
                                "in-addr\x04"
                                "arpa\x00\x00\x0c\x00\x01",
                                43));
  EXPECT_EQ(llmnr_query("192.168.1.40", 0x6C02), want);
  EXPECT_EQ(llmnr_queries()(2, "192.168.1.40"), want);
  for (const char* bad : {"", "192.168.1", "fe80::1", "host.local", "192.168.1.400"}) {
    EXPECT_TRUE(llmnr_query(bad, 1).empty()) << bad;
  }
}

TEST(ParseNetbios, Table) {
  const auto blank = netbios_answer({{"", 0x00}, {"   ", 0x00}});
  const auto workstation = netbios_answer({{"WORKGROUP", 0x00, 0x84},  // group name
                                           {"NAS-BOX", 0x20},          // file server suffix
                                           {"NAS-BOX", 0x00},
                                           {"LATER", 0x00}});
  auto invalid = netbios_answer({{"PC\xff\xfe", 0x00}});
  // Three entries announced, room for one, and that one a group name.
  auto cut = netbios_answer({{"GROUP", 0x00, 0x80}, {"HIDDEN", 0x00}, {"HIDDEN2", 0x00}});
  cut.resize(12 + 34 + 10 + 1 + 18 + 10);
  // An empty question name puts a whole entry inside the first 56 bytes.
  Bytes short_form(12, 0);
  short_form.push_back(0);   // z = 12
  short_form.resize(23, 0);  // type, class, time to live, length
  short_form.push_back(1);   // one name, at 24
  append(short_form, "SHORTNAME      ");
  short_form.push_back(0x00);
  short_form.push_back(0x04);
  short_form.push_back(0);
  short_form.resize(56, 0);
  Bytes long_form = short_form;
  long_form.push_back(0);
  Bytes runaway(60, 0);
  runaway[12] = 200;  // a label that runs past the end
  Bytes count_outside(57, 0);
  count_outside[12] = 40;  // z = 53, count at 64: outside

  const struct {
    const char* what;
    Bytes answer;
    std::string want;
  } cases[] = {
      {"group and other suffixes first", workstation, "NAS-BOX"},
      {"all blank", blank, ""},
      {"invalid UTF-8 made valid", invalid, "PC\xef\xbf\xbd\xef\xbf\xbd"},
      {"entry past the end stops", cut, ""},
      {"56 bytes is too short", short_form, ""},
      {"57 bytes is enough", long_form, "SHORTNAME"},
      {"question label past the end", runaway, ""},
      {"count outside", count_outside, ""},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_netbios(c.answer), c.want) << c.what;
}

// A DNS answer message with the given question name (already encoded), answers and id.
struct Rr {
  Bytes name;
  std::uint16_t type;
  Bytes data;
};

Bytes dns_answer(const Bytes& qname, const std::vector<Rr>& answers, std::uint16_t qd = 1) {
  Bytes m;
  append_u16(m, 0x6C00);
  append_u16(m, 0x8000);
  append_u16(m, qd);
  append_u16(m, static_cast<std::uint16_t>(answers.size()));
  append_u16(m, 0);
  append_u16(m, 0);
  for (std::uint16_t i = 0; i < qd; ++i) {
    m.insert(m.end(), qname.begin(), qname.end());
    append_u16(m, 12);
    append_u16(m, 1);
  }
  for (const auto& r : answers) {
    m.insert(m.end(), r.name.begin(), r.name.end());
    append_u16(m, r.type);
    append_u16(m, 1);
    append(m, std::string_view("\0\0\0\x1e", 4));
    append_u16(m, static_cast<std::uint16_t>(r.data.size()));
    m.insert(m.end(), r.data.begin(), r.data.end());
  }
  return m;
}

Bytes encoded(std::initializer_list<std::string_view> labels) {
  Bytes out;
  for (auto l : labels) {
    out.push_back(static_cast<std::uint8_t>(l.size()));
    append(out, l);
  }
  out.push_back(0);
  return out;
}

const Bytes kPointerToQuestion = {0xC0, 0x0C};

// A PTR answer whose name is a chain of labels l0, l1, ..., each followed by a pointer
// to the next; the last ends with a zero byte.
Bytes chain_message(int links) {
  const Bytes question = encoded({"x"});
  const std::size_t data_at = 12 + question.size() + 4 + 2 + 10;
  Bytes data;
  for (int i = 0; i < links; ++i) {
    const std::string label = "l" + std::to_string(i);
    data.push_back(static_cast<std::uint8_t>(label.size()));
    append(data, label);
    if (i + 1 == links) {
      data.push_back(0);
    } else {
      const std::size_t next = data_at + data.size() + 2;
      data.push_back(static_cast<std::uint8_t>(0xC0 | (next >> 8)));
      data.push_back(static_cast<std::uint8_t>(next & 0xFF));
    }
  }
  return dns_answer(question, {{kPointerToQuestion, 12, data}});
}

TEST(ParseDnsPtr, Table) {
  const Bytes question = encoded({"40", "1", "168", "192", "in-addr", "arpa"});
  // "nas" and a pointer back to "arpa" inside the question (after 40, 1, 168, 192, in-addr).
  Bytes into_question = {3, 'n', 'a', 's', 0xC0, 12 + 3 + 2 + 4 + 4 + 8};
  const Bytes real = dns_answer(question, {{kPointerToQuestion, 12, encoded({"laptop", "local"})}});
  const Bytes a_first =
      dns_answer(question, {{kPointerToQuestion, 1, {192, 168, 1, 40}}, {kPointerToQuestion, 12, into_question}});
  Bytes no_answers = real;
  no_answers[7] = 0;
  Bytes self_loop = dns_answer(question, {{kPointerToQuestion, 12, {0xC0, 0x00}}});
  const std::size_t loop_at = self_loop.size() - 2;
  self_loop[loop_at + 1] = static_cast<std::uint8_t>(loop_at);
  Bytes label_loop = dns_answer(question, {{kPointerToQuestion, 12, {1, 'a', 0xC0, 0x00}}});
  label_loop[label_loop.size() - 1] = static_cast<std::uint8_t>(label_loop.size() - 4);
  Bytes cut_label = dns_answer(question, {{kPointerToQuestion, 12, encoded({"host", "lan"})}});
  cut_label.resize(cut_label.size() - 3);  // "lan" runs past the end
  Bytes two_announced = real;
  two_announced[7] = 2;
  // The first record becomes no PTR (its type's low byte sits before its fixed fields and
  // the 14 bytes of "laptop.local"); the second is missing.
  two_announced[real.size() - 14 - 10 + 1] = 1;
  const Bytes invalid = dns_answer(question, {{kPointerToQuestion, 12, encoded({"pc\xff", "lan"})}});
  const Bytes no_question = dns_answer({}, {{encoded({"a"}), 12, encoded({"named"})}}, 0);

  const struct {
    const char* what;
    Bytes message;
    std::string want;
  } cases[] = {
      {"plain answer", real, "laptop.local"},
      {"A record first, pointer into the question", a_first, "nas.arpa"},
      {"no answers", no_answers, ""},
      {"11 bytes", Bytes(real.begin(), real.begin() + 11), ""},
      {"pointer to itself", self_loop, ""},
      {"label and pointer loop", label_loop, "a.a.a.a.a.a.a.a"},
      {"8 deep chain read whole", chain_message(8), "l0.l1.l2.l3.l4.l5.l6.l7"},
      {"9 deep chain cut at 8", chain_message(9), "l0.l1.l2.l3.l4.l5.l6.l7"},
      {"label past the end", cut_label, "host"},
      {"second record missing", two_announced, ""},
      {"invalid UTF-8 made valid", invalid, "pc\xef\xbf\xbd.lan"},
      {"no question", no_question, "named"},
      {"record header cut", Bytes(real.begin(), real.end() - 17), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dns_ptr(c.message), c.want) << c.what;
}

// A UDP responder on 127.0.0.1 at a port the kernel picks. Each query it receives is
// recorded and answered by `answer` (from this socket or from another local address).
class Responder {
 public:
  using Answer = std::function<void(const Bytes& query, const sockaddr_in& from, int fd)>;

  explicit Responder(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  std::vector<Bytes> queries() {
    std::lock_guard lk(mu_);
    return queries_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      const Bytes q(buf, buf + n);
      {
        std::lock_guard lk(mu_);
        queries_.push_back(q);
      }
      answer_(q, from, fd_);
    }
  }

  Answer answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Bytes> queries_;
  std::thread thread_;
};

void send_from(int fd, const Bytes& b, const sockaddr_in& to) {
  ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Sends from a fresh socket on another loopback address.
void send_from_address(const char* ip, const Bytes& b, const sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &addr.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  send_from(fd, b, to);
  ::close(fd);
}

// Runs one udp_ask on a single-threaded io_context. The parser counts what it parsed;
// after `answers_to_end` answers the exchange is cancelled (its caller's deadline),
// so no test waits out the waiting time.
std::map<std::string, std::string> ask(std::vector<std::string> ips, std::uint16_t port, QueryBuilder query,
                                       AnswerParser parse, Clock::duration wait, int answers_to_end) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  int parsed = 0;
  AnswerParser counting = [&](std::span<const std::uint8_t> a) {
    std::string name = parse(a);
    if (++parsed == answers_to_end) asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    return name;
  };
  std::promise<std::map<std::string, std::string>> result;
  auto done = result.get_future();
  asio::co_spawn(
      io, udp_ask(std::move(ips), port, std::move(query), counting, wait),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::map<std::string, std::string> m) {
        if (e) {
          result.set_exception(e);
        } else {
          result.set_value(std::move(m));
        }
      }));
  io.run_for(util::testing::kHangGuard);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "udp_ask hung";
  return done.get();
}

constexpr auto kLong = std::chrono::hours(1);

TEST(UdpAsk, NetbiosLaterAnswerWinsAndStrangersCount) {
  Responder r([](const Bytes&, const sockaddr_in& from, int fd) {
    send_from(fd, netbios_answer({{"FIRST"}}), from);
    send_from(fd, Bytes{1, 2, 3}, from);  // no name: changes nothing
    send_from(fd, netbios_answer({{"SECOND"}}), from);
    send_from_address("127.0.0.3", netbios_answer({{"STRANGER"}}), from);
  });
  const auto names = ask({"not an address", "127.0.0.1"}, r.port(), netbios_queries(), parse_netbios, kLong, 4);
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"127.0.0.1", "SECOND"}, {"127.0.0.3", "STRANGER"}}));
  // Index 1 went out; the text that is no address sent nothing.
  EXPECT_EQ(r.queries(), std::vector<Bytes>{netbios_query(1)});
}

TEST(UdpAsk, LlmnrQueriesInListOrder) {
  Responder r([](const Bytes& q, const sockaddr_in& from, int fd) {
    // A pointer to "arpa" in the question, after 1, 0, 0, 127 and in-addr.
    const Bytes ptr = {3, 'n', 'a', 's', 0xC0, 12 + 2 + 2 + 2 + 4 + 8};
    Bytes a = q;
    a[2] = 0x80;
    a[7] = 1;
    const Bytes rr = {0xC0, 0x0C, 0, 12, 0, 1, 0, 0, 0, 30, 0, static_cast<std::uint8_t>(ptr.size())};
    a.insert(a.end(), rr.begin(), rr.end());
    a.insert(a.end(), ptr.begin(), ptr.end());
    send_from(fd, a, from);
  });
  const auto names = ask({"127.0.0.1", "127.0.0.1"}, r.port(), llmnr_queries(), parse_dns_ptr, kLong, 2);
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"127.0.0.1", "nas.arpa"}}));
  EXPECT_EQ(r.queries(), (std::vector<Bytes>{llmnr_query("127.0.0.1", 0x6C00), llmnr_query("127.0.0.1", 0x6C01)}));
}

TEST(UdpAsk, EndsAfterTheWaitingTimeWithoutAnswers) {
  Responder silent([](const Bytes&, const sockaddr_in&, int) {});
  const auto names =
      ask({"127.0.0.1"}, silent.port(), netbios_queries(), parse_netbios, std::chrono::milliseconds(20), 0);
  EXPECT_TRUE(names.empty());
}

TEST(UdpAsk, NoAddressesNoWait) {
  std::atomic<int> built{0};
  QueryBuilder counting = [&](std::size_t i, const std::string&) {
    ++built;
    return netbios_query(i);
  };
  EXPECT_TRUE(ask({}, 9, counting, parse_netbios, kLong, 0).empty());
  EXPECT_EQ(built, 0);
}

}  // namespace
}  // namespace kb::lan
