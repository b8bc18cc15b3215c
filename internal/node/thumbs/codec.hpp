// The picture formats a thumbnail is made from (JPEG, PNG, GIF), read from bytes in
// memory, and the JPEG encoder of the thumbnails. Every decoder checks what it reads:
// truncated, inconsistent or oversized data is an error, never a crash or a hang.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/node/thumbs/image.hpp"
#include "internal/util/error.hpp"

namespace kb::node::thumbs {

enum class Format { jpeg, png, gif };

// No picture may have more pixels than this, checked from its header before decoding.
inline constexpr std::int64_t kMaxPixels = 50'000'000;

// What a picture's header tells. For a GIF, width and height are the logical screen's
// and `frame` is the first frame's rectangle on it; for the others `frame` is the
// whole picture.
struct Header {
  Format format = Format::jpeg;
  std::int64_t width = 0;
  std::int64_t height = 0;
  struct {
    std::int64_t left = 0, top = 0, width = 0, height = 0;
  } frame;
};

using Bytes = std::span<const std::uint8_t>;

// Recognises the format by its signature and reads the header only. Fails for an
// unknown format, an unreadable header, or (after reading it) a side of 0 or a pixel
// count above kMaxPixels ("image too large"); a GIF's first frame counts as well.
Result<Header> read_header(Bytes data);

// Decodes the whole picture (a GIF: its first frame, placed at its own position on the
// screen). A JPEG may come out reduced by the decoder's own scaling, to the smallest
// size that is still at least `cover` in both directions; the others come out whole.
// Checks the header as read_header does before decoding anything.
Result<Image> decode(Bytes data, Size cover);

// Baseline JPEG of the colours as they are (alpha dropped), 4:2:0, at `quality`.
Result<std::string> encode_jpeg(const Image& image, int quality);

}  // namespace kb::node::thumbs
