// How a peer's share-relative path meets the file system. A path is checked segment by
// segment (clean_rel), resolved through the links inside the share to a real path that
// must lie within the share's real root, and then opened from the root's descriptor
// beneath the root without following any link, so a link swapped in between the two
// steps cannot lead outside. Everything that creates or renames inside a share works
// relative to a folder's descriptor.
//
// Failures that go back to the peer are errors whose message is the share protocol's
// code: kBadPath, kNotFound, kForbidden, kBusy.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/error.hpp"

namespace kb::node {

inline constexpr std::string_view kBadPath = "bad_path";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kBusy = "busy";

// The names of partial uploads: ".incoming-" ... ".part".
bool is_part_name(std::string_view name);

// An owned file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The segments of a share-relative path ("/"-separated; empty segments skipped, so the
// empty list is the share's root). Fails with kBadPath for a text over 4096 bytes or not
// valid UTF-8 and for a segment that is "." or "..", holds one of \ : * ? " < > | or a
// control character, ends in "." or a blank, or whose part before the first "." is a
// reserved device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9, in any
// letter case, blanks trimmed); with kNotFound for a partial upload's name. The first
// failing segment decides.
Result<std::vector<std::string>> clean_rel(std::string_view p);

// Whether `path` is `root` or lies below it: byte for byte, whole components only, with
// "/" as the separator ("/a/bc" is not within "/a/b").
bool within(std::string_view root, std::string_view path);

// A target inside a share, resolved and opened.
struct Resolved {
  std::filesystem::path root_path;  // the real path of the share's root
  std::filesystem::path path;       // the real path of the target
  std::string rel;                  // the target relative to the real root, "." for the root
  Fd root;                          // the real root, opened O_PATH | O_DIRECTORY
  Fd fd;                            // the target, opened for reading unless `opened` is false
  struct stat st {};                // the target's details, read from `fd`
  bool opened = true;               // false: `fd` is O_PATH, this process may not read the target

  bool is_dir() const { return S_ISDIR(st.st_mode); }
  bool is_regular() const { return S_ISREG(st.st_mode); }
};

// Resolves the share-relative path `p` inside the share folder `root`:
//  1. clean_rel (its error is returned);
//  2. the root's links are resolved to its real path, else kNotFound;
//  3. the real root and the segments are joined and their links resolved: a target that
//     does not exist gives kNotFound, any other failure kBadPath;
//  4. the result must be within the real root, else kBadPath;
//  5. when `data_dir` is given, a target at or under its real path gives kForbidden;
//  6. the link-free remainder is opened from the root's descriptor beneath it, following
//     no link (openat2 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS); a
//     link met there (swapped in since step 3) or any other failure gives kBadPath, a
//     target gone meanwhile kNotFound;
//  7. only a folder or a regular file counts as found: FIFOs, sockets and devices give
//     kNotFound, and they are looked at through O_PATH only, never opened.
// A folder comes back opened with O_RDONLY | O_DIRECTORY, a file with O_RDONLY; both
// close on exec. A folder or file this process may not read comes back with O_PATH and
// `opened` false, so that what reads it decides what that means.
Result<Resolved> resolve_in(const std::filesystem::path& root, std::string_view p,
                            const std::filesystem::path& data_dir = {});

// Creates the folder `name` in the folder `dir` (a descriptor) with rights 0755, or
// else the first free one of "name (1)" to "name (999)", under name_mutex; gives the
// name it got. An existing entry moves on to the next candidate; any other failure is
// returned; "no free name" after 1,000 candidates.
Result<std::string> make_dir_unique(int dir, std::string_view name);

// Opens the partial file `name` in the folder `dir` for writing with rights 0644, never
// through a link (O_NOFOLLOW) and without blocking on a special file; only a regular file
// is accepted (kNotFound otherwise). The file is held with an exclusive lock for as
// long as the descriptor is open: while another writer holds it the answer is kBusy.
// With `append` writes go to its end, otherwise it is emptied first (after the lock is
// held, so a writer never sees its file truncated under it).
Result<Fd> open_part_file(int dir, std::string_view name, bool append);

// The size of the regular file `name` in the folder `dir`, links not followed; -1 when
// there is none.
std::int64_t file_size_at(int dir, std::string_view name);

// Renames inside one folder (the final move of an upload) are rename_unique_at with the
// folder's descriptor on both sides (internal/node/transfer/filename.hpp).

}  // namespace kb::node
