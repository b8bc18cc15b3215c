// JPEG through libturbojpeg: header, scaled decode and the thumbnails' encoder.
#include <turbojpeg.h>

#include <memory>

#include "internal/node/thumbs/detail/formats.hpp"

namespace kb::node::thumbs {

namespace {

struct TjClose {
  void operator()(void* h) const { tjDestroy(h); }
};
using Tj = std::unique_ptr<void, TjClose>;

std::unexpected<Error> tj_error(const Tj& tj, std::string_view what) {
  return fail(std::string(what) + ": " + tjGetErrorStr2(tj.get()));
}

// Warnings (a truncated scan, corrupt data) end the decode as errors, and a progressive
// picture with an absurd number of scans is refused instead of decoded for minutes.
constexpr int kDecodeFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

}  // namespace

namespace detail {

Result<Header> jpeg_header(Bytes data) {
  Tj tj(tjInitDecompress());
  if (!tj) return fail("jpeg: no decoder");
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data.data(), data.size(), &w, &h, &subsamp, &colorspace) != 0) {
    return tj_error(tj, "jpeg header");
  }
  Header out;
  out.format = Format::jpeg;
  out.width = w;
  out.height = h;
  out.frame = {0, 0, w, h};
  return out;
}

Result<Image> jpeg_decode(Bytes data, const Header& header, Size cover) {
  const int w = static_cast<int>(header.width), h = static_cast<int>(header.height);
  tjscalingfactor best{1, 1};
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  for (int i = 0; factors != nullptr && i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;  // never enlarge
    const int sw = TJSCALED(w, f), sh = TJSCALED(h, f);
    if (sw >= cover.width && sh >= cover.height &&
        static_cast<std::int64_t>(sw) * sh < static_cast<std::int64_t>(TJSCALED(w, best)) * TJSCALED(h, best)) {
      best = f;
    }
  }
  Image img;
  img.width = TJSCALED(w, best);
  img.height = TJSCALED(h, best);
  img.rgba.resize(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4);
  Tj tj(tjInitDecompress());
  if (!tj) return fail("jpeg: no decoder");
  if (tjDecompress2(tj.get(), data.data(), data.size(), img.rgba.data(), img.width, 0, img.height, TJPF_RGBA,
                    kDecodeFlags) != 0) {
    return tj_error(tj, "jpeg decode");
  }
  return img;
}

}  // namespace detail

Result<std::string> encode_jpeg(const Image& image, int quality) {
  if (image.width <= 0 || image.height <= 0) return fail("jpeg encode: empty image");
  Tj tj(tjInitCompress());
  if (!tj) return fail("jpeg: no encoder");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.get(), image.rgba.data(), image.width, 0, image.height, TJPF_RGBA, &buf, &size, TJSAMP_420,
                  quality, 0) != 0) {
    tjFree(buf);
    return tj_error(tj, "jpeg encode");
  }
  std::string out(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  return out;
}

}  // namespace kb::node::thumbs
