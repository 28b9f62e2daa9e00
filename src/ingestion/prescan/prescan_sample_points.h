// Where the moment prescan looks and how it compares what it sees: the
// bounded set of sample timestamps (a regular grid plus the neighbourhood of
// every cut of the stream read), the cut nearest a time, and the distance
// between two frames' 16 x 9 colour signatures. Pure computations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingestion/prescan/compressed_cuts.h"

namespace zarvo::ingestion::prescan {

inline constexpr std::size_t kSmallVideoSampleCap = 120;
inline constexpr std::size_t kSampleCap = 2400;

// The timestamps to inspect, ascending, within [0, max(duration, 0)]. `cuts`
// are sorted by time; `interval` is clamped to 1.5..12 s; the duration may
// be 0 or not a number when unknown.
std::vector<double> build_moment_prescan_sample_points(const std::vector<CompressedDomainCut>& cuts,
                                                       double duration, double interval);

// Where a video's pictures really are, from the times of the pictures the
// compressed read listed, against the duration its header states. Headers
// and timestamps lie in damaged files: a copy cut short still states the
// whole length, a timestamp jump of hours leaves hours without a picture.
struct PictureTimeline {
  bool known = false;      // pictures were listed
  double first = 0;        // the first picture's time
  double end = 0;          // the last picture's time plus one picture's span
  // Stretches longer than kPictureGapSeconds with no picture, [from, to).
  std::vector<std::pair<double, double>> gaps;
  // What is wrong with the file, one line ("damaged or incomplete: pictures
  // end at 60 s of 120 s"); none when the pictures fill the stated length.
  std::optional<std::string> truncation;
};

// How the line of a copy cut short begins; callers that tell the user one
// line for a failed run look for it in an error chain.
inline constexpr std::string_view kDamagedOrIncomplete = "damaged or incomplete: ";

// A stretch without a picture this long is a hole in the timeline, not a
// slow frame rate (a 1 fps time-lapse has a picture a second) nor a still
// scene an encoder skipped (they keep a picture every few seconds).
inline constexpr double kPictureGapSeconds = 60.0;

// `picture_times` in any order. Pictures that end more than 10 s and 10 %
// before `stated_duration` mean a copy cut short; a longer sound track is
// within that (its end is the container's duration, not the pictures').
PictureTimeline picture_timeline(std::vector<double> picture_times, double stated_duration);

// `points` without those inside a gap of `timeline` (a point within
// `margin` of a gap's edge stays), and none past its end by more than
// `margin`: one-point extractions there find nothing.
std::vector<double> points_with_pictures(const std::vector<double>& points, const PictureTimeline& timeline,
                                         double margin);

// The cut nearest `seconds` (the earlier of two equally near); null only for
// an empty list. `cuts` are sorted by time.
const CompressedDomainCut* nearest_cut_for_timestamp(const std::vector<CompressedDomainCut>& cuts,
                                                     double seconds);

// 0 (identical) to 1, over the shorter length; 0 when either is empty.
float signature_delta(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Arithmetic mean accumulated in single precision; 0 for an empty list.
float mean_slice(std::span<const float> values);

// signature_delta of every adjacent pair of a run of entries that carry a
// `signature`; fewer than two entries give nothing.
template <typename Entry>
std::vector<float> consecutive_signature_deltas(std::span<const Entry> entries) {
  std::vector<float> out;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    out.push_back(signature_delta(entries[i - 1].signature, entries[i].signature));
  }
  return out;
}

}  // namespace zarvo::ingestion::prescan
