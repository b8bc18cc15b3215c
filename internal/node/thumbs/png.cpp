// PNG through libpng, from memory. libpng reports errors by longjmp, so every call that
// can fail sits in a small function that owns no C++ objects.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "internal/node/thumbs/detail/formats.hpp"

namespace kb::node::thumbs::detail {

namespace {

class PngReader {
 public:
  explicit PngReader(Bytes data) : data_(data) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, &PngReader::on_error, &PngReader::on_warning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  ~PngReader() { png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  bool ok() const { return png_ != nullptr && info_ != nullptr; }
  std::unexpected<Error> error(std::string_view what) const { return fail(std::string(what) + ": " + message_); }

  // Reads the chunks before the image data.
  bool read_info() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_set_read_fn(png_, this, &PngReader::on_read);
    png_read_info(png_, info_);
    return true;
  }

  png_uint_32 width() const { return png_get_image_width(png_, info_); }
  png_uint_32 height() const { return png_get_image_height(png_, info_); }

  // Asks for 8-bit RGBA rows whatever the stored form, and gives the number of passes.
  bool to_rgba(int& passes) {
    if (setjmp(png_jmpbuf(png_))) return false;
    const int type = png_get_color_type(png_, info_);
    const int depth = png_get_bit_depth(png_, info_);
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
    if ((type & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(png_);
    if (png_get_valid(png_, info_, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png_);
    if (depth == 16) png_set_strip_16(png_);
    if ((type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png_);
    png_set_filler(png_, 0xff, PNG_FILLER_AFTER);  // only where there is no alpha
    passes = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    return png_get_rowbytes(png_, info_) == static_cast<std::size_t>(width()) * 4;
  }

  // Reads every row of every pass into `rgba` (height rows of width × 4 bytes), then
  // the chunks after the image data.
  bool read_rows(std::uint8_t* rgba, int passes) {
    if (setjmp(png_jmpbuf(png_))) return false;
    const std::size_t stride = static_cast<std::size_t>(width()) * 4;
    const png_uint_32 rows = height();
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < rows; ++y) png_read_row(png_, rgba + y * stride, nullptr);
    }
    png_read_end(png_, nullptr);
    return true;
  }

 private:
  static void on_read(png_structp png, png_bytep out, std::size_t n) {
    auto* self = static_cast<PngReader*>(png_get_io_ptr(png));
    if (n > self->data_.size() - self->pos_) png_error(png, "truncated data");
    std::memcpy(out, self->data_.data() + self->pos_, n);
    self->pos_ += n;
  }
  static void on_error(png_structp png, png_const_charp msg) {
    auto* self = static_cast<PngReader*>(png_get_error_ptr(png));
    std::strncpy(self->message_, msg != nullptr ? msg : "error", sizeof self->message_ - 1);
    png_longjmp(png, 1);
  }
  static void on_warning(png_structp, png_const_charp) {}

  Bytes data_;
  std::size_t pos_ = 0;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  char message_[128] = {};
};

}  // namespace

Result<Header> png_header(Bytes data) {
  PngReader r(data);
  if (!r.ok()) return fail("png: no decoder");
  if (!r.read_info()) return r.error("png header");
  Header h;
  h.format = Format::png;
  h.width = r.width();
  h.height = r.height();
  h.frame = {0, 0, h.width, h.height};
  return h;
}

Result<Image> png_decode(Bytes data, const Header& header) {
  PngReader r(data);
  if (!r.ok()) return fail("png: no decoder");
  if (!r.read_info()) return r.error("png header");
  if (r.width() != header.width || r.height() != header.height) return fail("png: header changed");
  int passes = 1;
  if (!r.to_rgba(passes)) return r.error("png");
  Image img;
  img.width = static_cast<int>(header.width);
  img.height = static_cast<int>(header.height);
  img.rgba.resize(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4);
  if (!r.read_rows(img.rgba.data(), passes)) return r.error("png decode");
  return img;
}

}  // namespace kb::node::thumbs::detail
