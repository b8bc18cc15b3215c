#include "app/desktop/updater.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "app/testing/api_server.hpp"
#include "internal/update/package.hpp"
#include "internal/update/testing/update_testing.hpp"
#include "internal/util/sys/files.hpp"
#include "internal/util/sys/time.hpp"
#include "internal/util/testing/waiter.hpp"
#include "internal/util/text/json.hpp"

namespace kb::app {
namespace {

namespace ut = update::testing;

TEST(UpdateUrls, EnvironmentReplacesTheList) {
  auto env_of = [](std::optional<std::string> v) { return [v](std::string_view) { return v; }; };
  const auto builtin = upd_urls(env_of(std::nullopt));
  ASSERT_EQ(builtin.urls.size(), 2u);
  for (const auto& u : builtin.urls) {
    EXPECT_TRUE(u.starts_with("https://")) << u;
    EXPECT_TRUE(u.ends_with("/update/linux-test.json")) << u;
  }
  EXPECT_FALSE(builtin.allow_http);
  EXPECT_EQ(upd_urls(env_of("  \t")).urls, builtin.urls);
  const auto one = upd_urls(env_of(" http://a/m,https://b/m \n"));
  EXPECT_EQ(one.urls, std::vector<std::string>{"http://a/m,https://b/m"});
  EXPECT_TRUE(one.allow_http);
}

TEST(UpdateUrls, CheckInterval) {
  EXPECT_EQ(check_interval("off"), std::nullopt);
  EXPECT_EQ(check_interval("6h"), std::chrono::hours(6));
  EXPECT_EQ(check_interval("24h"), std::chrono::hours(24));
  for (auto other : {"", "1h", "2h", "OFF"}) EXPECT_EQ(check_interval(other), std::chrono::hours(1)) << other;
}

// Simulated time for the checker: each wait moves the clock on at once; past `end` the
// checker task is ended.
struct SimClock {
  std::mutex mu;
  std::chrono::system_clock::time_point now{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point end;
  std::vector<Clock::duration> waits;
  bool done = false;
};

// A named functor: g++ 12 mishandles coroutine lambdas with init-captures.
struct SimSleep {
  std::shared_ptr<SimClock> s;
  Task<void> operator()(Clock::duration d) const {
    {
      std::lock_guard lk(s->mu);
      s->waits.push_back(d);
      s->now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      if (s->now > s->end) {
        s->done = true;
        throw std::runtime_error("simulated time is over");
      }
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
};

struct Restarted {
  std::filesystem::path exe, dir;
  std::vector<std::string> args, env;
};

struct UpdaterTest : test_support::ApiServer {
  std::filesystem::path tmp;
  ut::TestCerts certs;
  std::unique_ptr<ut::UpdateServer> srv;
  ut::ManifestSigner signer;
  std::shared_ptr<SimClock> sim = std::make_shared<SimClock>();
  std::filesystem::path exe_path;  // what the platform reports
  std::shared_ptr<std::vector<Restarted>> restarts = std::make_shared<std::vector<Restarted>>();
  std::shared_ptr<std::optional<Error>> restart_error = std::make_shared<std::optional<Error>>();
  util::testing::Waiter waiter;

  void before_app() override {
    tmp = dir.path() / "prog";
    std::filesystem::create_directories(tmp / "real");
    certs = ut::make_test_certs({"localhost"}, {"127.0.0.1"});
    ut::trust_ca(certs, dir.path());
    srv = std::make_unique<ut::UpdateServer>(&certs);
    exe_path = tmp / "real" / "kitebarrow";
    ASSERT_TRUE(util::write_file(exe_path, "#!/bin/sh\necho old\n", 0700));
  }
  std::filesystem::path data_dir() override { return dir.path() / "data"; }
  void update_options(UpdaterOptions& o) override {
    const std::string url = srv->base() + "/update/linux-test.json";
    o.env = [url](std::string_view name) -> std::optional<std::string> {
      if (name == "KITEBARROW_UPDATE_URL") return url;
      return std::nullopt;
    };
    o.now = [s = sim] {
      std::lock_guard lk(s->mu);
      return s->now;
    };
    o.sleep = SimSleep{sim};
    o.executable = [this] { return std::optional(exe_path); };
    o.restart = [r = restarts, e = restart_error](const std::filesystem::path& exe,
                                                  const std::vector<std::string>& args, const std::filesystem::path& d,
                                                  const std::vector<std::string>& env) -> Result<void> {
      if (*e) return fail(**e);
      r->push_back({exe, d, args, env});
      return {};
    };
    o.args = {"--no-browser", "--data", "x"};
    o.pid = 4242;
  }
  void SetUp() override {
    ApiServer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app->st().update([&](settings::Settings& s) { s.update_key = signer.public_hex(); }));
  }

  std::string manifest(const std::string& version, const std::string& extra = "",
                       const std::string& package = std::string(64, 'a'), std::int64_t size = 10,
                       const std::string& inner_sha = std::string(64, 'b')) {
    return signer.sign(R"({"version":")" + version + R"(","platform":"linux","channel":"test","url":")" + srv->base() +
                       R"(/p.zip","size":)" + std::to_string(size) + R"(,"sha256":")" + package +
                       R"(","inner":"kitebarrow","inner_sha256":")" + inner_sha + "\"" + extra + "}");
  }
  void offer(const std::string& text) { srv->set("/update/linux-test.json", {200, text}); }
  util::Json update_view() {
    const auto a = api("POST", "/api/state");
    return util::parse_json(a.body).value()["update"];
  }
  util::Json check() {
    const auto a = api("POST", "/api/update/check");
    EXPECT_EQ(a.status, 200) << a.body;
    return util::parse_json(a.body).value()["update"];
  }
  std::vector<std::string> update_events() {
    std::vector<std::string> out;
    for (const auto& l : app->logs()) {
      if (l.text.starts_with("[UPDATE]")) out.push_back(l.kind + " " + l.text);
    }
    return out;
  }
};

TEST_F(UpdaterTest, OfferKeptThroughAFailedCheckAndClearedByADowngrade) {
  auto v = update_view();
  EXPECT_EQ(v.dump(), R"({"available":false,"busy":false,"channel":"test","checking":false,"current":"0.4.8-test",)"
                      R"("err":"","every":"1h","lastOK":false,"pct":0})");

  offer(manifest("0.5.0", R"(,"notes_en":"Better")"));
  v = check();
  EXPECT_EQ(v["available"], true);
  EXPECT_EQ(v["version"], "0.5.0");
  EXPECT_EQ(v["size"], 10);
  EXPECT_EQ(v["manual"], false);
  EXPECT_EQ(v["notes"], "Better");
  EXPECT_EQ(v["lastOK"], true);
  EXPECT_EQ(v["lastCheck"], util::unix_millis(sim->now));
  check();  // the same version again: no second event

  srv->set("/update/linux-test.json", {404, ""});
  v = check();
  EXPECT_EQ(v["available"], true);
  EXPECT_EQ(v["lastOK"], false);

  offer(manifest("0.4.8-beta"));
  v = check();
  EXPECT_EQ(v["available"], false);
  EXPECT_FALSE(v.contains("version"));
  EXPECT_EQ(v["lastOK"], true);

  const std::vector<std::string> want{
      "info [UPDATE] new version 0.5.0 available (running 0.4.8-test)",
      "info [UPDATE] check failed (ignored): update server answered 404",
  };
  EXPECT_EQ(update_events(), want);
}

TEST_F(UpdaterTest, TheKeySettingIsReadAtEachCheck) {
  offer(manifest("0.5.0"));
  ASSERT_TRUE(app->st().update([](settings::Settings& s) { s.update_key.clear(); }));
  EXPECT_EQ(check()["available"], false);  // the built-in key did not sign it
  ASSERT_TRUE(app->st().update([](settings::Settings& s) { s.update_key = "abc"; }));
  check();
  ASSERT_TRUE(app->st().update([&](settings::Settings& s) { s.update_key = signer.public_hex(); }));
  EXPECT_EQ(check()["available"], true);
  const std::vector<std::string> want{
      "info [UPDATE] check failed (ignored): manifest signature is invalid",
      "info [UPDATE] check failed (ignored): no update key",
      "info [UPDATE] new version 0.5.0 available (running 0.4.8-test)",
  };
  EXPECT_EQ(update_events(), want);
}

TEST_F(UpdaterTest, NotesFollowTheLanguageThenFinnishThenEnglish) {
  struct Case {
    const char* lang;
    const char* notes;
    const char* shown;
  };
  const Case cases[] = {
      {"sv", R"(,"notes_sv":"Svenska","notes_fi":"Suomi","notes_en":"English")", "Svenska"},
      {"sv", R"(,"notes_fi":"Suomi","notes_en":"English")", "Suomi"},
      {"et", R"(,"notes_en":"English")", "English"},
      {"fi", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    ASSERT_TRUE(app->st().update([&](settings::Settings& s) { s.lang = c.lang; }));
    offer(manifest("0.5.0", c.notes));
    EXPECT_EQ(check()["notes"], c.shown);
  }
}

TEST_F(UpdaterTest, ManualOfferIsNotInstalled) {
  offer(manifest("0.6.0", R"(,"min_version":"0.5.0")"));
  auto v = check();
  EXPECT_EQ(v["manual"], true);
  const auto before = update_events();
  const auto a = api("POST", "/api/update/apply");
  v = util::parse_json(a.body).value()["update"];
  EXPECT_EQ(v["busy"], false);
  EXPECT_EQ(v["err"], "");
  EXPECT_EQ(update_events(), before);
  // min_version equal to ours or older: installable.
  offer(manifest("0.6.0", R"(,"min_version":"0.4.8-test")"));
  EXPECT_EQ(check()["manual"], false);
}

TEST_F(UpdaterTest, ApplyWithNothingOfferedChangesNothing) {
  const auto before = update_view();
  const auto a = api("POST", "/api/update/apply");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(util::parse_json(a.body).value()["update"], before);
  EXPECT_TRUE(update_events().empty());
}

TEST_F(UpdaterTest, CheckerRunsOnItsIntervals) {
  struct Case {
    const char* every;
    std::vector<std::int64_t> checks_at;  // seconds from the start
  };
  const Case cases[] = {
      {"", {15, 3615, 7215}},
      {"6h", {15}},
      {"off", {}},
  };
  srv->set("/update/linux-test.json", {404, ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.every);
    ASSERT_TRUE(app->st().update([&](settings::Settings& s) { s.update_every = c.every; }));
    const auto start = sim->now;
    {
      std::lock_guard lk(sim->mu);
      sim->end = start + std::chrono::seconds(15 + 2 * 3600 + 30);
      sim->done = false;
      sim->waits.clear();
    }
    const auto events_before = update_events().size();
    app->updater().start();
    ASSERT_TRUE(util::testing::eventually([&] {
      std::lock_guard lk(sim->mu);
      return sim->done;
    }));
    std::vector<std::int64_t> at;
    const auto events = update_events();
    EXPECT_EQ(events.size() - events_before, c.checks_at.size());
    // Every check ended at a minute step; the last one's time is in the view.
    if (!c.checks_at.empty()) {
      const auto last = update_view()["lastCheck"].get<std::int64_t>();
      EXPECT_EQ(last - util::unix_millis(start), c.checks_at.back() * 1000);
    }
    std::lock_guard lk(sim->mu);
    ASSERT_FALSE(sim->waits.empty());
    EXPECT_EQ(sim->waits.front(), std::chrono::seconds(15));
    for (std::size_t i = 1; i < sim->waits.size(); ++i) EXPECT_EQ(sim->waits[i], std::chrono::seconds(60));
    sim->now += std::chrono::hours(48);  // the next case starts with the last check long past
  }
}

struct Installation : UpdaterTest {
  std::string new_program = "#!/bin/sh\necho new\n";

  // The package with the program, offered and checked.
  void offer_package(const std::string& program, std::string package_sha = "") {
    const auto zip = tmp / "built.zip";
    ut::write_zip(zip, {{"kitebarrow", program}});
    const std::string bytes = util::read_file(zip).value();
    srv->set("/p.zip", {200, bytes});
    if (package_sha.empty()) package_sha = ut::sha256_hex(bytes);
    offer(manifest("0.5.0", "", package_sha, static_cast<std::int64_t>(bytes.size()), ut::sha256_hex(new_program)));
    ASSERT_EQ(check()["available"], true);
  }
  util::Json apply_and_wait() {
    const auto a = api("POST", "/api/update/apply");
    EXPECT_EQ(a.status, 200);
    util::Json v;
    EXPECT_TRUE(util::testing::eventually([&] {
      v = update_view();
      return app->quit_requested() || v["busy"] == false;
    }));
    return v;
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "real")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Installation, SwapsRestartsAndQuits) {
  // The platform reports a link; the file it leads to is replaced.
  std::filesystem::create_symlink(tmp / "real" / "kitebarrow", tmp / "kitebarrow");
  exe_path = tmp / "kitebarrow";
  offer_package(new_program);
  const auto v = apply_and_wait();
  EXPECT_TRUE(app->quit_requested());
  EXPECT_EQ(v["busy"], true);
  EXPECT_EQ(v["pct"], 100);
  EXPECT_EQ(util::read_file(tmp / "real" / "kitebarrow").value(), new_program);
  EXPECT_EQ(files(), (std::vector<std::string>{"kitebarrow", "kitebarrow.old"}));
  ASSERT_EQ(restarts->size(), 1u);
  const auto& r = restarts->front();
  EXPECT_EQ(r.exe, tmp / "real" / "kitebarrow");
  EXPECT_EQ(r.dir, tmp / "real");
  EXPECT_EQ(r.args, (std::vector<std::string>{"--no-browser", "--data", "x"}));
  ASSERT_FALSE(r.env.empty());
  EXPECT_EQ(r.env.back(), "KITEBARROW_WAITPID=4242");
  const std::vector<std::string> want{
      "info [UPDATE] new version 0.5.0 available (running 0.4.8-test)",
      "info [UPDATE] downloading 0.5.0",
      "info [UPDATE] installed 0.5.0, restarting",
  };
  EXPECT_EQ(update_events(), want);
  // An installation once busy refuses a second one.
  EXPECT_FALSE(ut::run_task(app->updater().install()));
}

TEST_F(Installation, FailuresLeaveTheOldProgram) {
  struct Case {
    const char* what;
    std::string program;
    bool bad_package_sha;
    bool restart_fails;
    const char* event;
  };
  const Case cases[] = {
      {"a package of another checksum", new_program, true, false,
       "error [UPDATE] install failed, nothing changed: download checksum does not match the manifest"},
      {"a program of another checksum", "#!/bin/sh\necho other\n", false, false,
       "error [UPDATE] install failed, nothing changed: program checksum does not match the manifest"},
      {"a program that cannot start", new_program, false, true,
       "error [UPDATE] install failed, nothing changed: cannot start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *restart_error = c.restart_fails ? std::optional(Error("cannot start")) : std::nullopt;
    offer_package(c.program, c.bad_package_sha ? std::string(64, 'c') : "");
    const auto v = apply_and_wait();
    EXPECT_FALSE(app->quit_requested());
    EXPECT_EQ(v["busy"], false);
    EXPECT_NE(v["err"], "");
    EXPECT_EQ(v["available"], true);
    EXPECT_EQ(util::read_file(exe_path).value(), "#!/bin/sh\necho old\n");
    EXPECT_EQ(files(), std::vector<std::string>{"kitebarrow"});
    EXPECT_EQ(update_events().back(), c.event);
  }
}

}  // namespace
}  // namespace kb::app
