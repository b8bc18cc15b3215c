#include "internal/node/thumbs/image.hpp"

#include <algorithm>
#include <cstddef>

namespace kb::node::thumbs {

namespace {

// One source box along one axis: [from, to) in picture coordinates, sampled every `step`.
struct Span {
  std::int64_t from;
  std::int64_t to;
  std::int64_t step;
};

Span box(std::int64_t origin, std::int64_t i, std::int64_t source, std::int64_t target) {
  const std::int64_t from = origin + i * source / target;
  std::int64_t to = origin + (i + 1) * source / target;
  if (to <= from) to = from + 1;
  return {from, to, std::max<std::int64_t>(1, (to - from) / 4)};
}

}  // namespace

Size target_size(int width, int height, int bound) {
  if (width <= bound && height <= bound) return {width, height};
  const auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
  if (w < h) return {static_cast<int>(std::max<std::int64_t>(1, w * bound / h)), bound};
  return {bound, static_cast<int>(std::max<std::int64_t>(1, h * bound / w))};
}

Image downscale(const Image& src, int bound) { return downscale_to(src, target_size(src.width, src.height, bound)); }

Image downscale_to(const Image& src, Size target) {
  Image out;
  out.width = target.width;
  out.height = target.height;
  out.rgba.resize(static_cast<std::size_t>(target.width) * static_cast<std::size_t>(target.height) * 4);
  const std::size_t stride = static_cast<std::size_t>(src.width) * 4;
  std::uint8_t* dst = out.rgba.data();
  for (int y = 0; y < target.height; ++y) {
    const Span rows = box(src.top, y, src.height, target.height);
    for (int x = 0; x < target.width; ++x) {
      const Span cols = box(src.left, x, src.width, target.width);
      std::uint32_t r = 0, g = 0, b = 0, a = 0, n = 0;
      for (std::int64_t sy = rows.from; sy < rows.to; sy += rows.step) {
        const std::uint8_t* row = src.rgba.data() + static_cast<std::size_t>(sy - src.top) * stride;
        for (std::int64_t sx = cols.from; sx < cols.to; sx += cols.step) {
          const std::uint8_t* p = row + static_cast<std::size_t>(sx - src.left) * 4;
          // 16-bit values, premultiplied by alpha.
          const std::uint32_t pa = p[3];
          r += (p[0] * 0x101u) * pa / 0xff;
          g += (p[1] * 0x101u) * pa / 0xff;
          b += (p[2] * 0x101u) * pa / 0xff;
          a += pa * 0x101u;
          ++n;
        }
      }
      dst[0] = static_cast<std::uint8_t>((r / n) >> 8);
      dst[1] = static_cast<std::uint8_t>((g / n) >> 8);
      dst[2] = static_cast<std::uint8_t>((b / n) >> 8);
      dst[3] = static_cast<std::uint8_t>((a / n) >> 8);
      dst += 4;
    }
  }
  return out;
}

}  // namespace kb::node::thumbs
