// The transfer queue: every download from a paired home's share and every upload into one,
// in memory only. Two worker tasks take the queued jobs oldest first and run each through
// the share client; the routes add, cancel, retry and clear jobs and show copies of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/node/events.hpp"
#include "internal/node/pairing/pairlink.hpp"
#include "internal/node/reach/wake.hpp"
#include "internal/node/reach/wan/clock.hpp"
#include "internal/node/shares/client/share_client.hpp"
#include "internal/node/transfer/file_source.hpp"
#include "internal/util/async/asio.hpp"
#include "internal/util/async/cancel.hpp"
#include "internal/util/text/json.hpp"

namespace kb::app {

inline constexpr std::size_t kMaxTransfers = 300;
inline constexpr std::chrono::hours kTransferLimit{12};
inline constexpr std::chrono::milliseconds kSpeedSample{700};
// The names of upload spool files in the data folder's "tmp".
inline constexpr std::string_view kSpoolPrefix = "up-";

// One download or upload job.
struct Transfer {
  std::string id;         // "t1", "t2", ...
  std::string dir;        // "down" or "up"
  std::string home;       // the home's peer id as asked; empty: the selected home
  std::string home_name;  // at the time it was queued
  std::string share;
  std::string path;  // download: the file in the share; upload: the receiving folder
  std::string name;  // download: the wished local name; upload: the name to store under
  std::int64_t size = 0;
  std::int64_t done = 0;
  std::string state;  // "queued", "running", "failed", "done" or "cancelled"
  std::string err;
  std::string err_msg;
  double speed = 0;           // bytes per second, smoothed
  std::string local;          // download: the destination; upload: the file sent
  std::string final_name;     // download: the last element of local; upload: the home's name
  std::int64_t started = 0;   // Unix ms
  std::int64_t finished = 0;  // Unix ms
  bool tmp = false;           // local is a spool file that the queue deletes
};

// The record as the state shows it, keys in a fixed order.
util::Json transfer_json(const Transfer& t);

// Puts jobs listed newest first into display order: running, queued, failed, done,
// cancelled, keeping their order within one state.
void sort_for_display(std::vector<Transfer>& newest_first);

// What a job runs on: the real ones go to the app's home list, the node's share client and
// the event log; tests put fakes in.
struct TransferOps {
  // The paired home `home` (the selected one when empty), or an error such as "err.nohost".
  std::function<Result<node::PeerAddrs>(const std::string& home)> target;
  // The folder that receives downloads.
  std::function<std::filesystem::path()> download_dir;
  // A reserved free path for a file name in a folder.
  std::function<std::filesystem::path(const std::filesystem::path&, std::string_view)> unique_dest;
  std::function<Task<Result<std::int64_t>>(util::Cancel* c, node::PeerAddrs home, node::Progress progress,
                                           std::string share, std::string path, std::filesystem::path dest)>
      download;
  // Gives the name the home stored the file under.
  std::function<Task<Result<std::string>>(util::Cancel* c, node::PeerAddrs home, node::FdSource& file,
                                          std::string share, std::string dir, std::string name, bool resume,
                                          node::Progress progress)>
      upload;
  // One event-log line.
  std::function<void(std::string kind, std::string key, node::Vars vars, std::string text)> log;
  // Where the log line of a finished job and the deletion of a cancelled spool file run, off
  // the caller's task.
  std::function<void(std::function<void()>)> post;
};

class Transfers : public std::enable_shared_from_this<Transfers> {
 public:
  // Makes the empty queue and starts its two workers on `ex`. `clock` gives the wall time,
  // the speed samples and the jobs' time limit.
  static std::shared_ptr<Transfers> start(Executor ex, TransferOps ops, std::shared_ptr<node::WanClock> clock);
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Gives the job its id, "queued" and its start time, appends it, drops the oldest done
  // or cancelled jobs beyond 300, and wakes a worker.
  Transfer add(Transfer t);
  // Copies of all jobs: running, queued, failed, done, cancelled; newest first in each.
  std::vector<Transfer> snapshot() const;
  // A queued or running job becomes "cancelled"; a running one stops at once.
  void cancel(const std::string& id);
  // A failed job is queued again in its place; a worker is woken in any case.
  void retry(const std::string& id);
  // Drops every job that is neither queued nor running, deleting their spool files.
  void clear();
  // Ends the workers once their jobs have stopped; running jobs are stopped and keep
  // their state. For the end of the process and for tests.
  void stop();

 private:
  struct Job {
    Transfer t;
    util::Cancel* cancel = nullptr;  // set only while the job runs
    std::chrono::system_clock::time_point last_t;
    std::int64_t last_b = 0;
  };

  Transfers(Executor ex, TransferOps ops, std::shared_ptr<node::WanClock> clock);
  std::int64_t now_ms() const;
  Task<void> worker();
  std::shared_ptr<Job> next();
  Task<void> run(std::shared_ptr<Job> job);
  Task<Result<std::string>> operate(std::shared_ptr<Job> job, node::PeerAddrs home, util::Cancel& handle);
  Task<void> limit(util::Cancel& handle, bool& expired);
  void progress(Job& job, std::int64_t done, std::int64_t total);
  void delete_later(std::string path);

  const Executor ex_;
  const TransferOps ops_;
  const std::shared_ptr<node::WanClock> clock_;
  node::Wake wake_;     // one pending signal at most
  node::Wake stopped_;  // latched by stop

  mutable std::mutex mu_;  // the list and every field of every job in it
  std::deque<std::shared_ptr<Job>> list_;
  std::uint64_t seq_ = 0;
  bool stopping_ = false;
};

}  // namespace kb::app
