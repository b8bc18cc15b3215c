// Single-stream throughput over loopback: our TCP+Noise+yamux against raw TCP and against
// the JavaScript libp2p (TCP+Noise+yamux), and our QUIC and TCP+TLS+yamux against our
// TCP+Noise, measured side by side in one run; then the memory that 1,000 idle connections
// take.
//
// The same with the sender and the receiver in two processes, as users run it: raw TCP,
// ours against ours (over TCP+Noise and over QUIC), the JavaScript stack against itself
// and ours against it both ways,
// each with the CPU seconds per GiB that each process spent (getrusage, and
// process.resourceUsage() in the JavaScript peers). Then connection set-up, from the dial
// to the first stream's answer, as the median over many dials of our TCP+Noise, TCP+TLS
// and QUIC beside the JavaScript stack's, taking turns in rounds.
//
//   kb_bench_throughput [--bytes N] [--conns N] [--dials N] [--no-js] [--mode all|one|two|setup]
//
// Our side of the two-process runs is this program again (/proc/self/exe --serve),
// spoken to as the JavaScript peers are: one JSON command a line on its stdin, one answer
// a line on its stdout. It serves "/test/sink/1.0.0", "/echo/1.0.0" and a raw TCP sink,
// and answers "sink", "raw_sink", "setup" and "usage" as tests/interop/peer.mjs does.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "bench/support.hpp"
#include "internal/p2p/host/connmgr.hpp"
#include "internal/p2p/host/host.hpp"
#include "internal/p2p/host/resource.hpp"
#include "internal/p2p/testing/js_peer.hpp"

namespace kb::bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using p2p::Bytes;
using p2p::BytesView;
using tcp = asio::ip::tcp;

constexpr size_t kBlock = 256 * 1024;
constexpr const char* kSink = "/test/sink/1.0.0";
constexpr const char* kEcho = "/echo/1.0.0";
constexpr const char* kTls = "/tls/1.0.0";
constexpr auto kCommandTimeout = 600s;

double mb_per_s(uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Resident memory of this process in KiB: now ("VmRSS") or at its peak ("VmHWM").
long proc_status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key) + 1));
  }
  return -1;
}

Task<void> write_blocks(tcp::socket& s, uint64_t total) {
  std::vector<uint8_t> buf(kBlock, 0x5a);
  for (uint64_t sent = 0; sent < total; sent += buf.size())
    co_await asio::async_write(s, asio::buffer(buf), asio::use_awaitable);
}

Task<double> raw_tcp(uint64_t total) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex), server(ex);
  co_await client.async_connect(acc.local_endpoint(), asio::use_awaitable);
  server = co_await acc.async_accept(asio::use_awaitable);
  auto start = Clock::now();
  auto reader = [](tcp::socket& s, uint64_t want) -> Task<void> {
    std::vector<uint8_t> buf(kBlock);
    uint64_t got = 0;
    while (got < want) got += co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (reader(server, total) && write_blocks(client, total));
  co_return mb_per_s(total, Clock::now() - start);
}

constexpr const char* kTcpListen = "/ip4/127.0.0.1/tcp/0";
constexpr const char* kQuicListen = "/ip4/127.0.0.1/udp/0/quic-v1";

// `listen` empty: a host that only dials. `security` empty: the default offers.
std::shared_ptr<p2p::Host> make_host(asio::io_context& ioc, std::vector<std::string> listen, size_t max_conns,
                                     std::vector<std::string> security = {}) {
  p2p::HostOptions opts;
  opts.identity = p2p::PrivateKey::generate();
  for (const auto& a : listen) opts.listen_addrs.push_back(*p2p::Multiaddr::parse(a));
  opts.security = std::move(security);
  auto cm = std::make_shared<p2p::ConnManagerConfig>();
  cm->low_water = max_conns;
  cm->high_water = max_conns;
  opts.connmgr = cm;
  auto limits = std::make_shared<p2p::ResourceLimits>();  // unlimited
  opts.limits = limits;
  auto h = p2p::Host::create(ioc.get_executor(), std::move(opts));
  if (!h) {
    std::fprintf(stderr, "host: %s\n", h.error().message().c_str());
    std::exit(1);
  }
  return *h;
}

// The sink protocol: read to the end, answer the count as decimal text.
void serve_sink(p2p::Host& host) {
  host.set_stream_handler(kSink, [](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo) -> Task<void> {
    std::vector<uint8_t> buf(kBlock);
    uint64_t got = 0;
    for (;;) {
      auto n = co_await s->read_some(buf);
      if (!n) break;
      got += *n;
    }
    std::string text = std::to_string(got);
    co_await s->write(BytesView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    co_await s->close();
  });
}

// The echo protocol: every byte back until the remote half-closes.
void serve_echo(p2p::Host& host) {
  host.set_stream_handler(kEcho, [](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo) -> Task<void> {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await s->read_some(buf);
      if (!n) break;
      if (!co_await s->write(BytesView(buf.data(), *n))) break;
    }
    co_await s->close();
  });
}

// Sends `total` bytes over one new stream to the connected peer's sink and waits for its
// count.
Task<Result<void>> send_to_sink(p2p::Host& client, p2p::PeerId peer, uint64_t total) {
  std::vector<std::string> protos{kSink};
  auto s = co_await client.new_stream(peer, std::move(protos));
  if (!s) co_return std::unexpected(s.error());
  auto& st = *s->first;
  Bytes block(kBlock, 0x5a);
  for (uint64_t sent = 0; sent < total; sent += block.size()) {
    auto w = co_await st.write(block);
    if (!w) co_return std::unexpected(w.error());
  }
  co_await st.close_write();
  std::vector<uint8_t> buf(64);
  std::string answer;
  for (;;) {
    auto n = co_await st.read_some(buf);
    if (!n) break;
    answer.append(buf.begin(), buf.begin() + *n);
  }
  if (answer != std::to_string(total)) co_return fail("sink counted " + answer);
  co_return Result<void>{};
}

Task<Result<double>> ours(std::shared_ptr<p2p::Host> client, std::shared_ptr<p2p::Host> server, uint64_t total) {
  auto c = co_await client->connect(server->id(), server->listen_addrs());
  if (!c) co_return std::unexpected(c.error());
  auto start = Clock::now();
  auto sent = co_await send_to_sink(*client, server->id(), total);
  if (!sent) co_return std::unexpected(sent.error());
  co_return mb_per_s(total, Clock::now() - start);
}

Result<double> js(uint64_t total) {
  auto server = p2p::testing::JsPeer::start();
  if (!server) return std::unexpected(server.error());
  auto client = p2p::testing::JsPeer::start({"--no-listen"});
  if (!client) return std::unexpected(client.error());
  nlohmann::json cmd = {{"cmd", "sink"}, {"addr", (*server)->addrs().front()}, {"bytes", total}};
  auto r = (*client)->command(cmd, 600s);
  if (!r) return std::unexpected(r.error());
  if (!(*r)["ok"].get<bool>()) return fail("js sink: " + (*r).dump());
  return static_cast<double>(total) / 1e6 / ((*r)["ms"].get<double>() / 1000.0);
}

// One stream of `total` bytes from a fresh client host to a fresh server host.
Result<double> one_stream(asio::io_context& ioc, uint64_t total, std::string listen,
                          std::vector<std::string> security = {}) {
  auto server = make_host(ioc, {std::move(listen)}, 100, security);
  auto client = make_host(ioc, {}, 100, security);
  serve_sink(*server);
  auto r = run(ioc, ours(client, server, total));
  client->close();
  server->close();
  return r;
}

void idle_connections(asio::io_context& ioc, size_t count) {
  auto server = make_host(ioc, {kTcpListen}, count * 2);
  std::vector<std::shared_ptr<p2p::Host>> clients;
  for (size_t i = 0; i < count; ++i) clients.push_back(make_host(ioc, {}, 4));
  std::this_thread::sleep_for(200ms);
  long before = proc_status_kib("VmRSS");
  for (auto& c : clients) {
    auto r = run(ioc, c->connect(server->id(), server->listen_addrs()));
    if (!r) {
      std::fprintf(stderr, "idle connect: %s\n", r.error().message().c_str());
      std::exit(1);
    }
  }
  std::this_thread::sleep_for(2s);  // identify on every connection settles
  long after = proc_status_kib("VmRSS");
  std::printf("idle: conns=%zu rss_before_mb=%.1f rss_after_mb=%.1f per_conn_kb=%.1f peak_mb=%.1f\n", count,
              before / 1024.0, after / 1024.0, static_cast<double>(after - before) / count,
              proc_status_kib("VmHWM") / 1024.0);
  for (auto& c : clients) c->close();
  server->close();
}

// ---- the serving process: our side of the two-process runs ----

json usage_now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](timeval t) { return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec; };
  return {{"user_us", us(ru.ru_utime)}, {"sys_us", us(ru.ru_stime)}};
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Target {
  p2p::PeerId peer;
  p2p::Multiaddr addr;
};

// "<address>/p2p/<id>", as the peers print their addresses.
Result<Target> target_of(const json& cmd) {
  auto ma = p2p::Multiaddr::parse(cmd.value("addr", ""));
  if (!ma) return std::unexpected(ma.error());
  auto [addr, id] = ma->split_peer();
  if (!id) return fail("no /p2p/<id> in " + ma->to_string());
  auto peer = p2p::PeerId::from_bytes(*id);
  if (!peer) return std::unexpected(peer.error());
  return Target{*peer, addr};
}

Task<void> raw_sink_session(tcp::socket s) {
  std::vector<uint8_t> buf(kBlock);
  uint64_t got = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    got += n;
    if (ec) break;
  }
  const std::string text = std::to_string(got);
  co_await asio::async_write(s, asio::buffer(text), use_tuple);
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// Reads each connection to its end and answers the count, as the sink protocol does.
Task<void> serve_raw_sink(tcp::acceptor& acc) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acc.get_executor(), raw_sink_session(std::move(s)), asio::detached);
  }
}

// {"cmd":"raw_sink","port":P,"bytes":N}: N bytes over a plain TCP connection to the raw
// sink on 127.0.0.1:P; the time runs from the connect to the count.
Task<Result<json>> raw_sink_command(json cmd) {
  const uint64_t total = cmd.value("bytes", uint64_t{0});
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), cmd.value("port", uint16_t{0}));
  tcp::socket s(co_await asio::this_coro::executor);
  const auto start = Clock::now();
  if (auto [ec] = co_await s.async_connect(to, use_tuple); ec) co_return fail("raw connect: " + ec.message());
  co_await write_blocks(s, total);
  s.shutdown(tcp::socket::shutdown_send);
  std::string answer;
  std::vector<char> buf(64);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    answer.append(buf.data(), n);
    if (ec) break;
  }
  if (answer != std::to_string(total)) co_return fail("raw sink counted " + answer);
  co_return json{{"ms", ms_since(start)}, {"bytes", total}};
}

// A host that only dials, new for each use, so that it knows no other address of the
// peer than the one a command names and has no connection to it yet.
using NewClient = std::function<std::shared_ptr<p2p::Host>()>;

// {"cmd":"sink","addr":A,"bytes":N[,"tls":true]}: N bytes to A's sink; timed from the
// dial, as the JavaScript peer times it.
Task<Result<json>> sink_command(NewClient new_client, json cmd) {
  auto to = target_of(cmd);
  if (!to) co_return std::unexpected(to.error());
  const uint64_t total = cmd.value("bytes", uint64_t{0});
  auto client = new_client();
  const auto start = Clock::now();
  std::vector<p2p::Multiaddr> addrs{to->addr};
  auto sent = co_await client->connect(to->peer, std::move(addrs));
  if (sent) sent = co_await send_to_sink(*client, to->peer, total);
  const double ms = ms_since(start);
  client->close();
  if (!sent) co_return std::unexpected(sent.error());
  co_return json{{"ms", ms}, {"bytes", total}};
}

// One set-up: dial, a stream to the echo protocol, one byte there and back.
Task<Result<void>> dial_and_echo(p2p::Host& client, const Target& to) {
  std::vector<p2p::Multiaddr> addrs{to.addr};
  if (auto c = co_await client.connect(to.peer, std::move(addrs)); !c) co_return c;
  std::vector<std::string> protos{kEcho};
  auto s = co_await client.new_stream(to.peer, std::move(protos));
  if (!s) co_return std::unexpected(s.error());
  const std::array<uint8_t, 1> probe{0x2a};
  std::array<uint8_t, 1> back{};
  if (auto w = co_await s->first->write(probe); !w) co_return w;
  co_return co_await p2p::read_exact(*s->first, back);
}

// {"cmd":"setup","addr":A,"dials":N[,"tls":true]}: N set-ups, each from a new host and
// timed from the dial to the byte's return.
Task<Result<json>> setup_command(NewClient new_client, json cmd) {
  auto to = target_of(cmd);
  if (!to) co_return std::unexpected(to.error());
  std::vector<double> ms;
  for (size_t i = cmd.value("dials", size_t{0}); i > 0; --i) {
    auto client = new_client();
    const auto start = Clock::now();
    auto r = co_await dial_and_echo(*client, *to);
    ms.push_back(ms_since(start));
    client->close();
    if (!r) co_return std::unexpected(r.error());
  }
  co_return json{{"ms", ms}};
}

json answer_of(Result<json> r) {
  if (!r) return {{"ok", false}, {"error", r.error().message()}};
  (*r)["ok"] = true;
  return *r;
}

// Runs one command to its end.
json serve_command(asio::io_context& ioc, const std::string& line) {
  auto cmd = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!cmd.is_object()) return {{"ok", false}, {"error", "bad command line"}};
  const std::string name = cmd.value("cmd", "");
  if (name == "usage") return answer_of(usage_now());
  if (name == "raw_sink") return answer_of(run(ioc, raw_sink_command(cmd)));
  if (name != "sink" && name != "setup") return {{"ok", false}, {"error", "unknown command: " + name}};
  std::vector<std::string> security;
  if (cmd.value("tls", false)) security = {kTls};
  NewClient new_client = [&ioc, security] { return make_host(ioc, {}, 4, security); };
  return answer_of(run(ioc, name == "sink" ? sink_command(new_client, cmd) : setup_command(new_client, cmd)));
}

// The child's main: prints {"peer","addrs","raw_port"}, then answers commands until its
// stdin ends.
int serve() {
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProgramIoThreads; ++i) threads.emplace_back([&] { ioc.run(); });

  auto host = make_host(ioc, {kTcpListen, kQuicListen}, 1000);
  serve_sink(*host);
  serve_echo(*host);
  tcp::acceptor raw(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(raw.get_executor(), serve_raw_sink(raw), asio::detached);

  json addrs = json::array();
  for (const auto& a : host->listen_addrs()) addrs.push_back(a.to_string() + "/p2p/" + host->id().to_base58());
  std::cout
      << json{{"peer", host->id().to_base58()}, {"addrs", addrs}, {"raw_port", raw.local_endpoint().port()}}.dump()
      << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty()) std::cout << serve_command(ioc, line).dump() << std::endl;
  }
  host->close();
  asio::post(raw.get_executor(), [&] { raw.close(); });
  guard.reset();
  for (auto& t : threads) t.join();
  return 0;
}

// ---- the driving process ----

// This program again in its serving role, on pipes.
class ServingChild {
 public:
  static Result<std::unique_ptr<ServingChild>> start() {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return fail("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], STDOUT_FILENO);
    char exe[] = "/proc/self/exe", role[] = "--serve";
    char* argv[] = {exe, role, nullptr};
    std::unique_ptr<ServingChild> c(new ServingChild());
    const int rc = posix_spawn(&c->pid_, exe, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    c->in_ = ::fdopen(to_child[1], "w");
    c->out_ = ::fdopen(from_child[0], "r");
    if (rc != 0) return fail(std::string("cannot start the serving child: ") + std::strerror(rc));
    auto hello = c->read_answer();
    if (!hello) return std::unexpected(hello.error());
    c->hello_ = *hello;
    return c;
  }
  ~ServingChild() {
    if (in_) std::fclose(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }

  const json& hello() const { return hello_; }

  Result<json> command(const json& cmd) {
    std::fprintf(in_, "%s\n", cmd.dump().c_str());
    std::fflush(in_);
    return read_answer();
  }

 private:
  ServingChild() = default;
  Result<json> read_answer() {
    char* line = nullptr;
    size_t cap = 0;
    const ssize_t n = ::getline(&line, &cap, out_);
    std::string text = n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string();
    std::free(line);
    if (n <= 0) return fail("the serving child exited");
    auto j = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return fail("the serving child wrote " + text);
    return j;
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  json hello_;
};

// One process of a run, ours or a JavaScript peer, by the commands it answers.
struct Side {
  std::function<Result<json>(const json&)> ask;  // an answer with "ok": true, else an Error

  static Result<json> checked(Result<json> r, const json& cmd) {
    if (!r) return r;
    if (!r->value("ok", false)) return fail(cmd.value("cmd", "") + ": " + r->dump());
    return r;
  }
  static Side of(ServingChild& c) {
    return {[&c](const json& cmd) { return checked(c.command(cmd), cmd); }};
  }
  static Side of(p2p::testing::JsPeer& p) {
    return {[&p](const json& cmd) { return checked(p.command(cmd, kCommandTimeout), cmd); }};
  }

  Result<double> cpu_seconds() const {
    auto u = ask({{"cmd", "usage"}});
    if (!u) return std::unexpected(u.error());
    return ((*u)["user_us"].get<double>() + (*u)["sys_us"].get<double>()) / 1e6;
  }
};

struct TwoProcessRun {
  double mb_s = 0;
  double send_cpu_s_per_gib = 0, recv_cpu_s_per_gib = 0;
  double cpu_s_per_gib() const { return send_cpu_s_per_gib + recv_cpu_s_per_gib; }
};

// `cmd` sent to `sender` moves `total` bytes to `receiver`; the CPU time of each is read
// just before and after.
Result<TwoProcessRun> two_process(const Side& sender, const Side& receiver, const json& cmd, uint64_t total) {
  auto s0 = sender.cpu_seconds();
  auto r0 = receiver.cpu_seconds();
  if (!s0 || !r0) return std::unexpected(!s0 ? s0.error() : r0.error());
  auto a = sender.ask(cmd);
  if (!a) return std::unexpected(a.error());
  auto s1 = sender.cpu_seconds();
  auto r1 = receiver.cpu_seconds();
  if (!s1 || !r1) return std::unexpected(!s1 ? s1.error() : r1.error());
  const double gib = static_cast<double>(total) / (1ull << 30);
  return TwoProcessRun{static_cast<double>(total) / 1e6 / ((*a)["ms"].get<double>() / 1000), (*s1 - *s0) / gib,
                       (*r1 - *r0) / gib};
}

void print_run(const char* name, const TwoProcessRun& r, const std::string& extra = "") {
  std::printf("two_process %s: mb_s=%.0f%s cpu_s_per_gib=send:%.2f,recv:%.2f\n", name, r.mb_s, extra.c_str(),
              r.send_cpu_s_per_gib, r.recv_cpu_s_per_gib);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// The first of a peer's addresses that holds `part` ("/tcp/", "/quic-v1").
std::string first_addr(const std::vector<std::string>& addrs, std::string_view part) {
  for (const auto& a : addrs) {
    if (a.find(part) != std::string::npos) return a;
  }
  std::fprintf(stderr, "no %.*s address among the peer's\n", static_cast<int>(part.size()), part.data());
  std::exit(1);
}

std::vector<std::string> addrs_of(const ServingChild& c) { return c.hello()["addrs"].get<std::vector<std::string>>(); }

json sink_cmd(const std::string& addr, uint64_t total) { return {{"cmd", "sink"}, {"addr", addr}, {"bytes", total}}; }

void two_process_runs(uint64_t total, bool with_js) {
  auto a = must(ServingChild::start(), "serving child");
  auto b = must(ServingChild::start(), "serving child");
  const Side sa = Side::of(*a), sb = Side::of(*b);
  const std::string a_tcp = first_addr(addrs_of(*a), "/tcp/");
  const auto ours = must(two_process(sb, sa, sink_cmd(a_tcp, total), total), "ours");
  const json raw_cmd = {{"cmd", "raw_sink"}, {"port", a->hello()["raw_port"]}, {"bytes", total}};
  const auto raw = must(two_process(sb, sa, raw_cmd, total), "raw tcp");
  char vs_raw[32];
  std::snprintf(vs_raw, sizeof vs_raw, " vs_raw=%.2f", ours.mb_s / raw.mb_s);
  print_run("ours", ours, vs_raw);
  print_run("raw_tcp", raw);
  const auto quic = must(two_process(sb, sa, sink_cmd(first_addr(addrs_of(*a), "/quic-v1"), total), total), "quic");
  char vs_tcp[32];
  std::snprintf(vs_tcp, sizeof vs_tcp, " vs_tcp_noise=%.2f", quic.mb_s / ours.mb_s);
  print_run("quic", quic, vs_tcp);
  TwoProcessRun js{};
  if (with_js) {
    auto j1 = must(p2p::testing::JsPeer::start({"--quiet"}), "js peer");
    auto j2 = must(p2p::testing::JsPeer::start({"--quiet", "--no-listen"}), "js peer");
    const Side s1 = Side::of(*j1), s2 = Side::of(*j2);
    const std::string j1_tcp = first_addr(j1->addrs(), "/tcp/");
    js = must(two_process(s2, s1, sink_cmd(j1_tcp, total), total), "js");
    print_run("js", js);
    print_run("ours_to_js", must(two_process(sb, s1, sink_cmd(j1_tcp, total), total), "ours to js"));
    print_run("js_to_ours", must(two_process(s2, sa, sink_cmd(a_tcp, total), total), "js to ours"));
  }
  std::printf(
      "throughput_two_process: ours=%.0f raw=%.0f js=%.0f vs_raw=%.2f vs_js=%.2f cpu_s_per_gib=ours:%.2f,js:%.2f "
      "cpu_vs_js=%.2f\n",
      ours.mb_s, raw.mb_s, js.mb_s, ours.mb_s / raw.mb_s, with_js ? ours.mb_s / js.mb_s : 0.0, ours.cpu_s_per_gib(),
      js.cpu_s_per_gib(), with_js ? ours.cpu_s_per_gib() / js.cpu_s_per_gib() : 0.0);
}

// ---- connection set-up ----

struct SetupCase {
  const char* name;
  const char* addr_part;  // which of the listener's addresses is dialled
  bool tls;               // TLS instead of Noise over TCP
  bool quic;              // the JavaScript side is the QUIC peer
};
constexpr SetupCase kSetupCases[] = {
    {"tcp_noise", "/tcp/", false, false},
    {"tcp_tls", "/tcp/", true, false},
    {"quic", "/quic-v1", false, true},
};
// Ours and the JavaScript stack take turns, this many dials at a time, so that a busy
// moment of the machine falls on both.
constexpr size_t kDialsPerTurn = 20;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Asks `dialer` for `dials` more set-up times.
void add_setup_times(const Side& dialer, json cmd, size_t dials, std::vector<double>& ms) {
  cmd["cmd"] = "setup";
  cmd["dials"] = dials;
  auto r = must(dialer.ask(cmd), "setup");
  for (const auto& t : r["ms"]) ms.push_back(t.get<double>());
}

void setup_runs(size_t dials, bool with_js) {
  auto listener = must(ServingChild::start(), "serving child");
  auto dialer = must(ServingChild::start(), "serving child");
  const Side ours = Side::of(*dialer);
  for (const auto& c : kSetupCases) {
    const json ours_cmd = {{"addr", first_addr(addrs_of(*listener), c.addr_part)}, {"tls", c.tls}};
    std::unique_ptr<p2p::testing::JsPeer> js_listener, js_dialer;
    json js_cmd;
    if (with_js) {
      std::vector<std::string> args{"--quiet"};
      if (c.tls) args.push_back("--tls");
      auto start = [&] { return c.quic ? p2p::testing::JsPeer::start_quic(args) : p2p::testing::JsPeer::start(args); };
      js_listener = must(start(), "js peer");
      js_dialer = must(start(), "js peer");
      js_cmd = {{"addr", first_addr(js_listener->addrs(), c.addr_part)}};
    }
    std::vector<double> ours_ms, js_ms;
    for (size_t done = 0; done < dials; done += kDialsPerTurn) {
      const size_t n = std::min(kDialsPerTurn, dials - done);
      add_setup_times(ours, ours_cmd, n, ours_ms);
      if (with_js) add_setup_times(Side::of(*js_dialer), js_cmd, n, js_ms);
    }
    const double o = median(ours_ms), j = median(js_ms);
    std::printf("setup %s: ours_ms=%.2f js_ms=%.2f vs_js=%.2f dials=%zu\n", c.name, o, j, j > 0 ? o / j : 0.0, dials);
  }
}

void one_process_runs(uint64_t total, size_t conns, bool with_js) {
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kProgramIoThreads; ++i) threads.emplace_back([&] { ioc.run(); });

  double raw = run(ioc, raw_tcp(total));
  const double o = must(one_stream(ioc, total, kTcpListen), "ours");
  const double quic = must(one_stream(ioc, total, kQuicListen), "quic");
  const double tls = must(one_stream(ioc, total, kTcpListen, {kTls}), "tls");
  const double j = with_js ? must(js(total), "js") : 0;
  if (conns > 0) idle_connections(ioc, conns);
  std::printf("quic: mb_s=%.0f vs_tcp_noise=%.2f\n", quic, quic / o);
  std::printf("tls: mb_s=%.0f vs_tcp_noise=%.2f\n", tls, tls / o);
  std::printf("throughput: ours=%.0f raw=%.0f js=%.0f vs_raw=%.2f vs_js=%.2f\n", o, raw, j, o / raw,
              j > 0 ? o / j : 0.0);
  guard.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kb::bench

int main(int argc, char** argv) {
  using namespace kb;
  if (argc == 2 && std::string(argv[1]) == "--serve") return bench::serve();
  bench::print_load();
  // A serving child that died is reported by its closed output, not by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  uint64_t total = 1ull << 30;
  size_t conns = 1000;
  size_t dials = 200;
  bool with_js = true;
  std::string mode = "all";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bytes" && i + 1 < argc)
      total = std::stoull(argv[++i]);
    else if (a == "--conns" && i + 1 < argc)
      conns = std::stoul(argv[++i]);
    else if (a == "--dials" && i + 1 < argc)
      dials = std::stoul(argv[++i]);
    else if (a == "--no-js")
      with_js = false;
    else if (a == "--mode" && i + 1 < argc)
      mode = argv[++i];
    else
      mode.clear();
    if (mode != "all" && mode != "one" && mode != "two" && mode != "setup") {
      std::fprintf(stderr, "usage: %s [--bytes N] [--conns N] [--dials N] [--no-js] [--mode all|one|two|setup]\n",
                   argv[0]);
      return 2;
    }
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  if (mode == "all" || mode == "one") bench::one_process_runs(total, conns, with_js);
  if (mode == "all" || mode == "two") bench::two_process_runs(total, with_js);
  if (mode == "all" || mode == "setup") bench::setup_runs(dials, with_js);
  return 0;
}
