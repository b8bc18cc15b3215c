// A home on loopback sharing one folder with a visitor it paired, both nodes served by
// four threads of one io_context; the benchmarks of shared folders drive it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support.hpp"
#include "internal/node/node.hpp"
#include "internal/util/async/worker_pool.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::bench {

// Prints what failed on stderr; false.
inline bool report(std::string_view what, const Error& e) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), e.message().c_str());
  return false;
}

// What a peer sends up to its half-close (or a failure), as text: the short counts the
// raw-stream benchmarks exchange.
inline Task<std::string> read_text_to_end(p2p::MuxedStream& s) {
  std::string text;
  std::vector<std::uint8_t> buf(64);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) break;
    text.append(buf.begin(), buf.begin() + *n);
  }
  co_return text;
}

class SharePair {
 public:
  explicit SharePair(const std::filesystem::path& work) : work_(work), guard_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2 * kProgramIoThreads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~SharePair() {
    if (visitor) visitor->close();
    if (home) home->close();
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    workers_.shutdown();
    visitor.reset();  // while the io_context they ran on still exists
    home.reset();
  }
  SharePair(const SharePair&) = delete;
  SharePair& operator=(const SharePair&) = delete;

  // Both nodes up, the home's host started and sharing `folder` with the visitor as
  // `perm`; the home takes files of any size and sees its disk as nearly empty.
  bool start(const std::filesystem::path& folder, std::string perm) {
    auto v = node::new_node(ioc_.get_executor(), options("visitor"));
    if (!v) return report("visitor", v.error());
    visitor = *v;
    const std::string id = visitor->peer_id().to_base58();
    std::filesystem::create_directories(work_ / "home");
    if (!util::write_file(work_ / "home" / "paired_peers.json", "[{\"id\":\"" + id + "\",\"name\":\"bench\"}]", 0600)) {
      return report("paired list", Error("write failed"));
    }
    node::Options ho = options("home");
    ho.max_file_size = [] { return std::int64_t{1} << 40; };
    ho.free_bytes = [](const std::filesystem::path&) { return std::int64_t{1} << 40; };
    if (home_options) home_options(ho);
    auto h = node::new_node(ioc_.get_executor(), ho);
    if (!h) return report("home", h.error());
    home = *h;
    auto s = home->add_share("bench", folder.native());
    if (!s) return report("share", s.error());
    share = s->id;
    if (auto g = home->set_grant(id, share, std::move(perm)); !g) return report("grant", g.error());
    if (auto st = home->start_host(); !st) return report("host", st.error());
    addrs = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(ho.port))};
    return true;
  }

  // Runs `task` on the pair's threads and waits for it.
  template <class T>
  T run(Task<T> task) {
    return bench::run(ioc_, std::move(task));
  }

  // Set before `start`: changes the home's options (a device dialer, say).
  std::function<void(node::Options&)> home_options;
  std::shared_ptr<node::Node> visitor, home;
  std::string share;
  std::vector<p2p::Multiaddr> addrs;

 private:
  // A quiet node with its data folder `name` and a port of its own.
  node::Options options(const std::string& name) {
    std::filesystem::create_directories(work_ / name);
    node::Options o;
    o.key_file = work_ / name / "kitebarrow.key";
    o.port = bench::free_port();
    o.on_event = [](const node::Event&) {};
    o.workers = &workers_;
    o.bootstrap = std::vector<p2p::PeerAddrs>{};
    return o;
  }

  std::filesystem::path work_;
  asio::io_context ioc_;
  util::WorkerPool workers_{2};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace kb::bench
