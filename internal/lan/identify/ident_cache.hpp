// The identity cache: what the device fingerprints of earlier scans found, by MAC and by
// address, kept in `lan_ident.json` for 45 days, so a device that did not answer its
// fingerprint this time keeps its identity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "internal/lan/device.hpp"

namespace kb::lan {

inline constexpr std::int64_t kIdentMaxAgeSeconds = 3'888'000;  // 45 days

struct IdentEntry {
  std::string brand;
  std::string model;
  std::string name;
  std::string type;
  std::string mac;
  std::int64_t seen = 0;  // Unix seconds of the scan that stored it

  bool operator==(const IdentEntry&) const = default;
};

class IdentCache {
 public:
  using UnixClock = std::function<std::int64_t()>;

  // An empty path keeps the cache in memory only. The file is read on first use.
  explicit IdentCache(std::filesystem::path path = {}, UnixClock now = {});

  // The scan's end: stores every live fingerprint, drops entries older than 45 days,
  // saves on change, then gives the other records their cached identity. Holds the
  // collector's mutex throughout.
  void apply(Collector& c);

  // The cached brand, model, name and type of a record; all empty without a valid entry.
  FpResult cached(const Device& d);

  // Points the cache at another file and forgets what was loaded, so the next use reads
  // it again.
  void reset(std::filesystem::path path);

  std::map<std::string, IdentEntry> entries();

 private:
  void load_locked();
  void save_locked();

  std::mutex mu_;
  std::filesystem::path path_;
  UnixClock now_;
  bool loaded_ = false;
  std::map<std::string, IdentEntry> map_;
};

// The process's cache, which every scan uses; the application points it at
// `lan_ident.json` in its data folder at start.
IdentCache& shared_ident_cache();

std::string ident_cache_json(const std::map<std::string, IdentEntry>& entries);

}  // namespace kb::lan
