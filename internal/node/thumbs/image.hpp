// Pixels as the thumbnail code handles them, and the box-sampling scaler that turns a
// decoded picture into a thumbnail.
#pragma once

#include <cstdint>
#include <vector>

namespace kb::node::thumbs {

// A rectangle of 8-bit RGBA pixels, four bytes each, rows without padding. The
// rectangle's top-left corner sits at (left, top) of its picture (a GIF frame on its
// logical screen). A decoded picture holds colours without alpha premultiplied; what
// `downscale` makes holds them premultiplied, so transparent areas are black.
struct Image {
  int width = 0;
  int height = 0;
  int left = 0;
  int top = 0;
  std::vector<std::uint8_t> rgba;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The thumbnail size of a width × height picture for a bounding square: unchanged when
// both fit, otherwise the longer side becomes the bound and the other follows by integer
// division, never below 1.
Size target_size(int width, int height, int bound);

// Scales `src` to target_size(src.width, src.height, bound).
Image downscale(const Image& src, int bound);

// Scales `src` to exactly `target`, sampling a few pixels of each target pixel's source
// box (every quarter of the box in each direction) and averaging their premultiplied
// 16-bit colours. `target` is at most the source's size in each direction.
Image downscale_to(const Image& src, Size target);

}  // namespace kb::node::thumbs
