// A 200 MiB update package over loopback HTTPS: the update module's download beside
// curl fetching the same package from the same server, with the growth of the peak
// memory while ours runs.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/support.hpp"
#include "internal/update/detail/sha256_stream.hpp"
#include "internal/update/package.hpp"
#include "internal/update/testing/update_testing.hpp"

namespace ut = kb::update::testing;

namespace {

constexpr std::uint64_t kPackageBytes = 200ull << 20;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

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

}  // namespace

int main() {
  kb::bench::print_load();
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

  const double mib = static_cast<double>(kPackageBytes) / 1e6;
  const double curl_s = curl_seconds(m.url, ca.string());
  // The peak is measured from here on: clear_refs 5 resets it to the present size.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long rss_before = status_kib("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = ut::run_task(kb::update::download(m, dir / "Kitebarrow.update.zip", false, nullptr));
  const double ours_s = seconds_since(t0);
  const long peak_after = status_kib("VmHWM:");
  std::filesystem::remove_all(dir);
  if (!r) {
    std::fprintf(stderr, "download failed: %s\n", r.error().message().c_str());
    return 1;
  }
  if (curl_s < 0) {
    std::fprintf(stderr, "curl failed or is missing\n");
    return 1;
  }
  const double ours = mib / ours_s, theirs = mib / curl_s;
  std::printf("update download: ours_mbs=%.1f curl_mbs=%.1f vs_curl=%.2f peak_rss_growth_mib=%ld\n", ours, theirs,
              ours / theirs, std::max(0L, peak_after - rss_before) / 1024);
  return 0;
}
