#include "image/png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "image/codec_limits.h"

namespace zarvo::image {

namespace {

// Input cursor handed to libpng's read callback.
struct Source {
  std::span<const uint8_t> bytes;
  size_t offset = 0;
};

// libpng reports errors by calling this, which must not return; the message
// is kept for the error value.
struct ErrorState {
  char message[200] = {};
};

void on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof(state->message), "%s", message);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_from_source(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (source->bytes.size() - source->offset < length) png_error(png, "unexpected end of data");
  std::memcpy(out, source->bytes.data() + source->offset, length);
  source->offset += length;
}

// Owns the libpng read and info structures.
class PngReader {
 public:
  PngReader() {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors_, on_error, on_warning);
    if (png_) info_ = png_create_info_struct(png_);
  }
  ~PngReader() { png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  bool valid() const { return png_ && info_; }
  png_structp png() { return png_; }
  png_infop info() { return info_; }
  std::unexpected<Error> error() const {
    return make_errorf(ErrorKind::kParse, "Invalid PNG: {}", errors_.message);
  }

 private:
  ErrorState errors_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// Reads the header and asks libpng for 8-bit gray, RGB or RGBA rows.
// Returns false after a libpng error. No C++ object lives in this frame, so
// the long jump skips no destructor.
bool read_header(PngReader& reader, Source* source) {
  png_structp png = reader.png();
  png_infop info = reader.info();
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, source, read_from_source);
  png_read_info(png, info);
  const int color_type = png_get_color_type(png, info);
  png_set_expand(png);  // palette to RGB, low-bit gray to 8 bits, tRNS to alpha
  png_set_scale_16(png);
  if (color_type == PNG_COLOR_TYPE_GRAY_ALPHA ||
      (color_type == PNG_COLOR_TYPE_GRAY && png_get_valid(png, info, PNG_INFO_tRNS))) {
    png_set_gray_to_rgb(png);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool read_rows(PngReader& reader, png_bytepp rows) {
  if (setjmp(png_jmpbuf(reader.png()))) return false;
  png_read_image(reader.png(), rows);
  png_read_end(reader.png(), nullptr);
  return true;
}

}  // namespace

Result<Image> decode_png(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
    return make_error("Invalid PNG: not a PNG signature", ErrorKind::kParse);
  }
  PngReader reader;
  if (!reader.valid()) return make_error("Failed to initialise PNG decoder", ErrorKind::kInternal);
  Source source{bytes, 0};
  if (!read_header(reader, &source)) return reader.error();
  const png_uint_32 width = png_get_image_width(reader.png(), reader.info());
  const png_uint_32 height = png_get_image_height(reader.png(), reader.info());
  const int channels = png_get_channels(reader.png(), reader.info());
  if (channels != 1 && channels != 3 && channels != 4) {
    return make_errorf(ErrorKind::kParse, "Invalid PNG: unsupported layout of {} channels",
                       channels);
  }
  const auto format = static_cast<PixelFormat>(channels);
  ZARVO_TRY(check_decoded_size(width, height, channels));
  Image image(width, height, format);
  std::vector<png_bytep> rows(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.mutable_row(y);
  if (!read_rows(reader, rows.data())) return reader.error();
  return image;
}

}  // namespace zarvo::image
