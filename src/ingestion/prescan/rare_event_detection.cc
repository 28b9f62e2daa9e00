/*
 * Scores small gray frames for local change and turns the scores into time windows.
 * DenseMetricAccumulator compares a frame with a learnt background and with the previous frame,
 * then updates both, so frames must arrive in time order. build_candidates takes the resulting
 * metrics, picks the qualifying ones, merges neighbouring windows, then widens and splits them.
 * refine_candidate runs a fresh accumulator over one window at the refining rate and passes its
 * metrics to refine_from_metrics, which tightens the window.
 */
#include "ingestion/prescan/rare_event_detection.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

namespace zarvo::ingestion::prescan {
namespace {

// The tiles cover 6 x 16 = 96 columns and 4 x 13 = 52 rows. The grid product must equal
// kDenseTileCount, because tile_scores indexes its array with it.
constexpr std::size_t kTileCols = 6;
constexpr std::size_t kTileRows = 4;
constexpr std::size_t kTileWidth = 16;
constexpr std::size_t kTileHeight = 13;
constexpr double kTilePixels = kTileWidth * kTileHeight;                  // 208
constexpr double kAllTilePixels = kTilePixels * kTileCols * kTileRows;  // 4992

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

std::string_view kind_for(double motion, double novelty) {
  // Uses the same 0.08 margin as score_reason, so kind and reason agree; change both together.
  // Motion 0.10 with novelty 0.20 is "high_novelty", with novelty 0.15 it is not.
  return novelty >= motion + 0.08 ? "high_novelty" : "high_novelty_motion";
}

double mean_gray(std::span<const std::uint8_t> frame) {
  std::uint64_t sum = 0;
  for (std::uint8_t p : frame) sum += p;
  return frame.empty() ? 0.0 : static_cast<double>(sum) / static_cast<double>(frame.size());
}

// Merges `c` into `into`: the later end, and the stronger frame's peak and
// scores; a non-number never wins.
void merge_into(RareEventCandidate& into, const RareEventCandidate& c) {
  into.end_time = std::fmax(into.end_time, c.end_time);
  // A stronger frame replaces all the scores, even with lower motion or novelty, so they describe
  // the peak frame; otherwise the maxima are kept. On a tie the earlier peak stays. The id and
  // start of `into` are never touched, which is right only because the caller merges in start
  // order.
  if (c.event_score > into.event_score) {
    into.peak_time = c.peak_time;
    into.event_score = c.event_score;
    into.motion_score = c.motion_score;
    into.novelty_score = c.novelty_score;
    into.stability_penalty = c.stability_penalty;
    into.reason = c.reason;
    into.event_kind = c.event_kind;
  } else {
    into.motion_score = std::fmax(into.motion_score, c.motion_score);
    into.novelty_score = std::fmax(into.novelty_score, c.novelty_score);
    into.stability_penalty = std::fmax(into.stability_penalty, c.stability_penalty);
  }
}

void widen_and_split(const RareEventCandidate& merged, double duration,
                     std::vector<RareEventCandidate>& out) {
  RareEventCandidate whole = merged;
  whole.start_time = std::max(merged.start_time - 3.0, 0.0);
  whole.end_time = std::min(merged.end_time + 3.0, duration);
  // The negated test sends a NaN length down the unsplit path, which keeps the original id.
  if (!(whole.end_time - whole.start_time > 10.0)) {
    out.push_back(std::move(whole));
    return;
  }
  // Pieces from the start by multiples of 10 s, so no drift accumulates.
  for (int i = 0; whole.start_time + 10.0 * i < whole.end_time; ++i) {
    // Pieces share the scores of the whole and differ in id, bounds and peak. A merged window of
    // 20 to 28 s widens to 17 to 31 s and yields 17 to 27 and 27 to 31; a peak at 29 s is clamped
    // to 27 in the first piece and stays 29 in the second.
    RareEventCandidate piece = whole;
    piece.id = fmt::format("{}:split:{}", merged.id, i);
    piece.start_time = whole.start_time + 10.0 * i;
    piece.end_time = std::min(piece.start_time + 10.0, whole.end_time);
    piece.peak_time = std::clamp(merged.peak_time, piece.start_time, piece.end_time);
    out.push_back(std::move(piece));
  }
}

}  // namespace

RareEventDenseThresholds dense_thresholds_for(records::RareEventSensitivity sensitivity) {
  // The values fill the struct by position, so the order of its fields matters. Going down the
  // cases, the score and tile limits fall while the global-change limits and frame rates rise, so
  // more frames can qualify.
  switch (sensitivity) {
    case records::RareEventSensitivity::kBalanced:
      return {0.11, 12.0, 0.58, 0.09, 0.03, 2.0, 6.0};
    case records::RareEventSensitivity::kHigh:
      return {0.08, 9.0, 0.66, 0.12, 0.02, 3.0, 8.0};
    case records::RareEventSensitivity::kMaxRecallExperimental:
      return {0.055, 7.0, 0.72, 0.14, 0.015, 5.0, 10.0};
  }
  // A value outside the enumerators gets the same thresholds as kHigh.
  return {0.08, 9.0, 0.66, 0.12, 0.02, 3.0, 8.0};
}

bool total_order_less(double a, double b) {
  // Flipping the magnitude bits of negatives makes the bit patterns sort as
  // the IEEE total order does.
  const auto key = [](double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    // The sign bit is kept, so negatives stay below positives. -0.0 maps to -1 and +0.0 to 0,
    // which puts -0.0 first.
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
  };
  return key(a) < key(b);
}

TileScores tile_scores(std::span<const std::uint8_t> frame, std::span<const float> reference) {
  TileScores out;
  // Input that is too short scores zero everywhere, which reads as no change.
  if (frame.size() < kDenseFrameBytes || reference.size() < kDenseFrameBytes) return out;
  double total = 0;
  for (std::size_t tr = 0; tr < kTileRows; ++tr) {
    for (std::size_t tc = 0; tc < kTileCols; ++tc) {
      double sum = 0;
      for (std::size_t y = tr * kTileHeight; y < (tr + 1) * kTileHeight; ++y) {
        const std::size_t row = y * kDenseFrameWidth;
        for (std::size_t x = tc * kTileWidth; x < (tc + 1) * kTileWidth; ++x) {
          sum += std::fabs(static_cast<float>(frame[row + x]) - reference[row + x]);
        }
      }
      out.tiles[tr * kTileCols + tc] = sum / kTilePixels;
      total += sum;
    }
  }
  out.global = total / kAllTilePixels;
  return out;
}

std::string_view score_reason(double motion, double novelty, double penalty) {
  // Novelty is tested first, so a frame with a high penalty still gets this reason when its
  // novelty leads by 0.08.
  if (novelty >= motion + 0.08) return "new foreground object or shape change";
  if (penalty > 0.32) return "short localized change in otherwise static frame";
  return "rare localized motion";
}

DenseMetricAccumulator::DenseMetricAccumulator(const RareEventDenseThresholds& thresholds, double fps,
                                               double start)
    : t_(thresholds), fps_(fps), start_(start) {}

std::optional<DenseFrameMetric> DenseMetricAccumulator::push(std::span<const std::uint8_t> frame) {
  const std::uint64_t k = index_++;
  const double mean = mean_gray(frame);
  if (k == 0) {
    // The first frame also fixes the size of both references; later updates write only within it.
    background_.assign(frame.begin(), frame.end());
    previous_ = background_;
    previous_mean_ = mean;
    return std::nullopt;
  }
  // The difference from the background gives novelty, that from the previous frame gives motion.
  // An object that arrives and then stands still keeps its novelty while its motion falls to zero.
  const TileScores a = tile_scores(frame, background_);
  const TileScores b = tile_scores(frame, previous_);
  std::array<double, kDenseTileCount> top = b.tiles;
  std::partial_sort(top.begin(), top.begin() + 3, top.end(), std::greater<>());
  // Averaging the three strongest tiles keeps small movements visible: one tile changed by 60
  // gives 20 here, but only 2.5 over all 24 tiles.
  const double top_b = (top[0] + top[1] + top[2]) / 3.0;
  const double g_a = a.global / 255.0;
  const double active =
      static_cast<double>(std::count_if(a.tiles.begin(), a.tiles.end(),
                                        [&](double v) { return v >= t_.tile_active_diff; })) /
      static_cast<double>(kDenseTileCount);

  DenseFrameMetric m;
  // One of three signs is enough: a mean difference from the background of 0.14 (about 36 gray
  // levels), too many active tiles, or a jump in brightness. With a share limit of 0.58, 14 of 24
  // tiles (0.583) trigger it and 13 do not.
  m.global_change = g_a >= 0.14 || active >= t_.global_active_share ||
                    std::min(1.0, std::fabs(mean - previous_mean_) / 255.0) >= t_.brightness_shift;
  m.novelty_score = clamp01(g_a);
  const double motion_top = clamp01(top_b / 255.0);
  m.stability_penalty = clamp01(0.25 * m.novelty_score + 0.75 * active);
  // A global change scores 0, so camera moves or lighting jumps do not become events. Otherwise
  // novelty 0.05, motion 0.2 and 4 active tiles give a penalty of 0.1375 and a score of about
  // 0.123, enough for the balanced limit of 0.11.
  m.event_score = m.global_change
                      ? 0.0
                      : clamp01(0.42 * m.novelty_score + 0.58 * motion_top - 0.1 * m.stability_penalty);
  m.motion_score = std::max(0.55 * clamp01(b.global / 255.0), motion_top);
  // Time comes from the frame count alone, so fps must be the rate the frames were decoded at, and
  // no frame may be skipped. Start 30, fps 6 and k = 3 give 30.5 s.
  m.time_sec = start_ + static_cast<double>(k) / fps_;

  // A frame that looks like a change adapts the background slowly, so the
  // change itself is not learnt away before it ends.
  const double rate_d = m.global_change || m.event_score >= 0.75 * t_.candidate_min_score
                            ? 0.35 * t_.background_rate
                            : t_.background_rate;
  const float rate = static_cast<float>(rate_d);
  const std::size_t n = std::min(background_.size(), frame.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The references change only after scoring; updating them earlier would compare the frame
    // partly with itself.
    background_[i] = background_[i] * (1.0f - rate) + static_cast<float>(frame[i]) * rate;
    previous_[i] = static_cast<float>(frame[i]);
  }
  previous_mean_ = mean;
  return m;
}

std::vector<DenseFrameMetric> dense_metric_frames(const std::vector<GrayFrame>& frames,
                                                  const RareEventDenseThresholds& thresholds,
                                                  double fps, double start) {
  std::vector<DenseFrameMetric> out;
  if (frames.size() < 2) return out;
  DenseMetricAccumulator acc(thresholds, fps, start);
  for (const GrayFrame& frame : frames) {
    if (auto m = acc.push(frame)) out.push_back(*m);
  }
  return out;
}

std::vector<RareEventCandidate> build_candidates(std::string_view video_id,
                                                 const std::vector<DenseFrameMetric>& metrics,
                                                 const RareEventDenseThresholds& thresholds,
                                                 double duration) {
  std::vector<RareEventCandidate> raw;
  for (const DenseFrameMetric& m : metrics) {
    // The negated comparison also rejects a NaN score.
    if (m.global_change || !(m.event_score >= thresholds.candidate_min_score)) continue;
    RareEventCandidate c;
    // The running number keeps ids apart when two frames round to the same millisecond; the first
    // hit at 12.5 s ends in ":rare:12500:0".
    c.id = fmt::format("{}:rare:{}:{}", video_id, std::llround(m.time_sec * 1000.0), raw.size());
    c.start_time = std::max(m.time_sec - 0.35, 0.0);
    c.end_time = std::min(m.time_sec + 0.35, duration);
    c.peak_time = m.time_sec;
    c.event_score = m.event_score;
    c.motion_score = m.motion_score;
    c.novelty_score = m.novelty_score;
    c.stability_penalty = m.stability_penalty;
    c.reason = score_reason(m.motion_score, m.novelty_score, m.stability_penalty);
    c.event_kind = kind_for(m.motion_score, m.novelty_score);
    raw.push_back(std::move(c));
  }
  std::stable_sort(raw.begin(), raw.end(), [](const auto& a, const auto& b) {
    return total_order_less(a.start_time, b.start_time);
  });
  std::vector<RareEventCandidate> merged;
  for (RareEventCandidate& c : raw) {
    // Hits at 10 and 12.5 s have windows 1.8 s apart and merge; hits at 10 and 13 s are 2.3 s
    // apart and stay separate.
    if (!merged.empty() && c.start_time - merged.back().end_time <= 2.0) {
      merge_into(merged.back(), c);
    } else {
      merged.push_back(std::move(c));
    }
  }
  std::vector<RareEventCandidate> out;
  // Widening follows merging and nothing is merged again, so neighbouring results may overlap.
  for (const RareEventCandidate& m : merged) widen_and_split(m, duration, out);
  return out;
}

RareEventCandidate refine_from_metrics(const RareEventCandidate& candidate,
                                       const std::vector<DenseFrameMetric>& metrics, double duration,
                                       const RareEventDenseThresholds& thresholds) {
  std::vector<const DenseFrameMetric*> kept;
  for (const DenseFrameMetric& m : metrics) {
    // The bar is lower than in build_candidates (0.0935 for the balanced 0.11), so weaker frames
    // at the edges of an event still count. The pointers refer into `metrics`, which must be in
    // time order for front and back to be the first and last times.
    if (!m.global_change && m.event_score >= 0.85 * thresholds.candidate_min_score) kept.push_back(&m);
  }
  if (kept.empty()) return candidate;
  const DenseFrameMetric* best = kept.front();
  for (const DenseFrameMetric* m : kept) {
    if (m->event_score >= best->event_score) best = m;  // ties go to the later frame
  }
  RareEventCandidate out = candidate;
  const double first = kept.front()->time_sec;
  const double last = kept.back()->time_sec;
  out.start_time = std::max(0.0, first);
  // One frame period is added so that the last frame is covered: at 6 fps, a last hit at 20.5 s
  // ends near 20.667 s. The window lasts at least 0.1 s, even if that passes the duration.
  out.end_time = std::max(first + 0.1, std::min(duration, last + 1.0 / thresholds.refine_fps));
  out.peak_time = best->time_sec;
  // The event score comes from the best frame alone, while the maxima below also include the
  // values the candidate came with.
  out.event_score = clamp01(0.82 * best->event_score + 0.1 * best->motion_score +
                            0.08 * best->novelty_score - 0.08 * best->stability_penalty);
  for (const DenseFrameMetric* m : kept) {
    out.motion_score = std::fmax(out.motion_score, m->motion_score);
    out.novelty_score = std::fmax(out.novelty_score, m->novelty_score);
    out.stability_penalty = std::fmax(out.stability_penalty, m->stability_penalty);
  }
  out.reason = score_reason(best->motion_score, best->novelty_score, best->stability_penalty);
  out.event_kind = kind_for(best->motion_score, best->novelty_score);
  return out;
}

Result<RareEventCandidate> refine_candidate(const RareEventCandidate& candidate,
                                            const std::string& video_path, double duration,
                                            const RareEventDenseThresholds& thresholds,
                                            const DenseScanControl& control) {
  const double start = std::max(candidate.start_time, 0.0);
  const double length = std::max(std::min(duration, candidate.end_time) - start, 0.1);
  std::vector<DenseFrameMetric> metrics;
  // Rate and start must match the decode call below, or the metric times would drift from the
  // video. The background is learnt anew from the first frame of this window.
  DenseMetricAccumulator acc(thresholds, thresholds.refine_fps, start);
  ZARVO_TRY(stream_dense_gray_frames(video_path, true, thresholds.refine_fps, start, length, control,
                                     [&](std::span<const std::uint8_t> frame) {
                                       if (auto m = acc.push(frame)) metrics.push_back(*m);
                                     }));
  return refine_from_metrics(candidate, metrics, duration, thresholds);
}

}  // namespace zarvo::ingestion::prescan
