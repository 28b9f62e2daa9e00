#include "perception/face_alignment.h"

#include <cmath>

#include "image/resize.h"

namespace zarvo::perception {
namespace {

// Float to u32 by truncation, saturating; not-a-number gives 0.
std::uint32_t to_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967295.0f) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

image::Affine2x3 estimate_similarity_transform(std::span<const Point2, 5> source,
                                               std::span<const Point2, 5> reference) {
  // Double precision inside: the sums of products of centred coordinates
  // lose digits in single precision for faces far from the origin.
  double scx = 0, scy = 0, dcx = 0, dcy = 0;
  for (std::size_t k = 0; k < 5; ++k) {
    scx += source[k].x;
    scy += source[k].y;
    dcx += reference[k].x;
    dcy += reference[k].y;
  }
  scx /= 5;
  scy /= 5;
  dcx /= 5;
  dcy /= 5;
  double sxx = 0, syy = 0, sxy = 0, syx = 0, source_spread = 0, reference_spread = 0;
  for (std::size_t k = 0; k < 5; ++k) {
    const double sx = source[k].x - scx, sy = source[k].y - scy;
    const double dx = reference[k].x - dcx, dy = reference[k].y - dcy;
    sxx += dx * sx;
    syy += dy * sy;
    sxy += dx * sy;
    syx += dy * sx;
    source_spread += std::hypot(sx, sy);
    reference_spread += std::hypot(dx, dy);
  }
  const double rotation_fit = std::hypot(sxx + syy, syx - sxy);
  const double reflection_fit = std::hypot(sxx - syy, syx + sxy);
  double q00, q01, q10, q11;
  if (reflection_fit > rotation_fit) {
    const double beta = std::atan2(syx + sxy, sxx - syy);
    q00 = std::cos(beta);
    q01 = std::sin(beta);
    q10 = std::sin(beta);
    q11 = -std::cos(beta);
  } else {
    const double alpha = std::atan2(syx - sxy, sxx + syy);
    q00 = std::cos(alpha);
    q01 = -std::sin(alpha);
    q10 = std::sin(alpha);
    q11 = std::cos(alpha);
  }
  const double scale = (reference_spread / 5) / (source_spread / 5);
  const double a00 = scale * q00, a01 = scale * q01, a10 = scale * q10, a11 = scale * q11;
  const double tx = dcx - (a00 * scx + a01 * scy);
  const double ty = dcy - (a10 * scx + a11 * scy);
  return {static_cast<float>(a00), static_cast<float>(a01), static_cast<float>(tx),
          static_cast<float>(a10), static_cast<float>(a11), static_cast<float>(ty)};
}

Result<image::Image> align_face(const image::Image& image, std::span<const float, 10> landmarks,
                                std::uint32_t size) {
  std::array<Point2, 5> points;
  for (std::size_t k = 0; k < 5; ++k) points[k] = {landmarks[2 * k], landmarks[2 * k + 1]};
  const image::Affine2x3 transform = estimate_similarity_transform(points, kReferenceLandmarks112);
  return image::warp_affine(image::to_rgba8(image), transform, size, size);
}

Result<image::Image> naive_face_crop(const image::Image& image, std::span<const float> box,
                                     std::uint32_t image_width, std::uint32_t image_height) {
  if (box.size() < 4) return make_error("Face box holds fewer than four values", ErrorKind::kInvalidInput);
  const float w = static_cast<float>(image_width), h = static_cast<float>(image_height);
  const float cx = box[0], cy = box[1], bw = box[2], bh = box[3];
  const std::uint32_t x0 = to_u32(std::fmax(cx * w - 0.5f * bw * w, 0.0f));
  const std::uint32_t y0 = to_u32(std::fmax(cy * h - 0.5f * bh * h, 0.0f));
  // fmin takes the number when one side is not a number.
  std::uint32_t crop_w = to_u32(std::fmin(w - static_cast<float>(x0), bw * w));
  std::uint32_t crop_h = to_u32(std::fmin(h - static_cast<float>(y0), bh * h));
  if (crop_w == 0 || crop_h == 0) return make_error("Zero-size face crop", ErrorKind::kInvalidInput);
  // The frame size comes from the caller; never cut outside the pixels held.
  if (x0 >= image.width() || y0 >= image.height()) {
    return make_error("Zero-size face crop", ErrorKind::kInvalidInput);
  }
  crop_w = std::min(crop_w, image.width() - x0);
  crop_h = std::min(crop_h, image.height() - y0);
  ZARVO_ASSIGN_OR_RETURN(image::Image region, image::crop(image, x0, y0, crop_w, crop_h));
  return image::resize_exact(region, kFaceSize, kFaceSize, image::FilterType::kTriangle);
}

}  // namespace zarvo::perception
