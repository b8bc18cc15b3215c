// The settings store: the persistent choices of one installation in settings.json,
// read through Get (a private copy) and changed through Update (apply and save under
// one lock).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/settings/datetime.hpp"
#include "internal/util/error.hpp"
#include "internal/util/text/json.hpp"

namespace kb::settings {

// One home that this (remote) device paired with.
struct PairedHost {
  std::string id;                  // "id": the home's peer id (base58)
  std::string name;                // "name"
  std::vector<std::string> addrs;  // "addrs": multiaddrs
  std::string added{kZeroTime};    // "added": RFC 3339 (see datetime.hpp)
  bool legacy = false;             // "legacy", left out when false
  std::int64_t last_seen = 0;      // "lastSeen": Unix ms, left out when 0

  bool operator==(const PairedHost&) const = default;
};

// {"id", "name", "addrs", "added", "legacy" (when set), "lastSeen" (when not 0)}.
util::Json to_json(const PairedHost& h);

// The record of settings.json, fields in the order the file holds them. Fields marked
// "omitted" are left out of the file while empty, zero or false.
struct Settings {
  std::string role;               // "role": "host", "remote" or empty before the choice
  std::string lang;               // "lang": a code of i18n::Languages
  std::string recv_dir;           // "recvDir"
  bool host_on = false;           // "hostOn": start sharing at launch
  std::string device_name;        // "deviceName", omitted
  std::int64_t max_file_mb = 0;   // "maxFileMB", omitted
  std::vector<PairedHost> hosts;  // "hosts", in the order saved
  std::string selected;           // "selected": id of the selected home
  std::string registered_exe;     // "registeredExe", omitted; kept as read, unused
  std::string theme;              // "theme", omitted: "light", "dark" or empty
  std::string download_dir;       // "downloadDir", omitted
  std::string view;               // "view", omitted: "grid" or "list"
  std::string sort;               // "sort", omitted
  bool setup_done = false;        // "setupDone", omitted
  std::string update_every;       // "updateEvery", omitted
  bool firewall_asked = false;    // "firewallAsked", omitted
  std::string firewall_mode;      // "firewallMode", omitted
  std::string relays;             // "relays", omitted
  std::string update_key;         // "updateKey", omitted: 64 hex, the update signing key

  bool operator==(const Settings&) const = default;
};

// The file-size limits a home offers, in MiB; any other value means 2 GiB.
inline constexpr std::array<std::int64_t, 5> kMaxFileOptions{100, 500, 2048, 4096, 10240};
bool is_max_file_option(std::int64_t mb);
// The largest file a home accepts, in bytes.
std::int64_t max_file_bytes(const Settings& s);

// What Open found in the file.
struct LoadReport {
  enum class Outcome {
    loaded,
    missing,     // no file yet
    unreadable,  // the file could not be read; error says why
    set_aside,   // the file did not parse and was renamed to set_aside_as
  };
  Outcome outcome = Outcome::missing;
  Error error;
  std::filesystem::path set_aside_as;
};

class Store {
 public:
  // Loads the file; see Open. A "<file>.tmp" that an interrupted save left is removed.
  explicit Store(std::filesystem::path path);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A copy of the current settings, the list of homes included.
  Settings get() const;

  // Calls `change` on a copy of the current settings under the store's lock and saves
  // it (folder made 0700, "<file>.tmp" written 0600 and renamed over the file); only a
  // saved copy becomes current. A failure is returned and memory and file stay as they
  // were. `change` must not call Get or Update.
  Result<void> update(const std::function<void(Settings&)>& change);
  // Like update, but the change stays in memory when the save fails: for the start-up
  // defaults, which are derived the same way at every start until one is saved.
  Result<void> apply_default(const std::function<void(Settings&)>& change);

  const std::filesystem::path& path() const { return path_; }
  const LoadReport& load_report() const { return report_; }

 private:
  const std::filesystem::path path_;
  Result<void> save_locked(const Settings& s) const;

  LoadReport report_;
  mutable std::mutex mu_;
  Settings s_;
};

// Opens the store of settings.json at `path`. It never fails: a missing or unreadable
// file leaves every setting empty, and a file that does not parse is first renamed to
// "<name>.bad" so nothing is lost. Keys the record does not know are dropped at the next
// save.
std::unique_ptr<Store> open(std::filesystem::path path);

// The file's text for `s`: two blanks per level, keys in the record's order, no line
// break at the end, "<", ">" and "&" escaped.
std::string encode(const Settings& s);
// Reads a file's text; keys match exactly or else without regard to letter case, null
// reads like a missing key, and a value of the wrong JSON type is an error.
Result<Settings> decode(std::string_view text);

// Stores "updateEvery" when the value is exactly "1h", "6h", "24h" or "off" (the save's
// result is not looked at); ignores any other value.
void set_update_every(Store& store, std::string_view value);

}  // namespace kb::settings
