// Home devices through a home, in one run on loopback:
//   tunnel: bytes from the visitor to a sink device through a device tunnel of the home
//           (the home's device dialer points at the sink), against as many bytes on one
//           raw stream of the same stack between the same two hosts;
//   proxy:  a small page's requests per second through a local HTTP proxy, loaded by
//           wrk, against wrk on the same fast fake web server directly; rounds of the
//           two alternate, and the medians count. The connections the fake server
//           accepted from the proxy show how often the proxy dialled.
// Last line: devices: tunnel=<MB/s> raw=<MB/s> vs_raw=<ratio> proxy_rps=<n> direct_rps=<n> vs_direct=<ratio>
// Run it inside a network namespace.
//
//   kb_bench_devices [--bytes N] [--seconds N] [--conns N] [--rounds N]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/share_pair.hpp"
#include "bench/support.hpp"
#include "internal/devproxy/devproxy.hpp"
#include "internal/node/node.hpp"
#include "internal/node/tunnel/tunnel.hpp"

namespace kb::bench {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;

constexpr std::size_t kBlock = 256 * 1024;
constexpr std::string_view kRawSink = "/bench/device-sink/1.0.0";
constexpr const char* kSinkAddr = "192.168.1.30";
constexpr int kSinkPort = 8554;
constexpr std::string_view kPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 22\r\n\r\n<h1>Camera status</h1>";

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A loopback listener whose every connection goes to `serve`, each on a strand.
class Listener {
 public:
  using Serve = Task<void> (*)(tcp::socket);
  Listener(asio::io_context& io, Serve serve)
      : acceptor_(std::make_shared<tcp::acceptor>(asio::make_strand(io),
                                                  tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    asio::co_spawn(acceptor_->get_executor(), loop(acceptor_, serve), asio::detached);
  }
  ~Listener() {
    asio::post(acceptor_->get_executor(), [a = acceptor_] {
      boost::system::error_code ignored;
      a->close(ignored);
    });
  }
  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }

 private:
  static Task<void> loop(std::shared_ptr<tcp::acceptor> a, Serve serve) {
    for (;;) {
      auto [ec, s] = co_await a->async_accept(asio::make_strand(a->get_executor()), use_tuple);
      if (ec) co_return;
      auto ex = s.get_executor();
      asio::co_spawn(ex, serve(std::move(s)), asio::detached);
    }
  }
  std::shared_ptr<tcp::acceptor> acceptor_;
};

// The sink device: counts what comes up to the half-close, answers the count, closes.
Task<void> sink_device(tcp::socket s) {
  std::vector<char> buf(kBlock);
  std::int64_t got = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    got += static_cast<std::int64_t>(n);
    if (ec) break;
  }
  const std::string text = std::to_string(got);
  (void)co_await asio::async_write(s, asio::buffer(text), use_tuple);
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// Connections the fake web server accepted.
std::atomic<long> page_conns{0};

// The fast fake web server: one small page for every request head, keeping the connection.
Task<void> page_server(tcp::socket s) {
  ++page_conns;
  std::string in;
  std::vector<char> buf(16 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return;
    in.append(buf.data(), n);
    std::string out;
    for (auto end = in.find("\r\n\r\n"); end != std::string::npos; end = in.find("\r\n\r\n")) {
      in.erase(0, end + 4);
      out += kPage;
    }
    if (out.empty()) continue;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(out), use_tuple);
    if (wec) co_return;
  }
}

// The peer's half: what the other end answers after the half-close, as text.
template <class Stream>
Task<std::string> answer_of(Stream& s) {
  std::string text;
  std::vector<std::uint8_t> buf(64);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) break;
    text.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return text;
}

// Writes `bytes` bytes of one repeated block, half-closes, and checks the sink's count.
template <class Stream>
Task<Result<void>> pour_and_count(Stream& s, std::int64_t bytes) {
  const p2p::Bytes block(kBlock, 0x5a);
  for (std::int64_t left = bytes; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, kBlock));
    if (auto w = co_await s.write(p2p::BytesView(block).first(n)); !w) co_return std::unexpected(w.error());
    left -= static_cast<std::int64_t>(n);
  }
  if (auto c = co_await s.close_write(); !c) co_return std::unexpected(c.error());
  const std::string count = co_await answer_of(s);
  if (count != std::to_string(bytes)) co_return fail("the sink counted " + count);
  co_return Result<void>{};
}

class DevicePair : public SharePair {
 public:
  using SharePair::SharePair;

  bool start(const fs::path& folder, std::uint16_t sink_port) {
    home_options = [sink_port](node::Options& o) {
      o.device_dialer = [sink_port](std::string) -> Task<Result<tcp::socket>> {
        tcp::socket s(co_await asio::this_coro::executor);
        auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), sink_port), use_tuple);
        if (ec) co_return fail(Error::from_code("dial the sink", ec));
        co_return std::move(s);
      };
    };
    if (!SharePair::start(folder, "r")) return false;
    node::DeviceSpec spec;
    spec.name = "Camera";
    spec.subtype = "camera";
    spec.addr = kSinkAddr;
    spec.ports = {kSinkPort};
    auto d = home->add_device(spec);
    if (!d) return report("device share", d.error());
    device = d->id;
    if (auto g = home->set_grant(visitor->peer_id().to_base58(), device, "r"); !g) return report("grant", g.error());
    auto srv = home->dial_host();
    if (!srv) return report("home host", srv.error());
    (*srv)->set_stream_handler(
        std::string(kRawSink), [](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo) -> Task<void> {
          std::vector<std::uint8_t> buf(kBlock);
          std::int64_t got = 0;
          for (;;) {
            auto n = co_await s->read_some(buf);
            if (!n || *n == 0) break;
            got += static_cast<std::int64_t>(*n);
          }
          const std::string text = std::to_string(got);
          (void)co_await s->write(p2p::BytesView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
          co_await s->close();
        });
    // One tunnel first, so both measurements find the connection made.
    auto warm = tunnel(1 << 20);
    return warm ? true : report("first tunnel", warm.error());
  }

  // Seconds for `bytes` through one tunnel to the sink.
  Result<double> tunnel(std::int64_t bytes) { return run(tunnel_task(bytes)); }
  // Seconds for `bytes` on one raw stream to the home.
  Result<double> raw(std::int64_t bytes) { return run(raw_task(bytes)); }

  std::string device;

 private:
  Task<Result<double>> tunnel_task(std::int64_t bytes) {
    const auto start = Clock::now();
    auto t = co_await visitor->open_tunnel(home->peer_id(), addrs, device, kSinkPort);
    if (!t) co_return std::unexpected(t.error());
    auto poured = co_await pour_and_count(**t, bytes);
    co_await (*t)->close();
    if (!poured) co_return std::unexpected(poured.error());
    co_return seconds_of(Clock::now() - start);
  }

  Task<Result<double>> raw_task(std::int64_t bytes) {
    const auto start = Clock::now();
    auto host = visitor->dial_host();
    if (!host) co_return std::unexpected(host.error());
    std::vector<std::string> protos{std::string(kRawSink)};
    auto s = co_await (*host)->new_stream(home->peer_id(), std::move(protos));
    if (!s) co_return std::unexpected(s.error());
    auto poured = co_await pour_and_count(*s->first, bytes);
    co_await s->first->close();
    if (!poured) co_return std::unexpected(poured.error());
    co_return seconds_of(Clock::now() - start);
  }
};

// Requests per second of wrk on `url`, with `header` when given; -1 when wrk failed.
double wrk_rps(const std::string& url, int seconds, int conns, const std::string& header) {
  std::vector<std::string> argv{"wrk", "-t2", "-c" + std::to_string(conns), "-d" + std::to_string(seconds) + "s"};
  if (!header.empty()) {
    argv.push_back("-H");
    argv.push_back(header);
  }
  argv.push_back(url);
  const std::string report = run_capture(argv);
  if (report.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "wrk on %s: answers other than 200\n%s", url.c_str(), report.c_str());
    return -1;
  }
  return wrk_value(report, "Requests/sec:", false);
}

int main_bench(int argc, char** argv) {
  print_load();
  std::int64_t bytes = std::int64_t{1} << 30;
  int seconds = 5, conns = 32, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--bytes")) bytes = std::atoll(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--conns")) conns = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
  }

  const fs::path dir = fs::temp_directory_path() / ("kb-bench-devices-" + std::to_string(::getpid()));
  fs::create_directories(dir / "files");
  asio::io_context fakes_io;
  auto fakes_work = asio::make_work_guard(fakes_io);
  std::vector<std::thread> fakes_threads;
  for (int i = 0; i < 2; ++i) fakes_threads.emplace_back([&] { fakes_io.run(); });

  double tunnel_mbs = 0, raw_mbs = 0;
  const bool carried = [&] {
    Listener sink(fakes_io, sink_device);
    DevicePair net(dir);
    if (!net.start(dir / "files", sink.port())) return false;
    auto raw = net.raw(bytes);
    if (!raw) return report("raw stream", raw.error());
    auto tunnel = net.tunnel(bytes);
    if (!tunnel) return report("tunnel", tunnel.error());
    const double mb = static_cast<double>(bytes) / 1e6;
    tunnel_mbs = mb / *tunnel;
    raw_mbs = mb / *raw;
    std::printf("tunnel: bytes=%lld tunnel_mbs=%.0f raw_mbs=%.0f\n", static_cast<long long>(bytes), tunnel_mbs,
                raw_mbs);
    return true;
  }();

  double proxy_rps = -1, direct_rps = -1;
  if (carried) {
    Listener page(fakes_io, page_server);
    asio::io_context proxy_io;
    auto proxy_work = asio::make_work_guard(proxy_io);
    std::vector<std::thread> proxy_threads;
    for (int i = 0; i < 2; ++i) proxy_threads.emplace_back([&] { proxy_io.run(); });
    devproxy::HTTPOptions o;
    o.key = "bench|camera";
    o.device = "127.0.0.1:" + std::to_string(page.port());
    o.dial = devproxy::tcp_dial("127.0.0.1", page.port());
    auto proxy = devproxy::HTTPProxy::start(proxy_io.get_executor(), std::move(o));
    if (proxy) {
      // The key of the login address, sent as the browser's cookie.
      const std::string login = (*proxy)->open_url("/");
      const auto k = login.find("?k=") + 3;
      const std::string key = login.substr(k, login.find('&', k) - k);
      const std::string cookie = "Cookie: kbw_k" + std::to_string((*proxy)->port()) + "=" + key;
      std::vector<double> proxied, direct;
      long proxy_conns = 0;
      for (int r = 0; r < rounds; ++r) {
        const long before = page_conns.load();
        proxied.push_back(wrk_rps((*proxy)->origin() + "/", seconds, conns, cookie));
        proxy_conns += page_conns.load() - before;
        direct.push_back(wrk_rps("http://127.0.0.1:" + std::to_string(page.port()) + "/", seconds, conns, ""));
        std::printf("proxy round %d: proxy_rps=%.0f direct_rps=%.0f\n", r + 1, proxied.back(), direct.back());
      }
      const bool failed = std::ranges::any_of(proxied, [](double v) { return v < 0; }) ||
                          std::ranges::any_of(direct, [](double v) { return v < 0; });
      proxy_rps = failed ? -1 : median_of(proxied);
      direct_rps = failed ? -1 : median_of(direct);
      std::printf("proxy: device connections dialled=%ld over %d rounds of %d browser connections\n", proxy_conns,
                  rounds, conns);
      (*proxy)->close();
    } else {
      report("proxy", proxy.error());
    }
    proxy_work.reset();
    proxy_io.stop();
    for (auto& t : proxy_threads) t.join();
  }
  fakes_work.reset();
  fakes_io.stop();
  for (auto& t : fakes_threads) t.join();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (!carried || proxy_rps < 0 || direct_rps <= 0) return 1;
  std::printf("proxy: proxy_rps=%.0f direct_rps=%.0f (targets: vs_raw >= 0.6, vs_direct >= 0.5)\n", proxy_rps,
              direct_rps);
  std::printf("devices: tunnel=%.0f raw=%.0f vs_raw=%.2f proxy_rps=%.0f direct_rps=%.0f vs_direct=%.2f\n", tunnel_mbs,
              raw_mbs, tunnel_mbs / raw_mbs, proxy_rps, direct_rps, proxy_rps / direct_rps);
  return 0;
}

}  // namespace
}  // namespace kb::bench

int main(int argc, char** argv) { return kb::bench::main_bench(argc, argv); }
