#include "app/desktop/updater.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "app/app.hpp"
#include "app/version.hpp"
#include "internal/p2p/multiformats/multiformats.hpp"
#include "internal/update/package.hpp"
#include "internal/util/async/timeout.hpp"
#include "internal/util/sys/time.hpp"
#include "internal/util/text/format.hpp"
#include "internal/util/text/text.hpp"

extern char** environ;

namespace kb::app {
namespace {

std::filesystem::path suffixed(const std::filesystem::path& p, std::string_view suffix) {
  return p.string() + std::string(suffix);
}

// The work of the installation that blocks: extraction (the package goes whatever its
// outcome) and the swap (the new file goes when it fails).
struct PlaceProgram {
  update::Manifest m;
  std::filesystem::path exe, package, new_file;
  Result<void> operator()() const {
    auto extracted = update::extract_inner(package, m, new_file);
    std::error_code ec;
    std::filesystem::remove(package, ec);
    if (!extracted) return extracted;
    auto swapped = update::swap(exe, new_file);
    if (!swapped) std::filesystem::remove(new_file, ec);
    return swapped;
  }
};

// A new program that cannot start: it moves aside to ".bad" while the old one comes
// back in one rename, so a program stays in place; then ".bad" goes.
struct BackOut {
  std::filesystem::path exe;
  Result<void> operator()() const {
    const auto bad = suffixed(exe, ".bad");
    std::error_code ec;
    std::filesystem::remove(bad, ec);
    const auto ops = update::system_file_ops();
    (void)ops.link(exe, bad);
    auto back = update::rollback(exe, ops);
    std::filesystem::remove(bad, ec);
    return back;
  }
};

}  // namespace

UpdateUrls upd_urls(const winutil::Env& env) {
  if (auto v = env("KITEBARROW_UPDATE_URL")) {
    if (auto one = util::trim_ascii_space(*v); !one.empty()) return {{std::string(one)}, true};
  }
  UpdateUrls out;
  for (auto u : kUpdateUrls) out.urls.emplace_back(u);
  return out;
}

std::optional<std::chrono::seconds> check_interval(std::string_view every) {
  if (every == "off") return std::nullopt;
  if (every == "6h") return std::chrono::hours(6);
  if (every == "24h") return std::chrono::hours(24);
  return std::chrono::hours(1);
}

Result<void> spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                            const std::filesystem::path& dir, const std::vector<std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of this process goes along: its listening sockets would keep the ports.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return fail(Error::from_code(util::sprintf("start %s", exe), std::error_code(rc, std::generic_category())));
  return {};
}

Updater::Updater(App& app, Executor ex, UpdaterOptions opt) : app_(app), ex_(std::move(ex)), opt_(std::move(opt)) {
  if (!opt_.env) opt_.env = winutil::process_env();
  if (!opt_.sleep) opt_.sleep = [](Clock::duration d) { return util::sleep_for(d); };
  if (!opt_.now) opt_.now = [] { return std::chrono::system_clock::now(); };
  if (!opt_.executable) opt_.executable = [&app] { return app.platform().executable_path(); };
  if (!opt_.restart) opt_.restart = spawn_detached;
  if (opt_.pid == 0) opt_.pid = static_cast<int>(::getpid());
}

std::string Updater::key() const {
  auto hex = app_.st().get().update_key;
  if (hex.empty()) hex = kBuiltinUpdateKey;
  auto raw = p2p::hex_decode(hex);
  if (!raw || hex.size() != 64) return "";  // "no update key"
  return std::string(raw->begin(), raw->end());
}

Task<void> Updater::check() {
  {
    std::lock_guard lk(mu_);
    if (checking_ || busy_) co_return;
    checking_ = true;
  }
  const auto where = upd_urls(opt_.env);
  const auto k = key();
  std::optional<update::Manifest> found;
  Error last("no update address");
  for (const auto& url : where.urls) {
    auto m =
        co_await update::fetch(url, k, std::string(kUpdatePlatform), std::string(kUpdateChannel), where.allow_http);
    if (m) {
      found = std::move(*m);
      break;
    }
    last = m.error();
  }
  std::lock_guard lk(mu_);
  checking_ = false;
  last_check_ = opt_.now();
  if (!found) {
    last_ok_ = false;
    check_err_ = last.message();
    app_.logev("info", "", {}, "[UPDATE] check failed (ignored): %v", last);
    co_return;
  }
  last_ok_ = true;
  check_err_.clear();
  if (update::newer(found->version, kVersion)) {
    if (!avail_ || avail_->version != found->version) {
      app_.logev("info", "", {}, "[UPDATE] new version %s available (running %s)", found->version, kVersion);
    }
    manual_ = !found->min_version.empty() && update::newer(found->min_version, kVersion);
    avail_ = std::move(*found);
  } else {
    avail_.reset();
    manual_ = false;
  }
}

std::optional<std::chrono::system_clock::time_point> Updater::last_check() {
  std::lock_guard lk(mu_);
  return last_check_;
}

void Updater::start() { asio::co_spawn(asio::make_strand(ex_), checker(), asio::detached); }

Task<void> Updater::checker() {
  co_await opt_.sleep(kFirstCheckAfter);
  for (;;) {
    const auto interval = check_interval(app_.st().get().update_every);
    const auto last = last_check();
    const bool due = !last || opt_.now() - *last >= (interval ? *interval : std::chrono::seconds(0));
    if (interval && due) co_await check();
    co_await opt_.sleep(kCheckerTick);
  }
}

util::Json Updater::view(const settings::Settings& s) {
  util::Json j = util::Json::object();
  std::lock_guard lk(mu_);
  // Keys in byte order.
  j["available"] = avail_.has_value();
  j["busy"] = busy_;
  j["channel"] = kUpdateChannel;
  j["checking"] = checking_;
  j["current"] = kVersion;
  j["err"] = err_;
  j["every"] = s.update_every.empty() ? "1h" : s.update_every;
  if (last_check_) j["lastCheck"] = util::unix_millis(*last_check_);
  j["lastOK"] = last_ok_;
  if (avail_) {
    j["manual"] = manual_;
    std::string notes;
    if (auto it = avail_->notes.find(s.lang); it != avail_->notes.end()) notes = it->second;
    if (notes.empty()) notes = avail_->notes["fi"];
    if (notes.empty()) notes = avail_->notes["en"];
    j["notes"] = notes;
  }
  j["pct"] = pct_;
  if (avail_) {
    j["size"] = avail_->size;
    j["version"] = avail_->version;
  }
  return j;
}

void Updater::install_failed(const Error& e) {
  {
    std::lock_guard lk(mu_);
    busy_ = false;
    err_ = e.message();
  }
  if (e.is(update::kNotRestored)) {
    app_.logev("error", "", {}, "[UPDATE] install failed, old program not restored: %v", e);
  } else {
    app_.logev("error", "", {}, "[UPDATE] install failed, nothing changed: %v", e);
  }
}

Task<Result<void>> Updater::install() {
  update::Manifest m;
  {
    std::lock_guard lk(mu_);
    if (!avail_ || busy_ || manual_) co_return fail("no update to install");
    busy_ = true;
    pct_ = 0;
    err_.clear();
    m = *avail_;
  }
  auto failed = [this](Error e) {
    install_failed(e);
    return std::unexpected(std::move(e));
  };
  const auto raw_exe = opt_.executable();
  if (!raw_exe) co_return failed(Error("the program's path is not known"));
  std::error_code ec;
  auto exe = std::filesystem::canonical(*raw_exe, ec);
  if (ec) exe = *raw_exe;
  const auto dir = exe.parent_path();
  const auto package = dir / std::string(update::kPackageName);
  const auto new_file = suffixed(exe, ".new");
  const bool allow_http = upd_urls(opt_.env).allow_http;

  app_.logev("info", "", {}, "[UPDATE] downloading %s", m.version);
  auto progress = [this](std::int64_t so_far, std::int64_t size) {
    std::lock_guard lk(mu_);
    pct_ = static_cast<int>(so_far * 100 / size);
  };
  if (auto got = co_await update::download(m, package, allow_http, progress); !got) co_return failed(got.error());
  PlaceProgram place{m, exe, package, new_file};
  if (auto placed = co_await app_.workers().run(place); !placed) co_return failed(placed.error());

  app_.logev("info", "", {}, "[UPDATE] installed %s, restarting", m.version);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.push_back(util::sprintf("KITEBARROW_WAITPID=%d", opt_.pid));
  if (auto started = opt_.restart(exe, opt_.args, dir, env); !started) {
    BackOut back{exe};
    auto restored = co_await app_.workers().run(back);
    if (!restored) {
      co_return failed(
          Error::wrap(util::sprintf("%s; %v", started.error().message(), restored.error()), update::kNotRestored));
    }
    co_return failed(started.error());
  }
  app_.request_quit();
  co_return Result<void>{};
}

}  // namespace kb::app
