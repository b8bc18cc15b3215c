// A streaming reader of multipart/form-data bodies: parts come one after another and
// their contents are read in pieces, so a large upload never sits in memory whole. The
// buffer is fixed, and the headers of a part are bounded.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/server/http.hpp"

namespace kb::app {

inline constexpr std::size_t kMultipartBuffer = 64 * 1024;
inline constexpr std::size_t kMaxPartHeader = 8 * 1024;
inline constexpr std::size_t kMaxBoundary = 70;

// The boundary of a "multipart/form-data" Content-Type.
Result<std::string> form_boundary(std::string_view content_type);

struct FormPart {
  std::string name;      // the form field ("name" of Content-Disposition form-data)
  std::string filename;  // as sent, empty when none
  Fields headers;
};

class MultipartReader {
 public:
  // Reads the body's next bytes into the buffer; 0 at its end.
  using Source = std::function<Task<Result<std::size_t>>(std::span<char>)>;

  MultipartReader(std::string boundary, Source source);

  // Skips what is left of the current part and gives the next one's headers; nullopt
  // after the closing boundary.
  Task<Result<std::optional<FormPart>>> next_part();
  // The next bytes of the current part's content into `out`; 0 at the part's end.
  Task<Result<std::size_t>> read(std::span<char> out);

 private:
  Task<Result<bool>> fill();  // false at the end of the body
  Task<Result<std::string>> line();
  std::string_view avail() const { return {buf_.data() + pos_, end_ - pos_}; }

  const std::string delim_;  // CRLF "--" boundary
  Source source_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool in_part_ = true;  // the preamble counts as a part that nobody reads
  bool closed_ = false;  // the closing boundary was seen
};

}  // namespace kb::app
