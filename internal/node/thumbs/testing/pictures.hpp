// Pictures for tests and benchmarks, encoded here with the formats' own libraries so
// that the decoders meet files they did not write themselves.
#pragma once

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kb::node::thumbs::testing {

// Opaque RGBA pixels of a smooth pattern, so JPEG sizes stay realistic.
inline std::vector<std::uint8_t> pattern(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  std::uint8_t* p = px.data();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x, p += 4) {
      p[0] = static_cast<std::uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = static_cast<std::uint8_t>((x + y) & 0xff);
      p[3] = 0xff;
    }
  }
  return px;
}

inline std::string jpeg_of(int w, int h, int quality = 90) {
  const auto px = pattern(w, h);
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, px.data(), w, 0, h, TJPF_RGBA, &buf, &size, TJSAMP_420, quality, 0);
  tjDestroy(tj);
  if (rc != 0) throw std::runtime_error("tjCompress2 failed");
  std::string out(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  return out;
}

// The width and height a JPEG's header gives.
inline std::pair<int, int> jpeg_size(const std::string& jpeg) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h, &sub, &cs);
  tjDestroy(tj);
  return {w, h};
}

// An 8-bit RGBA PNG of `rgba` (w × h pixels).
inline std::string png_of(int w, int h, const std::vector<std::uint8_t>& rgba) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png write failed");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, std::size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) png_write_row(png, rgba.data() + static_cast<std::size_t>(y) * w * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline std::string png_of(int w, int h) { return png_of(w, h, pattern(w, h)); }

// A GIF with a logical screen of sw × sh and one frame at (left, top) of fw × fh whose
// pixel at (x, y) has colour index (x + y) % 4 of a four-colour table (black, red,
// green, blue); index `transparent` is transparent when it is 0 to 3.
inline std::string gif_of(int sw, int sh, int left, int top, int fw, int fh, int transparent = -1) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* g, const GifByteType* data, int n) {
        static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), n);
        return n;
      },
      &err);
  if (gif == nullptr) throw std::runtime_error("EGifOpen failed");
  const GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifSetGifVersion(gif, true);
  bool ok = EGifPutScreenDesc(gif, sw, sh, 2, 0, map) == GIF_OK;
  if (ok && transparent >= 0) {
    const GifByteType gce[4] = {0x01, 0, 0, static_cast<GifByteType>(transparent)};
    ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce) == GIF_OK;
  }
  ok = ok && EGifPutImageDesc(gif, left, top, fw, fh, false, nullptr) == GIF_OK;
  std::vector<GifPixelType> line(static_cast<std::size_t>(fw));
  for (int y = 0; ok && y < fh; ++y) {
    for (int x = 0; x < fw; ++x) line[x] = static_cast<GifPixelType>((x + y) % 4);
    ok = EGifPutLine(gif, line.data(), fw) == GIF_OK;
  }
  GifFreeMapObject(map);
  if (EGifCloseFile(gif, &err) != GIF_OK || !ok) throw std::runtime_error("gif write failed");
  return out;
}

}  // namespace kb::node::thumbs::testing
