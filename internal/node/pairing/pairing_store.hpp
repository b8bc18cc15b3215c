// The paired-device store over "paired_peers.json": which remote devices may use this
// home, their permission on each share and their inbox switch. Every read hands out
// copies. A right that is lowered or taken away closes the device's connections at once,
// through a hook the node wires to its server host.
//
// Lock rule: the store's mutex is never held while a hook runs, so the hooks may take
// the node's own mutex (which may itself be held while the store is read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/node/events.hpp"
#include "internal/util/error.hpp"
#include "internal/util/text/json.hpp"

namespace kb::node {

// A remote device paired with this home, as stored in "paired_peers.json" and handed to
// on_paired.
struct PairedDevice {
  std::string id;                             // base58 peer id; the store's key
  std::string name;                           // the cleaned name the device sent, "device" when none
  std::int64_t added = 0;                     // Unix milliseconds
  std::int64_t last_seen = 0;                 // Unix milliseconds
  std::optional<bool> inbox;                  // unset: allowed
  std::map<std::string, std::string> grants;  // share id -> "r" or "rw"

  bool inbox_allowed() const { return inbox.value_or(true); }
  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

// One record as the file and the state's device list write it (see encode_paired_file).
util::Json to_json(const PairedDevice& d);

// "paired_peers.json" as written: the records in the given order, keys "id", "name",
// "added", "last_seen", "inbox" (only when set), "grants" (only when not empty),
// indented by two blanks, no line break at the end; "[]" when empty.
std::string encode_paired_file(const std::vector<PairedDevice>& devices);
// The records of the file in file order. Fails when the text is not a JSON array of
// records with fields of the right types; ids are not checked here.
Result<std::vector<PairedDevice>> decode_paired_file(std::string_view text);

// Permission level: "rw" 2, "r" 1, anything else 0.
int perm_level(std::string_view perm);

class PairedStore {
 public:
  static constexpr std::size_t kMaxDevices = 64;
  static constexpr std::string_view kFileName = "paired_peers.json";

  // What the store needs of the rest of the node; each hook may be left empty.
  struct Hooks {
    // Closes every connection of the server host to the peer (nothing when no server
    // host runs or the text is no peer id).
    std::function<void(const std::string& peer)> close_peer;
    // Whether the share store holds the share.
    std::function<bool(const std::string& share_id)> share_exists;
    // Raises the share store's revision.
    std::function<void()> bump_shares;
    std::function<void(const Event&)> emit;
  };

  explicit PairedStore(std::filesystem::path data_dir, Hooks hooks = {},
                       std::function<std::int64_t()> now_millis = nullptr);

  // Empties the store and fills it from the file, removing a "paired_peers.json.tmp"
  // that an interrupted save left. A missing file is no error. A file
  // that cannot be read, or whose content does not parse, gives the error and leaves the
  // store empty; content that does not parse is first renamed aside to
  // "paired_peers.json.bad" (or ".bad.N" when that exists), so nothing is lost. Records
  // whose id is no peer id are skipped; a later record with the same id wins.
  Result<void> load();

  std::size_t count() const;
  bool has(std::string_view id) const;
  // Sets last_seen to now, in memory only; ignored for a peer that is not paired.
  void touch(std::string_view id);
  std::int64_t last_seen(std::string_view id) const;  // 0 when not paired
  std::optional<PairedDevice> get(std::string_view id) const;
  // "r", "rw", or empty when the device or its grant on the share is missing.
  std::string perm(std::string_view id, std::string_view share_id) const;
  // Copies of all records, oldest first.
  std::vector<PairedDevice> list_paired() const;
  // The same records shared, copied again only after a change, with a number that grows
  // with every change (last_seen included), so readers can keep what they built from them.
  struct Listing {
    std::uint64_t revision = 0;
    std::shared_ptr<const std::vector<PairedDevice>> devices;
  };
  Listing listing() const;

  // Stores a device that just paired, unless kMaxDevices are stored already, and saves.
  // When the save fails the device is taken out again, so the caller refuses the pairing
  // as busy, and the warning "[SEC] save paired list failed: %v" is emitted.
  enum class AddStatus { Added, Full, SaveFailed };
  struct AddResult {
    AddStatus status = AddStatus::Added;
    Error error;  // the save error when SaveFailed
  };
  AddResult add_device(const PairedDevice& d);

  // Sets one device's permission on one share: "r", "rw", or "none" / empty to remove it.
  // Errors: "bad permission", "unknown share", "unknown device", or the save error (then
  // nothing changes, closes or is announced). Lowering the level closes the device's
  // connections.
  Result<void> set_grant(const std::string& peer, const std::string& share_id, std::string perm);
  // Allows or forbids the device to send files; forbidding closes its connections. A
  // save error changes nothing.
  Result<void> set_inbox(const std::string& peer, bool allowed);
  // Removes a deleted share from every device's grants and closes those devices'
  // connections. A save error is ignored.
  void drop_share_grants(const std::string& share_id);
  // Unpairs a device; true when it was paired. When the save fails the device stays
  // paired, the warning "[SEC] save paired list failed: %v" is emitted and the save
  // error is returned.
  Result<bool> remove_paired(const std::string& peer);

 private:
  std::vector<PairedDevice> sorted_locked() const;
  std::optional<PairedDevice> find_locked(std::string_view id) const;
  // Puts back the record `id` had before a change whose save failed (none: removes it).
  void restore_locked(const std::string& id, std::optional<PairedDevice> before);
  Result<void> save_locked();
  // Called under the lock by every call that may change a record.
  void changing_locked();
  void emit(const Event& e) const;

  const std::filesystem::path dir_;
  const std::filesystem::path path_;
  const Hooks hooks_;
  const std::function<std::int64_t()> now_;
  mutable std::mutex mu_;
  std::map<std::string, PairedDevice, std::less<>> m_;
  std::uint64_t revision_ = 1;
  mutable Listing listing_;  // of revision_ once built
};

}  // namespace kb::node
