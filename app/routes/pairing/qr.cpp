#include "app/routes/pairing/qr.hpp"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "app/app.hpp"
#include "app/errs.hpp"
#include "internal/util/text/format.hpp"

namespace kb::app {
namespace {

constexpr int kQuietModules = 4;

struct QrFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
};

}  // namespace

Result<std::string> qr_png(std::string_view text, int pixels) {
  const std::string z(text);  // the encoder wants a terminated string
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString(z.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return fail(util::sprintf("encode qr code: %s", std::strerror(errno)));

  // Whole pixels per module; what is left over widens the white border evenly.
  const int modules = code->width + 2 * kQuietModules;
  const int scale = pixels / modules;
  if (scale < 1) return fail("qr code does not fit the image");
  const int offset = (pixels - modules * scale) / 2 + kQuietModules * scale;

  std::vector<png_byte> gray(static_cast<std::size_t>(pixels) * pixels, 0xff);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        png_byte* row = gray.data() + static_cast<std::size_t>(offset + y * scale + dy) * pixels;
        std::memset(row + offset + x * scale, 0, static_cast<std::size_t>(scale));
      }
    }
  }

  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(pixels);
  img.height = static_cast<png_uint_32>(pixels);
  img.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, gray.data(), 0, nullptr)) {
    return fail(std::string("write png: ") + img.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, gray.data(), 0, nullptr)) {
    return fail(std::string("write png: ") + img.message);
  }
  out.resize(size);
  return out;
}

Handler pairing_qr_route(App& a) {
  return [&a](Request&, Response& res) -> Task<Reply> {
    const std::string uri = a.pair_uri();
    if (uri.empty()) co_return Reply(uerr("err.pairoff", "pairing mode is off"));
    auto png = qr_png(uri);
    if (!png) co_return Reply(png.error());
    res.status = 200;
    res.set("Content-Type", "image/png");
    res.set("Cache-Control", "no-store");
    res.body = std::move(*png);
    co_return Reply();
  };
}

}  // namespace kb::app
