// Whole files through the share client between two nodes on loopback, on tmpfs, against
// one raw stream of the same stack between the same two hosts, in one run:
//   down: ShareClient::download of a file of the home's share into a local folder,
//         against the home sending as many bytes on a raw stream;
//   up:   ShareClient::upload of a local file into the share, against the visitor
//         sending as many bytes on a raw stream.
// peak_mib is how far the process's peak resident memory grew during the download
// (VmHWM, reset through /proc/self/clear_refs just before it). Both nodes live in this
// process, so it bounds the downloading side's memory from above.
//
//   kb_bench_share_transfer [--bytes N] [--dir PATH]   (KB_BENCH_BYTES sets N too)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/share_pair.hpp"
#include "internal/node/node.hpp"
#include "internal/node/shares/client/share_client.hpp"
#include "internal/node/transfer/file_source.hpp"

namespace kb::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRawBlock = 256 * 1024;
constexpr std::string_view kRawDown = "/bench/share-down/1.0.0";
constexpr std::string_view kRawUp = "/bench/share-up/1.0.0";

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"), or -1.
long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

// Sets the peak resident size back to the current one.
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Reads a stream to its end; gives the byte count.
Task<Result<std::int64_t>> drain_stream(p2p::MuxedStream& s) {
  std::vector<std::uint8_t> buf(kRawBlock);
  std::int64_t got = 0;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n && n.error().is(p2p::ErrEof)) co_return got;
    if (!n) co_return std::unexpected(n.error());
    got += static_cast<std::int64_t>(*n);
  }
}

// Writes `bytes` bytes of one repeated block.
Task<Result<void>> pour(p2p::MuxedStream& s, std::int64_t bytes) {
  const p2p::Bytes block(kRawBlock, 0x5a);
  for (std::int64_t left = bytes; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, kRawBlock));
    if (auto w = co_await s.write(p2p::BytesView(block).first(n)); !w) co_return std::unexpected(w.error());
    left -= static_cast<std::int64_t>(n);
  }
  co_return Result<void>{};
}

// The home's ends of the raw streams: the down one reads a decimal count to the
// half-close and sends that many bytes; the up one counts what comes and answers the
// count.
void serve_raw(p2p::Host& host) {
  host.set_stream_handler(std::string(kRawDown), [](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo) -> Task<void> {
    const std::string count = co_await read_text_to_end(*s);
    if (co_await pour(*s, std::atoll(count.c_str()))) co_await s->close();
  });
  host.set_stream_handler(std::string(kRawUp), [](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo) -> Task<void> {
    auto got = co_await drain_stream(*s);
    const std::string text = got ? std::to_string(*got) : "-1";
    (void)co_await s->write(p2p::BytesView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    co_await s->close();
  });
}

// The pair of nodes with the home sharing a folder "rw", the raw streams' ends on the
// home, and the visitor's share client.
class TransferPair : public SharePair {
 public:
  using SharePair::SharePair;

  bool start(const fs::path& folder) {
    if (!SharePair::start(folder, "rw")) return false;
    auto srv = home->dial_host();
    if (!srv) return report("home host", srv.error());
    serve_raw(**srv);
    client = std::make_unique<node::ShareClient>(*visitor);
    auto warm = run(client->info(nullptr, home->peer_id(), addrs));
    return warm ? true : report("warm-up", warm.error());
  }

  // Seconds for `bytes` from the home to the visitor on one raw stream.
  Result<double> raw_down(std::int64_t bytes) { return run(raw_down_task(bytes)); }
  // Seconds for `bytes` from the visitor to the home on one raw stream.
  Result<double> raw_up(std::int64_t bytes) { return run(raw_up_task(bytes)); }

  std::unique_ptr<node::ShareClient> client;

 private:
  Task<Result<std::shared_ptr<p2p::MuxedStream>>> raw_stream(std::string_view protocol) {
    auto host = visitor->dial_host();
    if (!host) co_return std::unexpected(host.error());
    std::vector<std::string> protos{std::string(protocol)};
    auto s = co_await (*host)->new_stream(home->peer_id(), std::move(protos));
    if (!s) co_return std::unexpected(s.error());
    co_return s->first;
  }

  Task<Result<double>> raw_down_task(std::int64_t bytes) {
    const auto start = Clock::now();
    auto s = co_await raw_stream(kRawDown);
    if (!s) co_return std::unexpected(s.error());
    const std::string count = std::to_string(bytes);
    auto w = co_await (*s)->write(p2p::BytesView(reinterpret_cast<const std::uint8_t*>(count.data()), count.size()));
    if (!w) co_return std::unexpected(w.error());
    co_await (*s)->close_write();
    auto got = co_await drain_stream(**s);
    if (!got) co_return std::unexpected(got.error());
    if (*got != bytes) co_return fail("raw down: " + std::to_string(*got) + " bytes");
    co_return seconds_of(Clock::now() - start);
  }

  Task<Result<double>> raw_up_task(std::int64_t bytes) {
    const auto start = Clock::now();
    auto s = co_await raw_stream(kRawUp);
    if (!s) co_return std::unexpected(s.error());
    if (auto w = co_await pour(**s, bytes); !w) co_return std::unexpected(w.error());
    co_await (*s)->close_write();
    const std::string answer = co_await read_text_to_end(**s);
    if (answer != std::to_string(bytes)) co_return fail("raw up: the home counted " + answer);
    co_return seconds_of(Clock::now() - start);
  }

};

bool make_file(const fs::path& path, std::int64_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
  bool ok = true;
  for (std::int64_t left = size; ok && left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, block.size()));
    ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
    left -= static_cast<std::int64_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

bool same_size(const fs::path& p, std::int64_t size) {
  std::error_code ec;
  return fs::file_size(p, ec) == static_cast<std::uintmax_t>(size) && !ec;
}

struct Figures {
  double down_vs_stream = 0, up_vs_stream = 0;
  long peak_kib = 0;
};

bool measure(TransferPair& net, const fs::path& work, std::int64_t bytes, Figures& out) {
  const fs::path folder = work / "files";
  const fs::path local = work / "local";
  const double mb = static_cast<double>(bytes) / 1e6;

  auto raw_down = net.raw_down(bytes);
  if (!raw_down) return report("raw down", raw_down.error());
  if (!reset_peak_rss()) return report("peak memory", Error("cannot write /proc/self/clear_refs"));
  const long rss_before = status_kib("VmRSS");
  auto start = Clock::now();
  auto got = net.run(net.client->download(nullptr, net.home->peer_id(), net.addrs, nullptr, net.share, "big.bin",
                                          local / "big.bin"));
  const double down = seconds_of(Clock::now() - start);
  out.peak_kib = status_kib("VmHWM") - rss_before;
  if (!got) return report("download", got.error());
  if (*got != bytes || !same_size(local / "big.bin", bytes)) return report("download", Error("short file"));
  std::printf("down: bytes=%lld share_mbs=%.0f stream_mbs=%.0f peak_kib=%ld\n", static_cast<long long>(bytes),
              mb / down, mb / *raw_down, out.peak_kib);
  std::fflush(stdout);
  fs::remove(folder / "big.bin");

  auto raw_up = net.raw_up(bytes);
  if (!raw_up) return report("raw up", raw_up.error());
  auto file = node::FdSource::open(local / "big.bin");
  if (!file) return report("local file", file.error());
  start = Clock::now();
  auto saved = net.run(net.client->upload(nullptr, net.home->peer_id(), net.addrs, **file, net.share, "", "up.bin",
                                          false, nullptr));
  const double up = seconds_of(Clock::now() - start);
  if (!saved) return report("upload", saved.error());
  if (!same_size(folder / *saved, bytes)) return report("upload", Error("short file"));
  std::printf("up: bytes=%lld share_mbs=%.0f stream_mbs=%.0f\n", static_cast<long long>(bytes), mb / up,
              mb / *raw_up);
  std::fflush(stdout);
  out.down_vs_stream = *raw_down / down;
  out.up_vs_stream = *raw_up / up;
  return true;
}

int run_all(int argc, char** argv) {
  std::int64_t bytes = std::int64_t{1} << 30;
  if (const char* env = std::getenv("KB_BENCH_BYTES"); env != nullptr && *env != '\0') bytes = std::atoll(env);
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bytes" && i + 1 < argc) bytes = std::atoll(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) base = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--bytes N] [--dir PATH]\n", argv[0]);
      return 2;
    }
  }
  if (bytes <= 0) {
    std::fprintf(stderr, "the byte count must be positive\n");
    return 2;
  }
  std::string tmpl = (base / "kb_bench_share_transfer_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = tmpl;
  fs::create_directories(work / "files");
  fs::create_directories(work / "local");
  Figures f;
  bool ok = make_file(work / "files" / "big.bin", bytes);
  if (!ok) std::perror("making the file");
  {
    TransferPair net(work);
    ok = ok && net.start(work / "files") && measure(net, work, bytes, f);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  if (!ok) return 1;
  std::printf("share transfer: down_vs_stream=%.2f up_vs_stream=%.2f peak_mib=%ld\n", f.down_vs_stream,
              f.up_vs_stream, (f.peak_kib + 1023) / 1024);
  return 0;
}

}  // namespace
}  // namespace kb::bench

int main(int argc, char** argv) { return kb::bench::run_all(argc, argv); }
