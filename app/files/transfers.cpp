#include "app/files/transfers.hpp"

#include <algorithm>
#include <system_error>

#include "app/errs.hpp"
#include "internal/node/wire/text.hpp"
#include "internal/util/text/format.hpp"

namespace kb::app {

namespace {

int xfer_state_rank(const std::string& state) {
  if (state == "running") return 0;
  if (state == "queued") return 1;
  if (state == "failed") return 2;
  if (state == "done") return 3;
  return 4;
}

bool xfer_is_cancel(const Error& e) { return e.code() == std::make_error_code(std::errc::operation_canceled); }

void xfer_remove_file(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

util::Json transfer_json(const Transfer& t) {
  util::Json j{{"id", t.id},     {"dir", t.dir},   {"home", t.home}, {"homeName", t.home_name}, {"share", t.share},
               {"path", t.path}, {"name", t.name}, {"size", t.size}, {"done", t.done},          {"state", t.state}};
  if (!t.err.empty()) j["err"] = t.err;
  if (!t.err_msg.empty()) j["errMsg"] = t.err_msg;
  j["speed"] = t.speed;
  if (!t.local.empty()) j["local"] = t.local;
  if (!t.final_name.empty()) j["final"] = t.final_name;
  j["started"] = t.started;
  if (t.finished != 0) j["finished"] = t.finished;
  return j;
}

void sort_for_display(std::vector<Transfer>& newest_first) {
  std::stable_sort(newest_first.begin(), newest_first.end(), [](const Transfer& a, const Transfer& b) {
    return xfer_state_rank(a.state) < xfer_state_rank(b.state);
  });
}

Transfers::Transfers(Executor ex, TransferOps ops, std::shared_ptr<node::WanClock> clock)
    : ex_(ex), ops_(std::move(ops)), clock_(std::move(clock)), wake_(ex, false), stopped_(ex, true) {}

Transfers::~Transfers() = default;

std::shared_ptr<Transfers> Transfers::start(Executor ex, TransferOps ops, std::shared_ptr<node::WanClock> clock) {
  if (!clock) clock = node::system_wan_clock();
  std::shared_ptr<Transfers> q(new Transfers(ex, std::move(ops), std::move(clock)));
  for (int i = 0; i < 2; ++i) asio::co_spawn(asio::make_strand(ex), q->worker(), asio::detached);
  return q;
}

std::int64_t Transfers::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch()).count();
}

Transfer Transfers::add(Transfer t) {
  Transfer out;
  {
    std::lock_guard lk(mu_);
    ++seq_;
    t.id = "t" + std::to_string(seq_);
    t.state = "queued";
    t.started = now_ms();
    auto job = std::make_shared<Job>();
    job->t = std::move(t);
    out = job->t;
    list_.push_back(std::move(job));
    if (list_.size() > kMaxTransfers) {
      std::size_t excess = list_.size() - kMaxTransfers;
      std::deque<std::shared_ptr<Job>> kept;
      for (auto& j : list_) {
        if (excess > 0 && (j->t.state == "done" || j->t.state == "cancelled")) {
          --excess;
          continue;
        }
        kept.push_back(std::move(j));
      }
      list_.swap(kept);
    }
  }
  wake_.set();
  return out;
}

std::vector<Transfer> Transfers::snapshot() const {
  std::vector<Transfer> out;
  {
    std::lock_guard lk(mu_);
    out.reserve(list_.size());
    for (auto it = list_.rbegin(); it != list_.rend(); ++it) out.push_back((*it)->t);
  }
  sort_for_display(out);
  return out;
}

void Transfers::cancel(const std::string& id) {
  std::lock_guard lk(mu_);
  for (auto& j : list_) {
    if (j->t.id != id) continue;
    if (j->t.state != "queued" && j->t.state != "running") return;
    j->t.state = "cancelled";
    j->t.finished = now_ms();
    // Resets what the operation is blocked in; it never comes back to this lock.
    if (j->cancel) j->cancel->cancel();
    if (j->t.tmp) delete_later(j->t.local);
    return;
  }
}

void Transfers::retry(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    for (auto& j : list_) {
      if (j->t.id != id) continue;
      if (j->t.state == "failed") {
        j->t.state = "queued";
        j->t.err.clear();
        j->t.err_msg.clear();
        j->t.finished = 0;
      }
      break;
    }
  }
  wake_.set();
}

void Transfers::clear() {
  std::lock_guard lk(mu_);
  std::deque<std::shared_ptr<Job>> kept;
  for (auto& j : list_) {
    if (j->t.state == "queued" || j->t.state == "running") {
      kept.push_back(std::move(j));
    } else if (j->t.tmp && !j->t.local.empty()) {
      xfer_remove_file(j->t.local);
    }
  }
  list_.swap(kept);
}

void Transfers::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& j : list_) {
      if (j->cancel) j->cancel->cancel();
    }
  }
  stopped_.set();
}

void Transfers::delete_later(std::string path) {
  if (ops_.post) {
    ops_.post([path = std::move(path)] { xfer_remove_file(path); });
  } else {
    xfer_remove_file(path);
  }
}

Task<void> Transfers::worker() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) co_return;
    }
    if (auto job = next()) {
      co_await run(std::move(job));
      wake_.set();  // an idle worker looks again
      continue;
    }
    co_await (wake_.wait() || stopped_.wait());
  }
}

std::shared_ptr<Transfers::Job> Transfers::next() {
  std::lock_guard lk(mu_);
  for (auto& j : list_) {
    if (j->t.state != "queued") continue;
    j->t.state = "running";
    j->last_t = clock_->now();
    return j;
  }
  return nullptr;
}

void Transfers::progress(Job& job, std::int64_t done, std::int64_t total) {
  std::lock_guard lk(mu_);
  job.t.done = done;
  job.t.size = total;
  const auto now = clock_->now();
  const auto elapsed = now - job.last_t;
  if (elapsed < kSpeedSample) return;
  const double secs = std::chrono::duration<double>(elapsed).count();
  const double rate = static_cast<double>(done - job.last_b) / secs;
  job.t.speed = job.t.speed == 0 ? rate : 0.6 * job.t.speed + 0.4 * rate;
  job.last_t = now;
  job.last_b = done;
}

Task<void> Transfers::limit(util::Cancel& handle, bool& expired) {
  co_await clock_->sleep(kTransferLimit);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  expired = true;
  handle.cancel();
  // Ends when the operation has stopped and this wait is cancelled.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(use_tuple);
}

Task<Result<std::string>> Transfers::operate(std::shared_ptr<Job> job, node::PeerAddrs home, util::Cancel& handle) {
  std::string dir;
  std::string share;
  std::string path;
  std::string name;
  std::string local;
  std::int64_t done = 0;
  {
    std::lock_guard lk(mu_);
    dir = job->t.dir;
    share = job->t.share;
    path = job->t.path;
    name = job->t.name;
    local = job->t.local;
    done = job->t.done;
  }
  node::Progress report = [this, job](std::int64_t d, std::int64_t total) { progress(*job, d, total); };
  if (dir == "down") {
    if (local.empty()) {
      const auto folder = ops_.download_dir();
      std::error_code ec;
      // A folder made here gets 0755; one that exists keeps its rights.
      if (std::filesystem::create_directories(folder, ec)) {
        std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
      }
      local = ops_.unique_dest(folder, name).string();
      std::lock_guard lk(mu_);
      job->t.local = local;
    }
    auto r = co_await ops_.download(&handle, std::move(home), std::move(report), share, path, local);
    if (!r) co_return std::unexpected(r.error());
    co_return std::filesystem::path(local).filename().string();
  }
  auto file = node::FdSource::open(local);
  if (!file) co_return std::unexpected(file.error());
  auto r = co_await ops_.upload(&handle, std::move(home), **file, share, path, name, done > 0, std::move(report));
  file->reset();
  co_return r;
}

Task<void> Transfers::run(std::shared_ptr<Job> job) {
  using namespace asio::experimental::awaitable_operators;
  util::Cancel handle;
  bool expired = false;
  std::string home;
  {
    std::lock_guard lk(mu_);
    job->cancel = &handle;
    job->last_b = job->t.done;
    home = job->t.home;
    // Cancelled or stopped between next and here: the handle starts out stopped.
    if (job->t.state == "cancelled" || stopping_) handle.cancel();
  }
  Result<std::string> out = std::unexpected(Error("not run"));
  auto peer = ops_.target(home);
  if (!peer) {
    out = std::unexpected(peer.error());
  } else {
    auto both = co_await (operate(job, std::move(*peer), handle) || limit(handle, expired));
    if (both.index() == 0) out = std::move(std::get<0>(both));
  }
  if (expired && !out) out = std::unexpected(Error("context deadline exceeded"));

  bool logged = false;
  Transfer fin;
  {
    std::lock_guard lk(mu_);
    job->cancel = nullptr;
    job->t.speed = 0;
    auto& t = job->t;
    if (t.state == "cancelled") {
      // stopped by cancel: nothing more changes
    } else if (!out && xfer_is_cancel(out.error())) {
      t.state = "cancelled";
    } else if (!out) {
      t.state = "failed";
      t.err = share_err_code(out.error());
      t.err_msg = out.error().message();
      t.finished = now_ms();
    } else {
      t.state = "done";
      t.final_name = *out;
      t.done = t.size;
      t.finished = now_ms();
      if (t.tmp) {
        xfer_remove_file(t.local);
        t.local.clear();
      }
      logged = true;
      fin = t;
    }
  }
  if (logged && ops_.log) {
    auto log = ops_.log;
    auto line = [log, fin] {
      log("send", fin.dir == "down" ? "ev.download" : "ev.upload",
          node::Vars{{"name", fin.home_name}, {"file", fin.final_name}, {"size", node::human_size(fin.size)}},
          util::sprintf("[XFER] %s %s (%d bytes) %s", fin.dir, fin.final_name, fin.size, fin.home_name));
    };
    if (ops_.post) {
      ops_.post(line);
    } else {
      line();
    }
  }
}

}  // namespace kb::app
