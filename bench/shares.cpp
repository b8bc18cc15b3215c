// Shared folders on a home, measured side by side in one run on tmpfs. Prints one line
// per measurement:
//   thumb: a cold thumbnail (bound 256) of a 6000×4000 JPEG, against libturbojpeg's own
//          scaled decode of the same file.
//
//   kb_bench_shares [--runs N] [--dir PATH]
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
#include <vector>

#include "internal/node/thumbs/codec.hpp"
#include "internal/node/thumbs/testing/pictures.hpp"
#include "internal/node/thumbs/thumbs.hpp"
#include "internal/util/worker_pool.hpp"

namespace kb::bench {
namespace {

namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;

struct Args {
  int runs = 15;
  fs::path dir = "/dev/shm";
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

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
      struct stat st{};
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
  const double o = median(ours), t = median(tj);
  std::printf("thumb: pixels=%d ours_ms=%.2f tj_ms=%.2f vs_tj=%.2f\n", kW * kH, o, t, o / t);
  std::fflush(stdout);
  return true;
}

int run(int argc, char** argv) {
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view k = argv[i];
    if (k == "--runs") args.runs = std::max(1, std::atoi(argv[i + 1]));
    else if (k == "--dir") args.dir = argv[i + 1];
  }
  std::string tmpl = (args.dir / "kb_bench_shares_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  // The listing and ranged-get lines come before this one once the share protocol runs.
  const bool ok = thumb_line(args, dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace kb::bench

int main(int argc, char** argv) { return kb::bench::run(argc, argv); }
