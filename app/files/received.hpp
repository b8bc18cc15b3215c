// The files that reached this home: those sent to the receive folder and those uploaded
// into a shared folder, kept in "received.json" in the data folder (the newest 200), and
// the list the interface shows, which reads the receive folder afresh each time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_log.hpp"
#include "internal/node/events.hpp"
#include "internal/util/text/json.hpp"

namespace kb::app {

inline constexpr std::size_t kMaxReceivedRecords = 200;
inline constexpr std::size_t kMaxReceivedListed = 100;
inline constexpr std::size_t kMaxShareRecordsListed = 30;

struct RecvEntry {
  std::string name;
  std::int64_t size = 0;
  std::string from;       // the paired device's name, else the sender's peer id
  std::int64_t time = 0;  // Unix milliseconds
  std::string kind;       // "inbox" or "share"
  std::string into;       // for "share": the share's name

  friend bool operator==(const RecvEntry&, const RecvEntry&) = default;
};

// {"name", "size", "from", "time", "kind", "into"} in this order, "into" left out when
// empty.
util::Json to_json(const RecvEntry& e);

class ReceivedStore {
 public:
  // The name of a paired device with this peer id, or empty when none is paired.
  using PairedName = std::function<std::string(const std::string& peer)>;

  ReceivedStore(std::filesystem::path file, WallClock now);

  // Reads the file; a missing or unreadable one leaves no records, and one that does not
  // decode is first moved aside to "received.json.bad" (or ".bad.N").
  void load();
  // Keeps a file received into the inbox (`ev::File`) or uploaded into a share
  // (`ev::SharePut`) as a record and saves the file (a failed write is ignored: the next
  // one catches up); other events are ignored.
  void record(const node::Event& e, const PairedName& paired_name);
  // The records, oldest first.
  std::vector<RecvEntry> records() const;
  // The files now in `recv_dir` (the sender from the records) and the latest 30 uploads
  // into shares, newest first, at most 100.
  std::vector<RecvEntry> list(const std::filesystem::path& recv_dir) const;
  // How many entries of `list` lie within the last 24 hours.
  std::int64_t recent_count(const std::filesystem::path& recv_dir) const;

 private:
  const std::filesystem::path file_;
  const WallClock now_;
  mutable std::mutex mu_;
  std::vector<RecvEntry> received_;  // oldest first; guarded by mu_
};

}  // namespace kb::app
