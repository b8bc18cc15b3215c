// The parts of the home's info and share protocols that need no stream: reading a
// request, the rights check, folder pages, MIME types, entity tags and the names of
// partial uploads. The handlers themselves are ShareService::handle_info and handle_share.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/node/shares/share.hpp"
#include "internal/util/error.hpp"
#include "internal/util/text/json.hpp"

namespace kb::node {

inline constexpr std::string_view kReadOnly = "read_only";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kIoError = "io_error";

// One request of the share protocol; absent keys read as empty or zero.
struct ShareReq {
  std::string op, share, path, dir, name, cursor, sort, q;
  std::int64_t limit = 0, offset = 0, size = 0, max = 0;
  std::optional<std::int64_t> length;  // null or absent: to the end
  util::Json cmd;                      // null when absent
};

// Reads a request object. Keys match exactly, else without regard to letter case;
// unknown keys are ignored; null reads as absent. Fails on a value of the wrong type
// (a number with a fraction where an integer belongs included) and on anything but an
// object or null.
Result<ShareReq> parse_share_req(const util::Json& j);

// The refusal code of `op` on `share` for a device with permission `perm` ("", "r",
// "rw"); empty when it is allowed. In order: a missing share, no permission or a
// disabled share "forbidden"; not a folder share "unsupported"; "put" and "mkdir"
// without "rw" "read_only".
std::string_view authorize_code(const std::optional<Share>& share, std::string_view perm, std::string_view op);

// Unicode simple lower case of each character; a byte that is not UTF-8 becomes U+FFFD.
std::string lower_text(std::string_view s);
// `s` with each byte that is not UTF-8 replaced by U+FFFD.
std::string valid_text(std::string_view s);

// One entry of a folder page.
struct LsEntry {
  std::string name;  // as the folder holds it
  bool dir = false;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // Unix seconds
  std::int64_t mtime_ns = 0;
  int cnt = -1;  // folders: names read, at most 10,000; -1 when it could not be opened
};

// Sorts by `sort`, stable, folders first: "name_desc", "mtime_asc", "mtime_desc",
// "size_desc", anything else lower-cased names ascending. Entries come in byte order
// of their names, and equal keys keep it.
void sort_entries(std::vector<LsEntry>& entries, std::string_view sort);

// The cursor's start index: empty is 0; fails for text that is no decimal integer or
// a negative one.
std::optional<std::int64_t> parse_cursor(std::string_view cursor);

// The answer of "ls" for `entries` (all matching, sorted): the page from `start` of
// `limit` entries (below 1: 200; above 500: 500), halved until the answer fits one frame.
util::Json ls_page(const std::vector<LsEntry>& entries, std::int64_t start, std::int64_t limit);

// {"n", "t", "sz" o, "mt" o, "mime" o, "th" o, "cnt" o} of one entry.
util::Json entry_json(const LsEntry& e);

// The MIME type for a file name: the own table of common types, then the system's
// table (/etc/mime.types), else "application/octet-stream".
std::string mime_of(std::string_view name);
// The same over a given system table text (lines "type ext ext ..."; "#" comments).
std::string mime_of(std::string_view name, std::string_view system_table);

// The file size and its modification time in nanoseconds, in lower-case hex, "%x-%x".
std::string etag_of(const struct stat& st);

// ".incoming-" + 16 hex digits of SHA-256 over peer, folder, name and size (decimal),
// joined by zero bytes, + ".part".
std::string part_name_for(std::string_view peer, std::string_view folder, std::string_view name, std::int64_t size);

}  // namespace kb::node
