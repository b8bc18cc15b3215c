// libFuzzer target: the picture decoders (JPEG, PNG, GIF) on arbitrary bytes, as a
// thumbnail reads them: header, decode for a 64-pixel bound, downscale. Whatever decodes
// must have the size the header promised (or the JPEG scale that covers the target).
#include <cstdlib>

#include "internal/node/thumbs/codec.hpp"
#include "internal/node/thumbs/image.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kb::node::thumbs;
  const Bytes bytes(data, size);
  auto header = read_header(bytes);
  if (!header) return 0;
  check(header->width > 0 && header->height > 0 && header->width * header->height <= kMaxPixels);
  const Size target = target_size(static_cast<int>(header->frame.width), static_cast<int>(header->frame.height), 64);
  auto img = decode(bytes, target);
  if (!img) return 0;
  check(img->width >= target.width && img->height >= target.height);
  check(img->width <= header->frame.width && img->height <= header->frame.height);
  check(img->rgba.size() == static_cast<std::size_t>(img->width) * static_cast<std::size_t>(img->height) * 4);
  const Image small = downscale_to(*img, target);
  check(small.width == target.width && small.height == target.height);
  return 0;
}
