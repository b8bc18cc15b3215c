// A 200 MiB update package over loopback HTTPS: the update module's download beside
// curl fetching the same package from the same server, with the growth of the peak
// memory while ours runs. The two take turns for a few rounds (which goes first
// alternates) and the medians are compared, so a change in the machine's load touches
// both alike; peak_rss_growth_mib is the largest of the rounds.
//
//   kb_bench_update_download [--rounds N]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support.hpp"
#include "internal/update/detail/sha256_stream.hpp"
#include "internal/update/package.hpp"
#include "internal/update/testing/update_testing.hpp"

namespace ut = kb::update::testing;

namespace {

constexpr std::uint64_t kPackageBytes = 200ull << 20;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// curl's time for the same package, its output thrown away; negative when it fails.
double curl_seconds(const std::string& url, const std::string& ca) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("curl", "curl", "-sS", "-f", "--cacert", ca.c_str(), "-o", "/dev/null", url.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(t0);
}

// Our time for one download into `path` and the growth of the peak memory meanwhile;
// negative when it fails.
double ours_seconds(const kb::update::Manifest& m, const std::filesystem::path& path, long& peak_kib) {
  if (!kb::bench::reset_peak_rss()) {
    std::fprintf(stderr, "cannot write /proc/self/clear_refs\n");
    return -1;
  }
  const long rss_before = kb::bench::status_kib("VmRSS");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = ut::run_task(kb::update::download(m, path, false, nullptr));
  const double s = seconds_since(t0);
  peak_kib = std::max(0L, kb::bench::status_kib("VmHWM") - rss_before);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (!r) {
    std::fprintf(stderr, "download failed: %s\n", r.error().message().c_str());
    return -1;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  kb::bench::print_load();
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  const auto dir = std::filesystem::temp_directory_path() / ("kb-bench-update-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto certs = ut::make_test_certs({"localhost"}, {"127.0.0.1"});
  const auto ca = ut::trust_ca(certs, dir);
  ut::UpdateServer server(&certs);
  ut::Answer big;
  big.generated = kPackageBytes;
  server.set("/p.zip", big);

  std::string period(ut::kGeneratedPeriod, '\0');
  for (std::size_t i = 0; i < period.size(); ++i) period[i] = ut::generated_byte(i);
  kb::update::detail::Sha256Stream hash;
  for (std::uint64_t off = 0; off < kPackageBytes; off += period.size()) hash.add(period);
  kb::update::Manifest m;
  m.url = server.base() + "/p.zip";
  m.size = static_cast<std::int64_t>(kPackageBytes);
  m.sha256 = hash.hex();

  const double mb = static_cast<double>(kPackageBytes) / 1e6;
  std::vector<double> ours, theirs;
  long peak_kib = 0;
  bool ok = true;
  for (int r = 0; ok && r < rounds; ++r) {
    const bool curl_first = r % 2 == 0;
    long peak = 0;
    double curl_s = curl_first ? curl_seconds(m.url, ca.string()) : 0;
    const double ours_s = ours_seconds(m, dir / "Kitebarrow.update.zip", peak);
    if (!curl_first) curl_s = curl_seconds(m.url, ca.string());
    if (curl_s < 0) std::fprintf(stderr, "curl failed or is missing\n");
    ok = curl_s > 0 && ours_s > 0;
    if (!ok) break;
    std::printf("round %d: ours_mbs=%.1f curl_mbs=%.1f peak_kib=%ld\n", r + 1, mb / ours_s, mb / curl_s, peak);
    std::fflush(stdout);
    ours.push_back(ours_s);
    theirs.push_back(curl_s);
    peak_kib = std::max(peak_kib, peak);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ok) return 1;
  const double ours_mbs = mb / kb::bench::median_of(ours), curl_mbs = mb / kb::bench::median_of(theirs);
  std::printf(
      "update download (medians of %d rounds): ours_mbs=%.1f curl_mbs=%.1f vs_curl=%.2f peak_rss_growth_mib=%ld\n",
      rounds, ours_mbs, curl_mbs, ours_mbs / curl_mbs, peak_kib / 1024);
  return 0;
}
