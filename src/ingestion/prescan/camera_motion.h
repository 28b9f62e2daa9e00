// Whether the camera moved between two of the prescan's sample frames: the
// one global motion that best aligns small luma pictures of the two, a shift
// or else a zoom or roll about the centre. A fixed camera is aligned best by
// no motion at all (sensor noise and a passer-by are explained by none), a
// carried, panning, zooming or rolling one by a motion. A sample is also
// compared with a picture a moment before it, for a pan too fast to follow
// from one sample to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ingestion/prescan/compressed_cuts.h"

namespace zarvo::ingestion::prescan {

// A frame's luma, box-averaged to kCameraThumbnailWidth columns (rows in
// proportion): 2 px a column at 640 wide, fine enough that a shake of 3 px
// is more than a column, and the averaging quiets sensor noise. Levels are
// full-range luma (the Y a sample frame's JPEG carries), so that a
// thumbnail of a decoded JPEG and one of the decoder's own picture of the
// same frame agree to a level or two.
struct CameraThumbnail {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> luma;  // row-major
};

inline constexpr std::uint32_t kCameraThumbnailWidth = 320;

// How long before a sample frame the picture it is also compared with
// lies. Samples seconds apart cannot follow a pan that carries the view by
// most of the picture between them, least of all inside a phone's portrait
// picture a third of the frame wide; a fifth of a second moves a pan of
// half the width a second by a tenth of the width (32 thumbnail columns),
// well inside the shifts measure_camera_shift looks for, and a pan of a
// twelfth of the width a second still by over a column. Shake and slow
// zooms, a pixel or a fraction of a per cent over such a step, are left to
// the comparison of the samples themselves, and so are zooms, rolls and a
// camera carried forward: over two samples they move the view by a few per
// cent (the zoom search reaches 6 %), so the close view is compared by its
// shift alone, which leaves out the zoom search: nine tenths of a measure's
// time on the demo's pictures, which no shift aligns.
inline constexpr double kCameraCloseSeconds = 0.2;

// None when the buffer does not hold width x height RGB pixels.
std::optional<CameraThumbnail> camera_thumbnail(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                std::uint32_t height);

// The thumbnail of a picture's luma plane of `width` x `height` 8-bit
// samples, `stride` bytes apart row to row; `limited_range` for studio
// levels (16..235), which are stretched to full range. None for an empty
// plane.
std::optional<CameraThumbnail> camera_thumbnail_of_luma(const std::uint8_t* plane, std::ptrdiff_t stride,
                                                        std::uint32_t width, std::uint32_t height,
                                                        bool limited_range);

struct CameraShift {
  int dx = 0;  // thumbnail columns, b against a
  int dy = 0;
  double still_error = 0;    // mean |a - b| unshifted
  double aligned_error = 0;  // mean |a - b| at the best shift
  bool moved = false;
  // When no shift explains the change: the best zoom (1 + `scale`, b
  // against a) and roll (`roll` radians) about the centre, and the errors
  // on the half-size picture it was judged on.
  double scale = 0;
  double roll = 0;
  double zoom_still_error = 0;
  double zoom_aligned_error = 0;
  bool zoomed = false;  // `moved` by a zoom or roll
  // Of those, a zoom over part of the picture only, the rest held still:
  // the view flowing outward from where a camera carried forward heads.
  bool travelled = false;
  // With kShiftOrForward, when no shift explains the change: the ground
  // below the horizon came nearer as it does to a camera carried forward
  // over it, what lies at the horizon and above held still.
  bool forward = false;
};

// The best shift of `b` against `a` (searched on a picture 8 times smaller,
// then refined at each doubling), every shift of a size compared over the
// same central window. `moved` when the best shift is not zero, explains a
// clear part of the change both ways, and leaves the part of the view that
// held still in place (a thing crossing a smooth view before a fixed camera
// is matched by its own shift, but drags the view behind it across
// itself). When no shift does, the best zoom and roll
// about the centre (searched on a picture 4 times smaller, with a pixel of
// shift either way for a zoom off the centre) moves it when it removes most
// of the change in every quarter of the picture that changed, judged on
// the picture twice smaller; or when that zoom aligns most of the change
// over part of the picture, on both sides of its middle, the rest held
// still (a camera carried forward under a still sky). Thumbnails of
// different sizes, or too small to align, never moved. With kShift the
// zoom, roll and travel are not looked for. With kShiftOrForward, for two
// pictures a fraction of a second apart, the shift and then a camera's
// travel forward over the ground: the ground below the horizon coming
// nearer, each row by the same factor about the point the camera heads for
// and more the lower it is, what lies at the horizon and above held still,
// which moves it when it removes most of the change.
enum class CameraMotions { kAll, kShift, kShiftOrForward };
CameraShift measure_camera_shift(const CameraThumbnail& a, const CameraThumbnail& b,
                                 CameraMotions motions = CameraMotions::kAll);

// The picture size a JPEG's frame header gives; none when the bytes are no
// JPEG or the header is cut short.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_picture_size(std::span<const std::uint8_t> jpeg);

// The thumbnail of a decoded sample frame: its RGB pixels (empty when it
// did not decode), sized by its JPEG's header.
std::optional<CameraThumbnail> camera_thumbnail_of_frame(std::span<const std::uint8_t> jpeg,
                                                         std::span<const std::uint8_t> rgb);

// Whether the camera moved from `previous` to `current`: none when either
// has no thumbnail or a cut lies between them (another shot is no motion of
// this camera).
std::optional<bool> camera_moved_between(const std::optional<CameraThumbnail>& previous,
                                         const std::optional<CameraThumbnail>& current, bool cut_since_previous);

// The camera moved between two samples when the samples show it moved, or
// when the later one and the picture kCameraCloseSeconds before it do (a
// pan too fast for the samples); none when neither pair was measured.
std::optional<bool> either_moved(std::optional<bool> samples, std::optional<bool> close);

// Whether a cut of the time-sorted `cuts` lies in (from, to].
bool any_cut_between(std::span<const CompressedDomainCut> cuts, double from, double to);

}  // namespace zarvo::ingestion::prescan
