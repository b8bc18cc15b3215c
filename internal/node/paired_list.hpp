// The ids of the paired devices, as the hosts and the stream gates need them: how many
// there are, whether a peer is one of them, and when each was last seen. Reads
// "paired_peers.json" once; it never writes it. Stands in for the paired-device store
// until that store lands, which then takes its place behind the same three questions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/node/pairing_store.hpp"
#include "internal/util/error.hpp"

namespace kb::node {

class PairedList {
 public:
  explicit PairedList(std::filesystem::path file) : path_(std::move(file)) {}

  // Empties the list and fills it from the file. A missing file leaves it empty without
  // error; a file that cannot be read or is not a JSON array of records with a text "id"
  // gives the error and leaves it empty. Records whose id is no peer id are skipped.
  Result<void> load();

  std::size_t count() const;
  bool has(std::string_view id) const;
  // Sets the peer's last-seen time to now (Unix milliseconds); ignored when not paired.
  void touch(std::string_view id);
  // The last-seen time, 0 when not paired.
  std::int64_t lastSeen(std::string_view id) const;
  // The device's id, last-seen time and inbox switch, as the store's get gives them.
  std::optional<PairedDevice> get(std::string_view id) const;

 private:
  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::map<std::string, PairedDevice, std::less<>> seen_;
};

}  // namespace kb::node
