#include "internal/node/thumbs/codec.hpp"

#include <algorithm>
#include <string_view>

#include "internal/node/thumbs/detail/formats.hpp"

namespace kb::node::thumbs {

namespace {

bool starts_with(Bytes data, std::string_view magic) {
  return data.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), data.begin(),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

bool too_large(std::int64_t w, std::int64_t h) { return w <= 0 || h <= 0 || w * h > kMaxPixels; }

}  // namespace

Result<Header> read_header(Bytes data) {
  Result<Header> h;
  if (starts_with(data, "\xff\xd8")) {
    h = detail::jpeg_header(data);
  } else if (starts_with(data, "\x89PNG\r\n\x1a\n")) {
    h = detail::png_header(data);
  } else if (starts_with(data, "GIF87a") || starts_with(data, "GIF89a")) {
    h = detail::gif_header(data);
  } else {
    return fail("unknown image format");
  }
  if (!h) return h;
  // Sides are at most 2^32 in every format, so the products cannot overflow.
  if (too_large(h->width, h->height) || too_large(h->frame.width, h->frame.height)) return fail("image too large");
  const auto& f = h->frame;
  if (f.left < 0 || f.top < 0 || f.left + f.width > h->width || f.top + f.height > h->height) {
    return fail("frame outside the picture");
  }
  return h;
}

Result<Image> decode(Bytes data, Size cover) {
  auto h = read_header(data);
  if (!h) return std::unexpected(h.error());
  switch (h->format) {
    case Format::jpeg:
      return detail::jpeg_decode(data, *h, cover);
    case Format::png:
      return detail::png_decode(data, *h);
    case Format::gif:
      return detail::gif_decode(data, *h);
  }
  return fail("unknown image format");
}

}  // namespace kb::node::thumbs
