// Shared folders on a home, measured side by side in one run on tmpfs. Prints one line
// per measurement:
//   listing: a default page of a folder of 100,000 files through the share protocol
//            between two nodes on loopback, against a plain readdir and fstatat of it.
//   ranged_get: a 1 GiB file fetched as two ranges through the share protocol, against
//            one raw stream of the same stack between the same hosts, the same way.
//   thumb: a cold thumbnail (bound 256) of a 6000×4000 JPEG, against libturbojpeg's own
//          scaled decode of the same file.
//
//   kb_bench_shares [--runs N] [--dir PATH]
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/share_pair.hpp"
#include "bench/support.hpp"
#include "internal/node/node.hpp"
#include "internal/node/protocols.hpp"
#include "internal/node/thumbs/codec.hpp"
#include "internal/node/thumbs/testing/pictures.hpp"
#include "internal/node/thumbs/thumbs.hpp"
#include "internal/node/wire/bufreader.hpp"
#include "internal/node/wire/frame.hpp"
#include "internal/util/async/worker_pool.hpp"
#include "internal/util/sys/files.hpp"

namespace kb::bench {
namespace {

namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;

struct Args {
  int runs = 15;
  fs::path dir = "/dev/shm";
};

template <class F>
double time_ms(F f) {
  const auto t0 = Clock::now();
  f();
  return Ms(Clock::now() - t0).count();
}

// libturbojpeg alone: header and decode at the smallest scale that covers the target.
bool tj_scaled_decode(const std::string& jpeg, node::thumbs::Size cover) {
  tjhandle tj = tjInitDecompress();
  const auto* buf = reinterpret_cast<const unsigned char*>(jpeg.data());
  int w = 0, h = 0, sub = 0, cs = 0;
  bool ok = tjDecompressHeader3(tj, buf, jpeg.size(), &w, &h, &sub, &cs) == 0;
  int count = 0;
  const tjscalingfactor* f = tjGetScalingFactors(&count);
  tjscalingfactor best{1, 1};
  for (int i = 0; i < count; ++i) {
    if (f[i].num <= f[i].denom && TJSCALED(w, f[i]) >= cover.width && TJSCALED(h, f[i]) >= cover.height &&
        TJSCALED(w, f[i]) < TJSCALED(w, best)) {
      best = f[i];
    }
  }
  const int sw = TJSCALED(w, best), sh = TJSCALED(h, best);
  std::vector<unsigned char> out(static_cast<std::size_t>(sw) * sh * 4);
  ok = ok && tjDecompress2(tj, buf, jpeg.size(), out.data(), sw, 0, sh, TJPF_RGBA, 0) == 0;
  tjDestroy(tj);
  return ok;
}

// The "thumb" line.
bool thumb_line(const Args& args, const fs::path& dir) {
  constexpr int kW = 6000, kH = 4000, kBound = 256;
  const auto px = node::thumbs::testing::pattern(kW, kH);
  auto jpeg = node::thumbs::encode_jpeg(node::thumbs::Image{kW, kH, 0, 0, px}, 90);
  if (!jpeg) {
    std::fprintf(stderr, "thumb: %s\n", jpeg.error().message().c_str());
    return false;
  }
  const fs::path pic = dir / "picture.jpg";
  std::ofstream(pic, std::ios::binary) << *jpeg;

  asio::io_context io;
  util::WorkerPool pool(2);
  node::thumbs::Thumbs thumbs(dir / "thumbcache", pool);
  const node::thumbs::Size cover = node::thumbs::target_size(kW, kH, kBound);
  std::vector<double> ours, tj;
  bool ok = true;
  for (int i = 0; i < args.runs && ok; ++i) {
    fs::remove_all(dir / "thumbcache");  // cold: nothing cached
    ours.push_back(time_ms([&] {
      const int fd = ::open(pic.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      ::fstat(fd, &st);
      auto f = asio::co_spawn(io, thumbs.thumbnail(fd, pic.string(), st, kBound), asio::use_future);
      io.run();
      io.restart();
      ok = f.get().has_value();
      ::close(fd);
    }));
    tj.push_back(time_ms([&] { ok = ok && tj_scaled_decode(*jpeg, cover); }));
  }
  pool.shutdown();
  if (!ok) {
    std::fprintf(stderr, "thumb: a run failed\n");
    return false;
  }
  const double o = median_of(ours), t = median_of(tj);
  std::printf("thumb: pixels=%d ours_ms=%.2f tj_ms=%.2f vs_tj=%.2f\n", kW * kH, o, t, o / t);
  std::fflush(stdout);
  return true;
}

constexpr int kListedFiles = 100'000;
constexpr std::int64_t kGetBytes = std::int64_t{1} << 30;
constexpr std::size_t kBlock = 256 * 1024;
constexpr std::string_view kSource = "/bench/source/1.0.0";

double mb_per_s(std::int64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// The pair of nodes with the home sharing `folder` "r"; the connection between them is up
// once start() succeeded.
class HomeAndVisitor : public SharePair {
 public:
  using SharePair::SharePair;

  bool start(const fs::path& folder) {
    if (!SharePair::start(folder, "r")) return false;
    auto warm = ask({{"op", "info"}}, node::proto::Info);
    return warm ? true : report("warm-up", warm.error());
  }

  // One request frame and its answer frame.
  Result<util::Json> ask(const util::Json& req, std::string_view protocol = node::proto::Share) {
    return run(exchange(req, std::string(protocol)));
  }

  // "get" of [offset, offset + length) (to the end when length is null): the bytes read.
  Result<std::int64_t> get(std::int64_t offset, util::Json length) {
    const util::Json req{{"op", "get"}, {"share", share}, {"path", "big.bin"}, {"offset", offset}, {"length", length}};
    return run(fetch(req));
  }

  // The same number of bytes from the home on one raw stream.
  Result<std::int64_t> raw(std::int64_t bytes) { return run(drain(bytes)); }

 private:
  Task<Result<util::Json>> exchange(util::Json req, std::string protocol) {
    auto s = co_await visitor->open(home->peer_id(), addrs, std::move(protocol));
    if (!s) co_return std::unexpected(s.error());
    if (auto w = co_await node::write_frame(**s, req); !w) co_return std::unexpected(w.error());
    node::BufReader r(**s);
    auto answer = co_await node::read_frame(r);
    co_await (*s)->close();
    co_return answer;
  }

  static Task<Result<std::int64_t>> count_to_end(node::Reader& r) {
    std::vector<std::uint8_t> buf(kBlock);
    std::int64_t got = 0;
    for (;;) {
      auto n = co_await r.read_some(buf);
      if (!n && n.error().is(p2p::ErrEof)) co_return got;
      if (!n) co_return std::unexpected(n.error());
      got += static_cast<std::int64_t>(*n);
    }
  }

  Task<Result<std::int64_t>> fetch(util::Json req) {
    auto s = co_await visitor->open(home->peer_id(), addrs, std::string(node::proto::Share));
    if (!s) co_return std::unexpected(s.error());
    if (auto w = co_await node::write_frame(**s, req); !w) co_return std::unexpected(w.error());
    node::BufReader r(**s, kBlock);
    auto head = co_await node::read_frame(r);
    if (!head) co_return std::unexpected(head.error());
    if ((*head)["ok"] != true) co_return fail("get: " + util::dump_compact(*head));
    co_return co_await count_to_end(r);
  }

  Task<Result<std::int64_t>> drain(std::int64_t bytes) {
    auto host = visitor->dial_host();
    if (!host) co_return std::unexpected(host.error());
    std::vector<std::string> protos{std::string(kSource)};
    auto s = co_await (*host)->new_stream(home->peer_id(), std::move(protos));
    if (!s) co_return std::unexpected(s.error());
    const std::string count = std::to_string(bytes);
    auto w =
        co_await s->first->write(p2p::BytesView(reinterpret_cast<const std::uint8_t*>(count.data()), count.size()));
    if (!w) co_return std::unexpected(w.error());
    co_await s->first->close_write();
    node::BufReader r(*s->first, kBlock);
    co_return co_await count_to_end(r);
  }
};

// The home's side of the raw stream: reads a decimal count to the half-close, then sends
// that many bytes in blocks.
void serve_source(p2p::Host& host) {
  host.set_stream_handler(std::string(kSource), [](std::shared_ptr<p2p::MuxedStream> s, p2p::StreamInfo) -> Task<void> {
    const std::string count = co_await read_text_to_end(*s);
    std::int64_t left = std::atoll(count.c_str());
    const p2p::Bytes block(kBlock, 0x5a);
    while (left > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, kBlock));
      if (!co_await s->write(p2p::BytesView(block).first(n))) co_return;
      left -= static_cast<std::int64_t>(n);
    }
    co_await s->close();
  });
}

// What the home's listing does at the least: every name of the folder and its details.
std::size_t readdir_and_stat(const fs::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent* de = ::readdir(d)) {
    struct stat st {};
    if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

bool make_files(const fs::path& folder, int n) {
  fs::create_directories(folder);
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "photo_%06d.jpg", i);
    const int fd = ::open((folder / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}

bool make_big_file(const fs::path& path, std::int64_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::vector<char> block(1 << 20, 'g');
  bool ok = true;
  for (std::int64_t left = size; ok && left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, block.size()));
    ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
    left -= static_cast<std::int64_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

// The "listing" line.
bool listing_line(const Args& args, HomeAndVisitor& net, const fs::path& folder) {
  std::vector<double> page, base;
  const util::Json req{{"op", "ls"}, {"share", net.share}, {"path", "many"}};
  for (int i = 0; i < args.runs; ++i) {
    bool ok = false;
    page.push_back(time_ms([&] {
      auto a = net.ask(req);
      ok = a && (*a)["total"] == kListedFiles && (*a)["entries"].size() == 200;
    }));
    if (!ok) {
      std::fprintf(stderr, "listing: a page failed\n");
      return false;
    }
    std::size_t seen = 0;
    base.push_back(time_ms([&] { seen = readdir_and_stat(folder / "many"); }));
    if (seen < static_cast<std::size_t>(kListedFiles)) return false;
  }
  const double p = median_of(page), b = median_of(base);
  std::printf("listing: files=%d page_ms=%.2f baseline_ms=%.2f vs_baseline=%.2f\n", kListedFiles, p, b, p / b);
  std::fflush(stdout);
  return true;
}

// The "ranged_get" line: the bytes on one raw stream, then both halves of the file.
bool ranged_get_line(HomeAndVisitor& net) {
  auto srv = net.home->dial_host();
  if (!srv) return false;
  serve_source(**srv);
  auto t0 = Clock::now();
  auto raw = net.raw(kGetBytes);
  const double stream = mb_per_s(kGetBytes, Clock::now() - t0);
  if (!raw || *raw != kGetBytes) {
    std::fprintf(stderr, "ranged_get: raw stream %s\n", raw ? "short" : raw.error().message().c_str());
    return false;
  }
  const std::int64_t half = kGetBytes / 2;
  t0 = Clock::now();
  auto first = net.get(0, half);
  auto second = first ? net.get(half, nullptr) : first;
  const double get = mb_per_s(kGetBytes, Clock::now() - t0);
  if (!second || *first + *second != kGetBytes) {
    std::fprintf(stderr, "ranged_get: %s\n", second ? "short" : second.error().message().c_str());
    return false;
  }
  std::printf("ranged_get: bytes=%lld get_mbs=%.0f stream_mbs=%.0f vs_stream=%.2f\n", static_cast<long long>(kGetBytes),
              get, stream, get / stream);
  std::fflush(stdout);
  return true;
}

// The two lines through the share protocol.
bool protocol_lines(const Args& args, const fs::path& dir) {
  const fs::path folder = dir / "files";
  if (!make_files(folder / "many", kListedFiles) || !make_big_file(folder / "big.bin", kGetBytes)) {
    std::perror("shares: making the files");
    return false;
  }
  HomeAndVisitor net(dir);
  const bool ok = net.start(folder) && listing_line(args, net, folder) && ranged_get_line(net);
  std::error_code ec;
  fs::remove(folder / "big.bin", ec);
  return ok;
}

int run_all(int argc, char** argv) {
  print_load();
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view k = argv[i];
    if (k == "--runs")
      args.runs = std::max(1, std::atoi(argv[i + 1]));
    else if (k == "--dir")
      args.dir = argv[i + 1];
  }
  std::string tmpl = (args.dir / "kb_bench_shares_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  const bool ok = protocol_lines(args, dir) && thumb_line(args, dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace kb::bench

int main(int argc, char** argv) { return kb::bench::run_all(argc, argv); }
