// How long a paired device needs to connect to its home while a stranger holds 200
// half-open sockets and 150 idle connections from throwaway identities against it,
// beside the same without them, in one run. Run it inside a network namespace.
//
//   kb_bench_admission [--rounds N]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.hpp"
#include "internal/node/node.hpp"
#include "internal/p2p/host/host.hpp"
#include "internal/p2p/testing/admission_attack.hpp"

namespace kb::bench {
namespace {

size_t inbound(const p2p::Host& h) {
  size_t n = 0;
  for (const auto& c : h.connections()) n += c.direction == p2p::Direction::Inbound;
  return n;
}

// The median of `rounds` fresh connections from the device's host to the home, in ms;
// negative when one fails.
double connect_ms(asio::io_context& ioc, p2p::Host& device, const p2p::PeerId& home,
                  const std::vector<p2p::Multiaddr>& addrs, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    device.close_peer(home);
    const auto start = Clock::now();
    auto r = run(ioc, device.connect(home, addrs));
    if (!r) {
      std::fprintf(stderr, "connect: %s\n", r.error().message().c_str());
      return -1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace
}  // namespace kb::bench

int main(int argc, char** argv) {
  using namespace kb;
  bench::print_load();
  namespace fs = std::filesystem;
  int rounds = 9;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::stoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  const fs::path work = fs::temp_directory_path() / ("kb_bench_admission_" + std::to_string(::getpid()));
  fs::create_directories(work / "device");
  fs::create_directories(work / "home");

  asio::io_context ioc;
  util::WorkerPool workers(2);
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * bench::kProgramIoThreads; ++i) threads.emplace_back([&] { ioc.run(); });
  auto finish = [&](int rc) {
    guard.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
    std::error_code ec;
    fs::remove_all(work, ec);
    return rc;
  };

  auto options = [&](const std::string& name) {
    node::Options o;
    o.key_file = work / name / "kitebarrow.key";
    o.port = bench::free_port();
    o.on_event = [](const node::Event&) {};
    o.workers = &workers;
    o.bootstrap = std::vector<p2p::PeerAddrs>{};
    return o;
  };
  const node::Options dopt = options("device");
  auto device = node::new_node(ioc.get_executor(), dopt);
  if (!device) {
    std::fprintf(stderr, "device: %s\n", device.error().message().c_str());
    return finish(1);
  }
  const std::string paired = "[{\"id\":\"" + (*device)->peer_id().to_base58() + "\",\"name\":\"bench\"}]";
  std::FILE* f = std::fopen((work / "home" / "paired_peers.json").c_str(), "w");
  std::fputs(paired.c_str(), f);
  std::fclose(f);
  const node::Options hopt = options("home");
  auto home = node::new_node(ioc.get_executor(), hopt);
  if (!home || !(*home)->start_host()) {
    std::fprintf(stderr, "home did not start\n");
    return finish(1);
  }
  auto srv = (*home)->dial_host();
  auto cli = (*device)->dial_host();
  if (!srv || !cli) return finish(1);
  const p2p::PeerId home_id = (*home)->peer_id();
  const std::vector<p2p::Multiaddr> addrs{*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(hopt.port))};

  const double quiet_ms = bench::connect_ms(ioc, **cli, home_id, addrs, rounds);

  p2p::testing::AttackPlan plan;
  plan.target = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(hopt.port));
  plan.target_peer = home_id;
  plan.half_open = 200;
  plan.half_open_sources = p2p::testing::loopback_sources(10, 1);
  plan.idle = 150;
  plan.idle_sources = p2p::testing::loopback_sources(10, 2);
  auto attack = p2p::testing::AdmissionAttack::start(ioc.get_executor(), plan);
  const auto held_by = Clock::now() + std::chrono::seconds(60);
  while (bench::inbound(**srv) < 96 && Clock::now() < held_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const size_t held = bench::inbound(**srv);
  const double attack_ms = bench::connect_ms(ioc, **cli, home_id, addrs, rounds);
  attack->stop();

  std::printf("admission: attack_ms=%.1f quiet_ms=%.1f rounds=%d strangers_held=%zu half_open=%zu\n", attack_ms,
              quiet_ms, rounds, held, plan.half_open);
  (*device)->close();
  (*home)->close();
  return finish(attack_ms < 0 || quiet_ms < 0 ? 1 : 0);
}
