// One file sent home over loopback through the file protocol, against the raw throughput
// of one stream of the same stack between the same two hosts, in one run. The home
// receives into a folder on tmpfs, so the disk does not set the pace. The two take turns
// for a few rounds (which goes first alternates) and the medians are compared, so a
// change in the machine's load touches both alike. peak_mib is the most the process's
// peak resident memory grew during one file (both nodes live in this process).
//
//   kb_bench_file_transfer [--bytes N] [--dir PATH] [--rounds N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "bench/support.hpp"
#include "internal/node/node.hpp"

namespace kb::bench {
namespace {

using p2p::Bytes;
using p2p::BytesView;

constexpr std::size_t kBlock = 256 * 1024;
constexpr std::string_view kSink = "/bench/sink/1.0.0";

double mb_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// `size` bytes of one repeated block, made as they are read.
class BlockSource final : public node::FileSource {
 public:
  explicit BlockSource(std::int64_t size) : size_(size), block_(kBlock, 0x5a) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (at_ >= size_) co_return fail(p2p::ErrEof);
    const auto n =
        static_cast<std::size_t>(std::min<std::int64_t>({size_ - at_, std::int64_t(buf.size()), std::int64_t(kBlock)}));
    std::copy_n(block_.begin(), n, buf.begin());
    at_ += static_cast<std::int64_t>(n);
    co_return n;
  }
  Result<std::int64_t> seek(std::int64_t offset, int whence) override {
    at_ = whence == SEEK_SET ? offset : at_ + offset;
    return at_;
  }

 private:
  std::int64_t size_, at_ = 0;
  Bytes block_;
};

void serve_sink(p2p::Host& host) {
  host.set_stream_handler(std::string(kSink), [](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo) -> Task<void> {
    std::vector<std::uint8_t> buf(kBlock);
    std::uint64_t got = 0;
    for (;;) {
      auto n = co_await s->read_some(buf);
      if (!n) break;
      got += *n;
    }
    const std::string text = std::to_string(got);
    const BytesView wire(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    co_await s->write(wire);
    co_await s->close();
  });
}

// One stream of the stack between the visitor's host and the home's, as the stack
// benchmark measures it.
Task<Result<double>> raw_stream(std::shared_ptr<p2p::Host> from, p2p::PeerId to, std::uint64_t total) {
  std::vector<std::string> protos{std::string(kSink)};
  const auto start = Clock::now();
  auto s = co_await from->new_stream(to, std::move(protos));
  if (!s) co_return std::unexpected(s.error());
  auto& st = *s->first;
  Bytes block(kBlock, 0x5a);
  for (std::uint64_t sent = 0; sent < total;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(total - sent, block.size()));
    auto w = co_await st.write(BytesView(block).first(n));
    if (!w) co_return std::unexpected(w.error());
    sent += n;
  }
  co_await st.close_write();
  std::vector<std::uint8_t> buf(64);
  std::string answer;
  for (;;) {
    auto n = co_await st.read_some(buf);
    if (!n) break;
    answer.append(buf.begin(), buf.begin() + *n);
  }
  if (answer != std::to_string(total)) co_return fail("sink counted " + answer);
  co_return mb_per_s(total, Clock::now() - start);
}

}  // namespace
}  // namespace kb::bench

int main(int argc, char** argv) {
  using namespace kb;
  bench::print_load();
  namespace fs = std::filesystem;
  std::uint64_t total = 1ull << 30;
  int rounds = 3;
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bytes" && i + 1 < argc)
      total = std::stoull(argv[++i]);
    else if (a == "--dir" && i + 1 < argc)
      base = argv[++i];
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--bytes N] [--dir PATH] [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  const fs::path work = base / ("kb_bench_file_" + std::to_string(::getpid()));
  fs::create_directories(work / "visitor");
  fs::create_directories(work / "home");

  asio::io_context ioc;
  util::WorkerPool workers(2);
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * bench::kProgramIoThreads; ++i) threads.emplace_back([&] { ioc.run(); });

  auto quiet = [](const node::Event&) {};
  node::Options vo;
  vo.key_file = work / "visitor" / "kitebarrow.key";
  vo.port = bench::free_port();
  vo.on_event = quiet;
  vo.workers = &workers;
  vo.bootstrap.emplace();
  auto visitor = node::new_node(ioc.get_executor(), vo);
  if (!visitor) {
    std::fprintf(stderr, "visitor: %s\n", visitor.error().message().c_str());
    return 1;
  }
  const std::string paired = "[{\"id\":\"" + (*visitor)->peer_id().to_base58() + "\",\"name\":\"bench\"}]";
  std::FILE* f = std::fopen((work / "home" / "paired_peers.json").c_str(), "w");
  std::fputs(paired.c_str(), f);
  std::fclose(f);
  node::Options ho;
  ho.key_file = work / "home" / "kitebarrow.key";
  ho.port = bench::free_port();
  ho.on_event = quiet;
  ho.workers = &workers;
  ho.bootstrap.emplace();
  ho.recv_dir = [&] { return work / "inbox"; };
  ho.max_file_size = [] { return std::int64_t{1} << 40; };
  auto home = node::new_node(ioc.get_executor(), ho);
  if (!home || !(*home)->start_host()) {
    std::fprintf(stderr, "home did not start\n");
    return 1;
  }
  const std::vector<p2p::Multiaddr> addrs{*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(ho.port))};

  // Warm up: the connection, identify and the saved row.
  bench::BlockSource small(1024);
  auto warm = bench::run(ioc, (*visitor)->send_file((*home)->peer_id(), addrs, 1024, "warm.bin", small));
  if (!warm) {
    std::fprintf(stderr, "warm-up: %s\n", warm.error().message().c_str());
    return 1;
  }
  auto srv = (*home)->dial_host();
  auto cli = (*visitor)->dial_host();
  bench::serve_sink(**srv);

  // One file through the protocol, in MB/s; the saved file goes again once checked.
  long peak_kib = 0;  // the largest growth of peak memory during a file
  auto send_one = [&]() -> Result<double> {
    bench::BlockSource src(static_cast<std::int64_t>(total));
    if (!bench::reset_peak_rss()) return fail("cannot write /proc/self/clear_refs");
    const long rss_before = bench::status_kib("VmRSS");
    const auto start = Clock::now();
    auto sent = bench::run(
        ioc, (*visitor)->send_file((*home)->peer_id(), addrs, static_cast<std::int64_t>(total), "big.bin", src));
    const double mbs = bench::mb_per_s(total, Clock::now() - start);
    peak_kib = std::max(peak_kib, bench::status_kib("VmHWM") - rss_before);
    if (!sent) return std::unexpected(sent.error());
    const fs::path saved = work / "inbox" / *sent;
    std::error_code ec;
    const auto size = fs::file_size(saved, ec);
    fs::remove(saved, ec);
    if (size != total) return fail(*sent + ": " + std::to_string(size) + " bytes");
    return mbs;
  };
  std::vector<double> files, streams;
  for (int r = 0; r < rounds; ++r) {
    Result<double> raw, file;
    if (r % 2 == 0) {
      raw = bench::run(ioc, bench::raw_stream(*cli, (*home)->peer_id(), total));
      file = raw ? send_one() : raw;
    } else {
      file = send_one();
      raw = file ? bench::run(ioc, bench::raw_stream(*cli, (*home)->peer_id(), total)) : file;
    }
    if (!raw || !file) {
      std::fprintf(stderr, "%s: %s\n", !raw ? "stream" : "file", (!raw ? raw : file).error().message().c_str());
      return 1;
    }
    std::printf("round %d: file=%.0f MB/s stream=%.0f MB/s\n", r + 1, *file, *raw);
    std::fflush(stdout);
    files.push_back(*file);
    streams.push_back(*raw);
  }
  const double file = bench::median_of(files), raw = bench::median_of(streams);
  std::printf("file transfer: bytes=%llu file=%.0f MB/s stream=%.0f MB/s vs_stream=%.2f peak_mib=%ld\n",
              static_cast<unsigned long long>(total), file, raw, file / raw, (peak_kib + 1023) / 1024);
  (*visitor)->close();
  (*home)->close();
  guard.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
