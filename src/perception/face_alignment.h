// Five-point similarity alignment of a face to the 112 x 112 recognition
// template, and the plain box crop used when alignment cannot be done.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "image/image.h"
#include "image/transform.h"

namespace zarvo::perception {

struct Point2 {
  float x = 0.0f;
  float y = 0.0f;
};

// The five-point ArcFace template for 112 x 112 faces, in pixels: eyes, nose,
// mouth corners.
inline constexpr std::array<Point2, 5> kReferenceLandmarks112{{
    {38.2946f, 51.6963f},
    {73.5318f, 51.5014f},
    {56.0252f, 71.7366f},
    {41.5493f, 92.3655f},
    {70.7299f, 92.2041f},
}};

inline constexpr std::uint32_t kFaceSize = 112;

// The similarity (rotation or reflection, uniform scale, shift) that best
// maps `source` onto `reference`: orthogonal part by least squares, scale as
// the ratio of mean distances from the centroids. Always returns; five
// coincident source points give non-finite entries.
image::Affine2x3 estimate_similarity_transform(std::span<const Point2, 5> source,
                                               std::span<const Point2, 5> reference);

// Warps the face given by ten landmark floats (five x, y pairs in image
// pixels) onto the template: an RGBA size x size image, or "Singular
// transform matrix".
Result<image::Image> align_face(const image::Image& image, std::span<const float, 10> landmarks,
                                std::uint32_t size);

// The normalised box [cx, cy, w, h] cut from a frame of image_width x
// image_height and stretched to 112 x 112; "Zero-size face crop" when the
// region is empty. The box must hold at least four floats.
Result<image::Image> naive_face_crop(const image::Image& image, std::span<const float> box,
                                     std::uint32_t image_width, std::uint32_t image_height);

}  // namespace zarvo::perception
