// The share store over "shares.json": the home's shares in the order they were added and
// the revision that rises with every change of the list or of a permission, so that a
// paired device knows when its cached share list is stale.
//
// One mutex guards the list, the revision and the writing of the file; no other lock is
// taken while it is held, and no callback runs under it. Reads hand out copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/node/shares/share.hpp"
#include "internal/util/error.hpp"

namespace kb::node {

// "shares.json" as written: {"rev": revision, "shares": [...]} indented by two blanks
// (the shares as to_json writes them, "shares" never null), no line break at the end.
std::string encode_share_file(std::int64_t rev, const std::vector<Share>& shares);
struct ShareFile {
  std::int64_t rev = 0;
  std::vector<Share> shares;
};
// Reads the file's text; "shares" null or absent reads as no shares. Fails when the text
// is not such an object or a share has a field of the wrong type.
Result<ShareFile> decode_share_file(std::string_view text);

class ShareStore {
 public:
  static constexpr std::string_view kFileName = "shares.json";

  explicit ShareStore(std::filesystem::path file);

  // Empties the store and fills it from the file. A missing file is no error and leaves
  // the store empty at revision 0. A read failure is returned; content that does not
  // decode is first renamed aside ("shares.json.bad", or ".bad.N" when that exists) and
  // its error returned, so nothing is lost. A device share with neither ports nor a
  // control driver gets the ports [80] and web port 80, in memory only.
  Result<void> load();

  // Raises the revision by one and saves; a save failure is ignored.
  void bump();
  std::int64_t rev() const;
  // Copies of all shares in stored order.
  std::vector<Share> list() const;
  // A copy of the share with this id.
  std::optional<Share> get(std::string_view id) const;
  bool exists(std::string_view id) const;

  // Appends a share, raises the revision and saves. The save error is returned; the
  // share stays added.
  Result<void> add(Share s);
  // Runs `change` on the share with this id under the mutex. When `change` fails,
  // nothing changes and its error is returned; otherwise the revision is raised and the
  // file saved, and the save error is returned. An unknown id gives "unknown share";
  // with `device_only`, so does a share that is not a device share.
  Result<void> update(std::string_view id, bool device_only, const std::function<Result<void>(Share&)>& change);
  // Takes the share with this id out of the list, keeping the order of the others; when
  // one was removed, raises the revision and saves (a save failure is ignored). Gives the
  // removed share.
  std::optional<Share> remove(std::string_view id);
  // Runs `change` on the whole list under the mutex; when it answers true the file is
  // saved without raising the revision (for settings that peers do not see, such as a
  // driver's configuration). Gives the save error.
  Result<void> change_quietly(const std::function<bool(std::vector<Share>&)>& change);

 private:
  Result<void> save_locked();

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::int64_t rev_ = 0;       // guarded by mu_
  std::vector<Share> shares_;  // guarded by mu_
};

}  // namespace kb::node
