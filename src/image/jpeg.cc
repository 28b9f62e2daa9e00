/*
 * Decodes and encodes JPEG through TurboJPEG handles that are released on every return path.
 * Decoding reads the header first, checks the claimed size, and only then allocates the image that
 * the library writes into. Encoding lets the library allocate the output and copies it into a
 * vector.
 */
#include "image/jpeg.h"

#include <turbojpeg.h>

#include <memory>
#include <string>

#include "image/codec_limits.h"

namespace zarvo::image {

namespace {

struct HandleCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct JpegBufferFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// Copying into a string keeps the message independent of the handle that holds it.
std::string error_text(void* handle) { return tjGetErrorStr2(handle); }

// libjpeg reports running out of data only as a warning and pads the rest of
// the picture with gray; a half-gray frame is not a picture we want.
bool is_fatal(void* handle) {
  if (tjGetErrorCode(handle) == TJERR_FATAL) return true;
  return error_text(handle).find("Premature end") != std::string::npos;
}

}  // namespace

Result<Image> decode_jpeg(std::span<const uint8_t> bytes) {
  Handle handle(tjInitDecompress());
  if (!handle) return make_error("Failed to initialise JPEG decoder", ErrorKind::kInternal);
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  // The header call supplies the dimensions and colour space needed to size the buffer, so it has
  // to precede the decompression.
  if (tjDecompressHeader3(handle.get(), bytes.data(), bytes.size(), &width, &height, &subsamp,
                          &colorspace) != 0) {
    return make_errorf(ErrorKind::kParse, "Invalid JPEG: {}", error_text(handle.get()));
  }
  const bool gray = colorspace == TJCS_GRAY;
  const PixelFormat format = gray ? PixelFormat::kGray8 : PixelFormat::kRgb8;
  // This has to stay ahead of the Image constructor, which allocates and zeroes the full buffer.
  ZARVO_TRY(check_decoded_size(width, height, channel_count(format)));
  Image image(width, height, format);
  // A nonzero result can be a mere warning, so is_fatal decides whether the pixels are kept. The
  // pitch of 0 means tightly packed rows, which is how Image stores them.
  if (tjDecompress2(handle.get(), bytes.data(), bytes.size(), image.mutable_data().data(),
                    width, 0, height, gray ? TJPF_GRAY : TJPF_RGB, 0) != 0 &&
      is_fatal(handle.get())) {
    return make_errorf(ErrorKind::kParse, "Invalid JPEG: {}", error_text(handle.get()));
  }
  return image;
}

Result<std::vector<uint8_t>> encode_jpeg(const Image& image, int quality) {
  if (quality < 1 || quality > 100) {
    return make_errorf(ErrorKind::kInvalidInput, "JPEG quality {} is outside 1..100", quality);
  }
  if (image.empty()) {
    return make_error("Cannot encode an empty image as JPEG", ErrorKind::kInvalidInput);
  }
  // The recursion goes one level deep, since the converted image is kRgb8.
  if (image.format() == PixelFormat::kRgba8) return encode_jpeg(to_rgb8(image), quality);
  const bool gray = image.format() == PixelFormat::kGray8;
  Handle handle(tjInitCompress());
  if (!handle) return make_error("Failed to initialise JPEG encoder", ErrorKind::kInternal);
  // A null pointer makes TurboJPEG allocate the output buffer itself.
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const int rc = tjCompress2(handle.get(), image.data().data(), image.width(), 0,
                             image.height(), gray ? TJPF_GRAY : TJPF_RGB, &out, &out_size,
                             gray ? TJSAMP_GRAY : TJSAMP_420, quality, 0);
  // Ownership is taken before `rc` is tested, so a buffer left by a failed call is freed as well.
  std::unique_ptr<unsigned char, JpegBufferFree> owned(out);
  if (rc != 0) {
    return make_errorf(ErrorKind::kInternal, "JPEG encoding failed: {}",
                       error_text(handle.get()));
  }
  return std::vector<uint8_t>(out, out + out_size);
}

}  // namespace zarvo::image
