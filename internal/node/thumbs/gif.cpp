// GIF through giflib, from memory: the logical screen and the first frame only. The
// records after the first image are never read, so an animation costs one frame.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "internal/node/thumbs/detail/formats.hpp"

namespace kb::node::thumbs::detail {

namespace {

struct GifSource {
  Bytes data;
  std::size_t pos = 0;
};

int read_source(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const std::size_t k = std::min(static_cast<std::size_t>(std::max(n, 0)), src->data.size() - src->pos);
  std::memcpy(out, src->data.data() + src->pos, k);
  src->pos += k;
  return static_cast<int>(k);
}

struct GifClose {
  void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};

// The file positioned at the first frame's pixels, with what came before them.
struct FirstFrame {
  GifSource source;
  std::unique_ptr<GifFileType, GifClose> gif;
  int transparent = -1;  // from the last graphic control block before the frame
};

std::unexpected<Error> gif_error(std::string_view what, int code) {
  const char* text = GifErrorString(code);
  return fail(std::string(what) + ": " + (text != nullptr ? text : "error"));
}

// Opens the file and reads up to the first frame's descriptor (no pixels).
Result<void> open_first_frame(Bytes data, FirstFrame& f) {
  f.source.data = data;
  int code = 0;
  f.gif.reset(DGifOpen(&f.source, read_source, &code));
  if (!f.gif) return gif_error("gif header", code);
  GifFileType* gif = f.gif.get();
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) != GIF_OK) return gif_error("gif", gif->Error);
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type == TERMINATE_RECORD_TYPE) return fail("gif: no image");
    if (type != EXTENSION_RECORD_TYPE) return fail("gif: bad record");
    int ext_code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &ext_code, &block) != GIF_OK) return gif_error("gif", gif->Error);
    if (ext_code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
      f.transparent = (block[1] & 0x01) != 0 ? block[4] : -1;
    }
    while (block != nullptr) {
      if (DGifGetExtensionNext(gif, &block) != GIF_OK) return gif_error("gif", gif->Error);
    }
  }
  if (DGifGetImageDesc(gif) != GIF_OK) return gif_error("gif", gif->Error);
  return {};
}

}  // namespace

Result<Header> gif_header(Bytes data) {
  FirstFrame f;
  if (auto r = open_first_frame(data, f); !r) return std::unexpected(r.error());
  const GifFileType* gif = f.gif.get();
  Header h;
  h.format = Format::gif;
  h.width = gif->SWidth;
  h.height = gif->SHeight;
  h.frame = {gif->Image.Left, gif->Image.Top, gif->Image.Width, gif->Image.Height};
  return h;
}

Result<Image> gif_decode(Bytes data, const Header& header) {
  FirstFrame f;
  if (auto r = open_first_frame(data, f); !r) return std::unexpected(r.error());
  GifFileType* gif = f.gif.get();
  const GifImageDesc& desc = gif->Image;
  if (desc.Left != header.frame.left || desc.Top != header.frame.top || desc.Width != header.frame.width ||
      desc.Height != header.frame.height) {
    return fail("gif: header changed");
  }
  const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
  if (map == nullptr) return fail("gif: no colour table");
  // A transparent index past the table widens it with transparent entries.
  const int colours = std::max(map->ColorCount, f.transparent + 1);
  std::uint8_t palette[256][4] = {};
  for (int i = 0; i < std::min(map->ColorCount, 256); ++i) {
    palette[i][0] = map->Colors[i].Red;
    palette[i][1] = map->Colors[i].Green;
    palette[i][2] = map->Colors[i].Blue;
    palette[i][3] = 0xff;
  }
  if (f.transparent >= 0) std::memset(palette[f.transparent], 0, 4);

  Image img;
  img.width = desc.Width;
  img.height = desc.Height;
  img.left = desc.Left;
  img.top = desc.Top;
  img.rgba.resize(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4);
  std::vector<GifPixelType> line(static_cast<std::size_t>(img.width));
  // Interlaced rows arrive in four passes: every 8th from 0, every 8th from 4, every
  // 4th from 2, every 2nd from 1.
  static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  const int passes = desc.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const int start = desc.Interlace ? kStart[pass] : 0, step = desc.Interlace ? kStep[pass] : 1;
    for (int y = start; y < img.height; y += step) {
      if (DGifGetLine(gif, line.data(), img.width) != GIF_OK) return gif_error("gif decode", gif->Error);
      std::uint8_t* out = img.rgba.data() + static_cast<std::size_t>(y) * img.width * 4;
      for (int x = 0; x < img.width; ++x, out += 4) {
        if (line[x] >= colours) return fail("gif: pixel outside the colour table");
        std::memcpy(out, palette[line[x]], 4);
      }
    }
  }
  return img;
}

}  // namespace kb::node::thumbs::detail
