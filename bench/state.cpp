// "/api/state" under load from a second process: the program's API server with 50
// paired devices and 300 event-log lines, loaded by wrk over loopback; prints requests
// per second and the 99th-percentile latency. Run it inside a network namespace.
//
//   kb_bench_state [--seconds N] [--conns N] [--threads N]
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/routes/routes.hpp"
#include "app/server/ui_server.hpp"
#include "bench/support.hpp"
#include "internal/node/pairing/pairing_store.hpp"
#include "internal/p2p/keys/keys.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/winutil/testing/fake_platform.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::bench {
namespace {

constexpr int kDevices = 50;
constexpr int kLogLines = 300;

int main_bench(int argc, char** argv) {
  print_load();
  int seconds = 10, conns = 32, threads = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--conns")) conns = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
  }

  winutil::test_support::TempDir dir;
  std::vector<node::PairedDevice> devices;
  for (int i = 0; i < kDevices; ++i) {
    node::PairedDevice d;
    d.id = p2p::PeerId::from_public_key(p2p::PrivateKey::generate().public_key()).to_base58();
    d.name = "Device " + std::to_string(i + 1);
    d.added = 1700000000000 + i;
    d.last_seen = 1700000500000 + i;
    if (i % 2) d.grants = {{"s1", "r"}, {"s2", "rw"}};
    devices.push_back(d);
  }
  if (auto w = util::write_file(dir.path() / node::PairedStore::kFileName, node::encode_paired_file(devices)); !w) {
    std::fprintf(stderr, "%s\n", w.error().message().c_str());
    return 1;
  }

  asio::io_context io;
  util::WorkerPool workers(2);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { io.run(); });

  winutil::FakePlatform platform;
  app::AppOptions opt{dir.path(), 4001, io.get_executor(), &platform, {}, &workers};
  opt.bootstrap.emplace();
  auto made = app::new_app(std::move(opt));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 1;
  }
  auto& a = **made;
  for (int i = 0; i < kLogLines; ++i) {
    a.logev("info", "ev.file", {{"name", "Device"}, {"file", "photo.jpg"}}, "[FILE] received %s from %s (%d bytes)",
            "photo.jpg", "Device", i * 1000);
  }
  auto server = app::UiServer::open(io.get_executor(), 0);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  a.set_ui_port((*server)->port());
  auto router = app::routes(a);
  (*server)->start([router](app::Request& q, app::Response& s) { return router->serve(q, s); });

  const std::string url = "http://127.0.0.1:" + std::to_string(a.ui_port()) + "/api/state";
  const std::string report =
      run_capture({"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(conns),
                   "-d" + std::to_string(seconds) + "s", "--latency", "-H", "X-Kitebarrow-Token: " + a.token(), url});
  std::fputs(report.c_str(), stdout);

  const double rps = wrk_value(report, "Requests/sec:", false);
  const double p99 = wrk_value(report, "99%", true);
  std::printf("\n/api/state with %d paired devices and %d log lines, %d connections:\n", kDevices, kLogLines, conns);
  std::printf("  requests per second: %.0f (target >= 10000)\n", rps);
  std::printf("  p99 latency: %.2f ms (target < 10 ms)\n", p99);

  (*server)->shutdown();
  a.node().close();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return rps >= 0 ? 0 : 1;
}

}  // namespace
}  // namespace kb::bench

int main(int argc, char** argv) { return kb::bench::main_bench(argc, argv); }
