#include "app/files/transfers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>

#include "app/errs.hpp"
#include "internal/node/errors.hpp"
#include "internal/node/testing/manual_clock.hpp"
#include "internal/util/testing/waiter.hpp"
#include "internal/winutil/testing/temp_dir.hpp"

namespace kb::app {
namespace {

using namespace std::chrono_literals;
using node::testing::ManualClock;
using winutil::test_support::TempDir;

// One operation the fake share client was asked for; it runs until the test answers it
// or its cancel handle fires.
struct XferCall {
  std::string dir;
  std::string share;
  std::string path;
  std::string local;
  std::string name;
  bool resume = false;
  util::Cancel* c = nullptr;
  node::Progress progress;
  std::shared_ptr<node::Wake> release;
  std::optional<Result<std::string>> answer;  // guarded by the fake's mutex
  bool reset = false;                         // the cancel handle fired
};

struct XferLogLine {
  std::string kind, key;
  node::Vars vars;
  std::string text;
};

class FakeShareClient {
 public:
  explicit FakeShareClient(Executor ex) : ex_(std::move(ex)) {}

  Task<Result<std::string>> op(std::shared_ptr<XferCall> call) {
    call->release = std::make_shared<node::Wake>(ex_, true);
    auto release = call->release;
    util::OnCancel on_cancel(call->c, [this, call] {
      {
        std::lock_guard lk(mu_);
        call->reset = true;
      }
      call->release->set();
    });
    {
      std::lock_guard lk(mu_);
      calls_.push_back(call);
    }
    waiter.notify();
    co_await release->wait();
    std::lock_guard lk(mu_);
    if (call->answer) co_return *call->answer;
    co_return std::unexpected(util::Cancel::error());
  }

  std::size_t count() {
    std::lock_guard lk(mu_);
    return calls_.size();
  }
  std::shared_ptr<XferCall> call(std::size_t i) {
    std::lock_guard lk(mu_);
    return calls_.at(i);
  }
  bool wait_calls(std::size_t n) {
    return waiter.wait_until([&] { return count() >= n; });
  }
  void answer(std::size_t i, Result<std::string> r) {
    auto c = call(i);
    {
      std::lock_guard lk(mu_);
      c->answer = std::move(r);
    }
    c->release->set();
  }
  bool reset(std::size_t i) {
    std::lock_guard lk(mu_);
    return calls_.at(i)->reset;
  }

  util::testing::Waiter waiter;

 private:
  Executor ex_;
  std::mutex mu_;
  std::vector<std::shared_ptr<XferCall>> calls_;
};

struct TransfersTest : ::testing::Test {
  TempDir dir;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(io.get_executor());
  FakeShareClient fake{io.get_executor()};
  std::mutex side_mu;
  std::vector<std::function<void()>> posted;  // guarded by side_mu
  std::vector<XferLogLine> lines;             // guarded by side_mu
  std::shared_ptr<Transfers> q;
  std::thread runner;

  void SetUp() override {
    TransferOps ops;
    ops.target = [](const std::string& home) -> Result<node::PeerAddrs> {
      if (home == "gone") return std::unexpected(uerr("err.nohost", "no paired host selected"));
      return node::PeerAddrs{};
    };
    ops.download_dir = [this] { return dir.path() / "dl"; };
    ops.unique_dest = [](const std::filesystem::path& folder, std::string_view name) { return folder / name; };
    ops.download = [this](util::Cancel* c, node::PeerAddrs, node::Progress p, std::string share, std::string path,
                          std::filesystem::path dest) -> Task<Result<std::int64_t>> {
      auto call = std::make_shared<XferCall>();
      call->dir = "down";
      call->share = std::move(share);
      call->path = std::move(path);
      call->local = dest.string();
      call->c = c;
      call->progress = std::move(p);
      return wrap_download(call);
    };
    ops.upload = [this](util::Cancel* c, node::PeerAddrs, node::FdSource& file, std::string share, std::string path,
                        std::string name, bool resume, node::Progress p) -> Task<Result<std::string>> {
      auto call = std::make_shared<XferCall>();
      call->dir = "up";
      call->share = std::move(share);
      call->path = std::move(path);
      call->name = std::move(name);
      call->resume = resume;
      call->local = std::to_string(file.size());
      call->c = c;
      call->progress = std::move(p);
      return fake.op(call);
    };
    ops.log = [this](std::string kind, std::string key, node::Vars vars, std::string text) {
      std::lock_guard lk(side_mu);
      lines.push_back({std::move(kind), std::move(key), std::move(vars), std::move(text)});
    };
    ops.post = [this](std::function<void()> fn) {
      {
        std::lock_guard lk(side_mu);
        posted.push_back(std::move(fn));
      }
      fake.waiter.notify();
    };
    q = Transfers::start(io.get_executor(), std::move(ops), clock);
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    q->stop();
    guard.reset();
    runner.join();
  }

  Task<Result<std::int64_t>> wrap_download(std::shared_ptr<XferCall> call) {
    auto r = co_await fake.op(call);
    if (!r) co_return std::unexpected(r.error());
    co_return 0;
  }

  Transfer down(std::string name, std::int64_t size = 1000, std::string home = "") {
    Transfer t;
    t.dir = "down";
    t.home = std::move(home);
    t.home_name = "Cabin";
    t.share = "s1";
    t.path = "/pics/" + name;
    t.name = std::move(name);
    t.size = size;
    return q->add(std::move(t));
  }
  Transfer up(std::string name, std::string spool) {
    { std::ofstream(spool) << "0123456789"; }
    Transfer t;
    t.dir = "up";
    t.home_name = "Cabin";
    t.share = "s1";
    t.path = "/inbox";
    t.name = std::move(name);
    t.size = 10;
    t.local = std::move(spool);
    t.tmp = true;
    return q->add(std::move(t));
  }
  std::optional<Transfer> job(const std::string& id) {
    for (auto& t : q->snapshot()) {
      if (t.id == id) return t;
    }
    return std::nullopt;
  }
  std::string state(const std::string& id) {
    auto t = job(id);
    return t ? t->state : "(gone)";
  }
  bool wait_state(const std::string& id, const std::string& want) {
    return fake.waiter.wait_until([&] { return state(id) == want; });
  }
  std::size_t posted_count() {
    std::lock_guard lk(side_mu);
    return posted.size();
  }
  // Runs what was handed to the side tasks so far.
  void run_posted() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lk(side_mu);
      run.swap(posted);
    }
    for (auto& fn : run) fn();
  }
  std::vector<XferLogLine> log_lines() {
    std::lock_guard lk(side_mu);
    return lines;
  }
};

TEST_F(TransfersTest, IdsCountFromOneAndGoOnAfterClear) {
  EXPECT_EQ(down("a").id, "t1");
  const auto t2 = down("b");
  EXPECT_EQ(t2.id, "t2");
  EXPECT_EQ(t2.state, "queued");
  EXPECT_EQ(t2.started, std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count());
  ASSERT_TRUE(fake.wait_calls(2));
  fake.answer(0, std::string());
  ASSERT_TRUE(wait_state("t1", "done"));
  q->clear();
  EXPECT_FALSE(job("t1"));
  EXPECT_EQ(down("c").id, "t3");
}

TEST_F(TransfersTest, PruneDropsOnlyTheOldestDoneOrCancelledAbove300) {
  struct Case {
    const char* name;
    std::size_t before;     // jobs in the list before the last add
    std::size_t cancelled;  // queued jobs cancelled from t3 on
    std::size_t want_size;
  };
  const Case cases[] = {
      {"none to drop keeps 301", 300, 0, 301},
      {"305 drops the six oldest", 305, 10, 300},
      {"fewer than the excess drops them all", 305, 3, 303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    q->clear();
    const std::size_t first = fake.count();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.before; ++i) ids.push_back(down("f" + std::to_string(i)).id);
    ASSERT_TRUE(fake.wait_calls(first + 2));
    for (std::size_t i = 0; i < c.cancelled; ++i) q->cancel(ids[2 + i]);
    ids.push_back(down("last").id);
    const auto snap = q->snapshot();
    EXPECT_EQ(snap.size(), c.want_size);
    const std::size_t dropped =
        std::min<std::size_t>(c.cancelled, c.before + 1 - std::min(c.before + 1, kMaxTransfers));
    for (std::size_t i = 0; i < c.cancelled; ++i) {
      EXPECT_EQ(job(ids[2 + i]).has_value(), i >= dropped) << ids[2 + i];
    }
    // The rest keep their order: queued jobs come oldest last in the snapshot.
    std::vector<std::string> queued;
    for (auto& t : snap) {
      if (t.state == "queued") queued.push_back(t.id);
    }
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued.front(), ids.back());
    // Stop this round's running jobs so the next round starts clean.
    for (auto& t : snap) q->cancel(t.id);
  }
}

TEST_F(TransfersTest, TwoRunAtOnceAndTheOldestQueuedGoesNextRetriedOrNot) {
  down("a");
  down("b");
  down("c");
  ASSERT_TRUE(fake.wait_calls(2));
  EXPECT_EQ(fake.call(0)->path, "/pics/a");
  EXPECT_EQ(fake.call(1)->path, "/pics/b");
  EXPECT_EQ(state("t3"), "queued");

  fake.answer(0, std::unexpected(node::ShareError{"busy", ""}.to_error()));
  ASSERT_TRUE(fake.wait_calls(3));
  EXPECT_EQ(fake.call(2)->path, "/pics/c");
  EXPECT_EQ(state("t1"), "failed");

  down("d");  // t4, queued after t1
  q->retry("t1");
  EXPECT_EQ(state("t1"), "queued");
  fake.answer(1, std::string());
  ASSERT_TRUE(fake.wait_calls(4));
  EXPECT_EQ(fake.call(3)->path, "/pics/a");
  EXPECT_EQ(fake.call(3)->local, fake.call(0)->local);  // the same destination again
  EXPECT_EQ(state("t4"), "queued");
}

TEST_F(TransfersTest, EndStatesFollowTheirOrder) {
  const auto io_err = Error("disk on fire");
  struct Case {
    const char* name;
    std::string home;
    bool cancel_first;                          // the user cancels while it runs
    std::optional<Result<std::string>> answer;  // nothing: the handle's own error
    bool expire;                                // the 12 h limit passes
    std::string want_state, want_err, want_msg;
  };
  const Case cases[] = {
      {"success", "", false, std::string(), false, "done", "", ""},
      {"share refusal", "", false, std::unexpected(node::ShareError{"no_space", "full"}.to_error()), false, "failed",
       "err.s.no_space", "no_space: full"},
      {"plain error", "", false, std::unexpected(io_err), false, "failed", "err.s.io_error", "disk on fire"},
      {"cancelled then success", "", true, std::string(), false, "cancelled", "", ""},
      {"cancelled then error", "", true, std::unexpected(io_err), false, "cancelled", "", ""},
      {"context cancelled", "", false, std::nullopt, false, "cancelled", "", ""},
      {"time limit", "", false, std::nullopt, true, "failed", "err.s.io_error", "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = fake.count();
    const std::size_t logs = log_lines().size();
    const std::size_t limits = clock->waits_begun();
    const auto t = down(std::string("f-") + std::to_string(n), 1000, c.home);
    ASSERT_TRUE(fake.wait_calls(n + 1));
    clock->wait_for_waits(limits + 1);  // the job's time limit runs from here
    if (c.cancel_first) q->cancel(t.id);
    if (c.expire) {
      clock->jump(kTransferLimit - 1s);
      EXPECT_EQ(state(t.id), "running");
      clock->jump(1s);
    } else if (c.answer) {
      fake.answer(n, *c.answer);
    } else {
      fake.call(n)->c->cancel();
    }
    ASSERT_TRUE(fake.waiter.wait_until([&] { return state(t.id) != "running"; }));
    auto got = *job(t.id);
    EXPECT_EQ(got.state, c.want_state);
    EXPECT_EQ(got.err, c.want_err);
    EXPECT_EQ(got.err_msg, c.want_msg);
    EXPECT_EQ(got.speed, 0);
    if (c.want_state == "done") {
      EXPECT_EQ(got.final_name, "f-" + std::to_string(n));
      EXPECT_EQ(got.local, (dir.path() / "dl" / got.final_name).string());
      EXPECT_EQ(std::filesystem::status(dir.path() / "dl").permissions(), std::filesystem::perms(0755));
      EXPECT_EQ(got.done, 1000);
      EXPECT_NE(got.finished, 0);
      ASSERT_TRUE(fake.waiter.wait_until([&] { return posted_count() > 0; }));
      run_posted();
      ASSERT_EQ(log_lines().size(), logs + 1);
      const auto line = log_lines().back();
      EXPECT_EQ(line.kind, "send");
      EXPECT_EQ(line.key, "ev.download");
      EXPECT_EQ(line.vars, (node::Vars{{"name", "Cabin"}, {"file", got.final_name}, {"size", "1000 B"}}));
      EXPECT_EQ(line.text, "[XFER] down " + got.final_name + " (1000 bytes) Cabin");
    } else {
      EXPECT_EQ(got.final_name, "");
      EXPECT_EQ(got.finished != 0, c.want_state == "failed" || c.cancel_first);
      run_posted();
      EXPECT_EQ(log_lines().size(), logs);
    }
  }
  // A home that is no longer paired never reaches the client.
  const std::size_t n = fake.count();
  const auto t = down("x", 10, "gone");
  ASSERT_TRUE(wait_state(t.id, "failed"));
  EXPECT_EQ(job(t.id)->err, "err.nohost");
  EXPECT_EQ(job(t.id)->err_msg, "no paired host selected");
  EXPECT_EQ(fake.count(), n);
}

TEST_F(TransfersTest, CancelTakesEffectAtOnceAndOnlyOnQueuedOrRunning) {
  down("a");
  down("b");
  down("c");
  ASSERT_TRUE(fake.wait_calls(2));
  // Running: the stream is reset before cancel returns.
  q->cancel("t1");
  EXPECT_TRUE(fake.reset(0));
  EXPECT_EQ(state("t1"), "cancelled");
  EXPECT_NE(job("t1")->finished, 0);
  ASSERT_TRUE(fake.wait_calls(3));  // t3 takes the free worker
  // Queued: never runs.
  down("d");
  q->cancel("t4");
  EXPECT_EQ(state("t4"), "cancelled");
  EXPECT_NE(job("t4")->finished, 0);
  fake.answer(1, std::unexpected(Error("lost")));
  ASSERT_TRUE(wait_state("t2", "failed"));
  fake.answer(2, std::string());
  ASSERT_TRUE(wait_state("t3", "done"));
  EXPECT_EQ(fake.count(), 3u);
  // Done, failed, cancelled and unknown ids stay as they are.
  const auto before = q->snapshot();
  for (const char* id : {"t1", "t2", "t3", "t99"}) q->cancel(id);
  const auto after = q->snapshot();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].state, before[i].state);
    EXPECT_EQ(after[i].finished, before[i].finished);
  }
}

TEST_F(TransfersTest, RetryOnlyRequeuesFailedJobsKeepingWhatTheyHave) {
  const auto spool = (dir.path() / "up-1").string();
  up("a.txt", spool);
  ASSERT_TRUE(fake.wait_calls(1));
  EXPECT_FALSE(fake.call(0)->resume);
  EXPECT_EQ(fake.call(0)->local, "10");  // the open spool file is what is sent
  fake.call(0)->progress(4, 10);
  fake.answer(0, std::unexpected(node::ShareError{"incomplete", ""}.to_error()));
  ASSERT_TRUE(wait_state("t1", "failed"));
  auto failed = *job("t1");
  EXPECT_EQ(failed.err, "err.s.incomplete");
  EXPECT_EQ(failed.done, 4);
  EXPECT_EQ(failed.local, spool);
  EXPECT_TRUE(std::filesystem::exists(spool));

  q->retry("t1");
  ASSERT_TRUE(fake.wait_calls(2));
  EXPECT_TRUE(fake.call(1)->resume);
  const auto again = *job("t1");
  EXPECT_EQ(again.state, "running");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.err_msg, "");
  EXPECT_EQ(again.finished, 0);
  EXPECT_EQ(again.done, 4);

  q->retry("t1");  // running: nothing changes
  q->retry("t42");
  EXPECT_EQ(state("t1"), "running");
  fake.answer(1, std::string("a (1).txt"));
  ASSERT_TRUE(wait_state("t1", "done"));
  q->retry("t1");
  EXPECT_EQ(state("t1"), "done");
  EXPECT_EQ(fake.count(), 2u);
}

TEST_F(TransfersTest, SpoolFilesGoWhenDoneCancelledOrCleared) {
  const auto p1 = (dir.path() / "up-1").string();
  const auto p2 = (dir.path() / "up-2").string();
  const auto p3 = (dir.path() / "up-3").string();
  const auto p4 = (dir.path() / "up-4").string();
  up("one.txt", p1);
  up("two.txt", p2);
  up("three.txt", p3);
  ASSERT_TRUE(fake.wait_calls(2));

  // Done: deleted, no "local", the home's name as final, and an upload line.
  fake.answer(0, std::string("one (1).txt"));
  ASSERT_TRUE(wait_state("t1", "done"));
  EXPECT_FALSE(std::filesystem::exists(p1));
  const auto done = *job("t1");
  EXPECT_EQ(done.local, "");
  EXPECT_EQ(done.final_name, "one (1).txt");
  EXPECT_FALSE(transfer_json(done).contains("local"));

  // Cancelled while queued: deleted on a side task, the path kept.
  ASSERT_TRUE(fake.wait_calls(3));
  up("four.txt", p4);
  q->cancel("t4");
  EXPECT_EQ(job("t4")->local, p4);
  ASSERT_TRUE(fake.waiter.wait_until([&] { return posted_count() >= 2; }));
  run_posted();
  EXPECT_FALSE(std::filesystem::exists(p4));
  const auto line = log_lines().at(0);
  EXPECT_EQ(line.key, "ev.upload");
  EXPECT_EQ(line.text, "[XFER] up one (1).txt (10 bytes) Cabin");

  // Failed, then cleared: deleted there and then; running jobs stay.
  fake.answer(1, std::unexpected(Error("gone")));
  ASSERT_TRUE(wait_state("t2", "failed"));
  EXPECT_TRUE(std::filesystem::exists(p2));
  q->clear();
  EXPECT_FALSE(std::filesystem::exists(p2));
  const auto left = q->snapshot();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "t3");
  EXPECT_TRUE(std::filesystem::exists(p3));
}

TEST_F(TransfersTest, SpeedIsSampledEvery700MsAndSmoothed) {
  down("a", 100000);
  ASSERT_TRUE(fake.wait_calls(1));
  auto& report = fake.call(0)->progress;
  struct Step {
    std::chrono::milliseconds after;
    std::int64_t done;
    double want_speed;
  };
  const Step steps[] = {
      {500ms, 100, 0},                         // too soon: only done and size
      {200ms, 700, 1000},                      // 700 bytes in 0.7 s: the first sample as it is
      {300ms, 900, 1000},                      // too soon again
      {700ms, 1700, 0.6 * 1000 + 0.4 * 1000},  // 1000 bytes in 1.0 s since the sample
      {1000ms, 5700, 0.6 * 1000 + 0.4 * 4000},
  };
  for (const auto& s : steps) {
    clock->jump(s.after);
    report(s.done, 200000);
    const auto t = *job("t1");
    EXPECT_EQ(t.done, s.done);
    EXPECT_EQ(t.size, 200000);
    EXPECT_DOUBLE_EQ(t.speed, s.want_speed) << s.done;
  }
}

TEST(TransferOrder, RunningQueuedFailedDoneCancelledNewestFirst) {
  const std::pair<const char*, const char*> jobs[] = {{"t1", "done"},     {"t2", "running"}, {"t3", "queued"},
                                                      {"t4", "done"},     {"t5", "failed"},  {"t6", "queued"},
                                                      {"t7", "cancelled"}};
  std::vector<Transfer> newest_first;
  for (auto it = std::rbegin(jobs); it != std::rend(jobs); ++it) {
    Transfer t;
    t.id = it->first;
    t.state = it->second;
    newest_first.push_back(t);
  }
  sort_for_display(newest_first);
  std::vector<std::string> ids;
  for (auto& t : newest_first) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"t2", "t6", "t3", "t5", "t4", "t1", "t7"}));
}

TEST(TransferJson, KeysInOrderAndEmptyOnesLeftOut) {
  Transfer t;
  t.id = "t1";
  t.dir = "down";
  t.name = "a.jpg";
  t.size = 5;
  t.state = "queued";
  t.started = 7;
  t.tmp = true;
  EXPECT_EQ(transfer_json(t).dump(),
            R"({"id":"t1","dir":"down","home":"","homeName":"","share":"","path":"","name":"a.jpg","size":5,)"
            R"("done":0,"state":"queued","speed":0.0,"started":7})");
  t.err = "err.s.busy";
  t.err_msg = "busy";
  t.local = "/d/a.jpg";
  t.final_name = "a.jpg";
  t.finished = 9;
  EXPECT_EQ(transfer_json(t).dump(),
            R"({"id":"t1","dir":"down","home":"","homeName":"","share":"","path":"","name":"a.jpg","size":5,)"
            R"("done":0,"state":"queued","err":"err.s.busy","errMsg":"busy","speed":0.0,"local":"/d/a.jpg",)"
            R"("final":"a.jpg","started":7,"finished":9})");
}

}  // namespace
}  // namespace kb::app
