// Spool files of the multipart routes: the content of an uploaded file goes straight from
// the request into a file in the data folder's "tmp", never whole into memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/server/multipart.hpp"

namespace kb::app {

struct SpoolFile {
  int fd = -1;
  std::filesystem::path path;
};

// A new file "<prefix><random>" in `dir` (rights 0600), open for reading and writing.
Result<SpoolFile> create_spool(const std::filesystem::path& dir, std::string_view prefix);

// Copies the rest of the current part into `fd` and rewinds it; gives the byte count.
Task<Result<std::int64_t>> spool_part(MultipartReader& form, int fd);

// The first `max` bytes of the current part with blanks trimmed; the rest is skipped with
// the part.
Task<Result<std::string>> read_form_field(MultipartReader& form, std::size_t max);

}  // namespace kb::app
