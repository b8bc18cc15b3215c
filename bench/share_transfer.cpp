// Whole files through the share client between two nodes on loopback, on tmpfs, against
// one raw stream of the same stack between the same two hosts, in one run:
//   down: ShareClient::download of a file of the home's share into a local folder,
//         against the home sending as many bytes on a raw stream;
//   up:   ShareClient::upload of a local file into the share, against the visitor
//         sending as many bytes on a raw stream.
// Each transfer and its raw stream take turns for a few rounds (which goes first
// alternates) and the medians are compared, so a change in the machine's load touches
// both alike. peak_mib is how far the process's peak resident memory grew during a
// download (VmHWM, reset through /proc/self/clear_refs just before it; the largest of the
// rounds). Both nodes live in this process, so it bounds the downloading side's memory
// from above.
//
//   kb_bench_share_transfer [--bytes N] [--dir PATH] [--rounds N]   (KB_BENCH_BYTES sets N too)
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
  host.set_stream_handler(std::string(kRawDown),
                          [](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo) -> Task<void> {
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
    client = std::make_unique<node::ShareClient>(visitor->share_client());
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

// Seconds for one download of the share's "big.bin" into `dest`, and the growth of the
// process's peak memory during it.
bool download_once(TransferPair& net, const fs::path& dest, std::int64_t bytes, double& seconds, long& peak_kib) {
  std::error_code ec;
  fs::remove(dest, ec);
  if (!reset_peak_rss()) return report("peak memory", Error("cannot write /proc/self/clear_refs"));
  const long rss_before = status_kib("VmRSS");
  const auto start = Clock::now();
  auto got =
      net.run(net.client->download(nullptr, net.home->peer_id(), net.addrs, nullptr, net.share, "big.bin", dest));
  seconds = seconds_of(Clock::now() - start);
  peak_kib = status_kib("VmHWM") - rss_before;
  if (!got) return report("download", got.error());
  if (*got != bytes || !same_size(dest, bytes)) return report("download", Error("short file"));
  return true;
}

// Seconds for one upload of `local` into the share; the uploaded file goes again.
bool upload_once(TransferPair& net, const fs::path& local, const fs::path& folder, std::int64_t bytes,
                 double& seconds) {
  auto file = node::FdSource::open(local);
  if (!file) return report("local file", file.error());
  const auto start = Clock::now();
  auto saved = net.run(
      net.client->upload(nullptr, net.home->peer_id(), net.addrs, **file, net.share, "", "up.bin", false, nullptr));
  seconds = seconds_of(Clock::now() - start);
  if (!saved) return report("upload", saved.error());
  const bool whole = same_size(folder / *saved, bytes);
  std::error_code ec;
  fs::remove(folder / *saved, ec);
  return whole ? true : report("upload", Error("short file"));
}

// Medians over the rounds, in MB/s, and the ratios of the medians.
struct Figures {
  double down_mbs = 0, raw_down_mbs = 0, up_mbs = 0, raw_up_mbs = 0;
  double down_vs_stream = 0, up_vs_stream = 0;
  long peak_kib = 0;
};

// Rounds of: a download and a raw stream home to visitor, then an upload and a raw
// stream the other way; which of each pair goes first alternates. Ratios of medians.
bool measure(TransferPair& net, const fs::path& work, std::int64_t bytes, int rounds, Figures& out) {
  const fs::path folder = work / "files";
  const fs::path local = work / "local" / "big.bin";
  const double mb = static_cast<double>(bytes) / 1e6;
  std::vector<double> downs, raw_downs, ups, raw_ups;
  for (int r = 0; r < rounds; ++r) {
    const bool raw_first = r % 2 == 0;
    double down = 0, up = 0;
    long peak = 0;
    Result<double> raw_down = raw_first ? net.raw_down(bytes) : Result<double>(0.0);
    if (!raw_down) return report("raw down", raw_down.error());
    if (!download_once(net, local, bytes, down, peak)) return false;
    if (!raw_first) raw_down = net.raw_down(bytes);
    if (!raw_down) return report("raw down", raw_down.error());
    out.peak_kib = std::max(out.peak_kib, peak);

    Result<double> raw_up = raw_first ? net.raw_up(bytes) : Result<double>(0.0);
    if (!raw_up) return report("raw up", raw_up.error());
    if (!upload_once(net, local, folder, bytes, up)) return false;
    if (!raw_first) raw_up = net.raw_up(bytes);
    if (!raw_up) return report("raw up", raw_up.error());

    std::printf("round %d: down share_mbs=%.0f stream_mbs=%.0f peak_kib=%ld; up share_mbs=%.0f stream_mbs=%.0f\n",
                r + 1, mb / down, mb / *raw_down, peak, mb / up, mb / *raw_up);
    std::fflush(stdout);
    downs.push_back(down);
    raw_downs.push_back(*raw_down);
    ups.push_back(up);
    raw_ups.push_back(*raw_up);
  }
  out.down_mbs = mb / median_of(downs);
  out.raw_down_mbs = mb / median_of(raw_downs);
  out.up_mbs = mb / median_of(ups);
  out.raw_up_mbs = mb / median_of(raw_ups);
  out.down_vs_stream = out.down_mbs / out.raw_down_mbs;
  out.up_vs_stream = out.up_mbs / out.raw_up_mbs;
  return true;
}

int run_all(int argc, char** argv) {
  print_load();
  std::int64_t bytes = std::int64_t{1} << 30;
  int rounds = 3;
  if (const char* env = std::getenv("KB_BENCH_BYTES"); env != nullptr && *env != '\0') bytes = std::atoll(env);
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bytes" && i + 1 < argc)
      bytes = std::atoll(argv[++i]);
    else if (a == "--dir" && i + 1 < argc)
      base = argv[++i];
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--bytes N] [--dir PATH] [--rounds N]\n", argv[0]);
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
    ok = ok && net.start(work / "files") && measure(net, work, bytes, rounds, f);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  if (!ok) return 1;
  std::printf(
      "share transfer (medians of %d rounds): down share_mbs=%.0f stream_mbs=%.0f; up share_mbs=%.0f "
      "stream_mbs=%.0f\n",
      rounds, f.down_mbs, f.raw_down_mbs, f.up_mbs, f.raw_up_mbs);
  std::printf("share transfer: down_vs_stream=%.2f up_vs_stream=%.2f peak_mib=%ld\n", f.down_vs_stream, f.up_vs_stream,
              (f.peak_kib + 1023) / 1024);
  return 0;
}

}  // namespace
}  // namespace kb::bench

int main(int argc, char** argv) { return kb::bench::run_all(argc, argv); }
