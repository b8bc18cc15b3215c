// Single-stream throughput over loopback: our TCP+Noise+yamux against raw TCP and against
// the JavaScript libp2p (TCP+Noise+yamux), and our QUIC and TCP+TLS+yamux against our
// TCP+Noise, measured side by side in one run; then the memory that 1,000 idle connections
// take.
//
//   kb_bench_throughput [--bytes N] [--conns N] [--no-js]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "bench/support.hpp"
#include "internal/p2p/host/connmgr.hpp"
#include "internal/p2p/host/host.hpp"
#include "internal/p2p/host/resource.hpp"
#include "internal/p2p/testing/js_peer.hpp"

namespace kb::bench {
namespace {

using namespace std::chrono_literals;
using p2p::Bytes;
using p2p::BytesView;
using tcp = asio::ip::tcp;

constexpr size_t kBlock = 256 * 1024;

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
  auto writer = [](tcp::socket& s, uint64_t want) -> Task<void> {
    std::vector<uint8_t> buf(kBlock, 0x5a);
    for (uint64_t sent = 0; sent < want; sent += buf.size()) co_await asio::async_write(s, asio::buffer(buf), asio::use_awaitable);
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (reader(server, total) && writer(client, total));
  co_return mb_per_s(total, Clock::now() - start);
}

constexpr const char* kTcpListen = "/ip4/127.0.0.1/tcp/0";

// `listen` empty: a host that only dials. `security` empty: the default offers.
std::shared_ptr<p2p::Host> make_host(asio::io_context& ioc, std::string listen, size_t max_conns,
                                     std::vector<std::string> security = {}) {
  p2p::HostOptions opts;
  opts.identity = p2p::PrivateKey::generate();
  if (!listen.empty()) opts.listen_addrs = {*p2p::Multiaddr::parse(listen)};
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
  host.set_stream_handler("/test/sink/1.0.0", [](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo) -> Task<void> {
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

Task<Result<double>> ours(std::shared_ptr<p2p::Host> client, std::shared_ptr<p2p::Host> server, uint64_t total) {
  auto c = co_await client->connect(server->id(), server->listen_addrs());
    if (!c) co_return std::unexpected(c.error());
  std::vector<std::string> protos{"/test/sink/1.0.0"};
  auto start = Clock::now();
  auto s = co_await client->new_stream(server->id(), std::move(protos));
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
  auto server = make_host(ioc, std::move(listen), 100, security);
  auto client = make_host(ioc, "", 100, security);
  serve_sink(*server);
  auto r = run(ioc, ours(client, server, total));
  client->close();
  server->close();
  return r;
}

void idle_connections(asio::io_context& ioc, size_t count) {
  auto server = make_host(ioc, kTcpListen, count * 2);
  std::vector<std::shared_ptr<p2p::Host>> clients;
  for (size_t i = 0; i < count; ++i) clients.push_back(make_host(ioc, "", 4));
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

}  // namespace
}  // namespace kb::bench

int main(int argc, char** argv) {
  using namespace kb;
  uint64_t total = 1ull << 30;
  size_t conns = 1000;
  bool with_js = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bytes" && i + 1 < argc) total = std::stoull(argv[++i]);
    else if (a == "--conns" && i + 1 < argc) conns = std::stoul(argv[++i]);
    else if (a == "--no-js") with_js = false;
    else {
      std::fprintf(stderr, "usage: %s [--bytes N] [--conns N] [--no-js]\n", argv[0]);
      return 2;
    }
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });

  double raw = bench::run(ioc, bench::raw_tcp(total));
  auto o = bench::one_stream(ioc, total, bench::kTcpListen);
  if (!o) {
    std::fprintf(stderr, "ours: %s\n", o.error().message().c_str());
    return 1;
  }
  auto quic = bench::one_stream(ioc, total, "/ip4/127.0.0.1/udp/0/quic-v1");
  if (!quic) {
    std::fprintf(stderr, "quic: %s\n", quic.error().message().c_str());
    return 1;
  }
  auto tls = bench::one_stream(ioc, total, bench::kTcpListen, {"/tls/1.0.0"});
  if (!tls) {
    std::fprintf(stderr, "tls: %s\n", tls.error().message().c_str());
    return 1;
  }
  double j = 0;
  if (with_js) {
    auto r = bench::js(total);
    if (!r) {
      std::fprintf(stderr, "js: %s\n", r.error().message().c_str());
      return 1;
    }
    j = *r;
  }
  if (conns > 0) bench::idle_connections(ioc, conns);
  std::printf("quic: mb_s=%.0f vs_tcp_noise=%.2f\n", *quic, *quic / *o);
  std::printf("tls: mb_s=%.0f vs_tcp_noise=%.2f\n", *tls, *tls / *o);
  std::printf("throughput: ours=%.0f raw=%.0f js=%.0f vs_raw=%.2f vs_js=%.2f\n", *o, raw, j, *o / raw,
              j > 0 ? *o / j : 0.0);
  guard.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  return 0;
}
