// The dense rare-event detector for still-camera video: tiny gray frames are
// compared with a slowly adapting background and with the previous frame
// over 24 tiles, scored, turned into candidate windows that are merged,
// widened and split, and later refined from a denser decode of each window.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ingestion/prescan/rare_event_extract.h"
#include "records/ingestion_options.h"

namespace zarvo::ingestion::prescan {

// The detector's thresholds for one sensitivity.
struct RareEventDenseThresholds {
  double candidate_min_score = 0;  // least frame event score that starts a candidate
  double tile_active_diff = 0;     // gray difference from the background of an active tile
  double global_active_share = 0;  // share of active tiles that marks a global change
  double brightness_shift = 0;     // frame-to-frame mean change (of 255) that marks one
  double background_rate = 0;      // background learning rate per frame
  double scan_fps = 0;
  double refine_fps = 0;
};

RareEventDenseThresholds dense_thresholds_for(records::RareEventSensitivity sensitivity);

inline constexpr std::size_t kDenseTileCount = 24;  // 4 rows x 6 columns of 16x13 pixels

struct TileScores {
  std::array<double, kDenseTileCount> tiles{};
  double global = 0;
};

struct DenseFrameMetric {
  double time_sec = 0;
  double event_score = 0;
  double motion_score = 0;
  double novelty_score = 0;
  double stability_penalty = 0;
  bool global_change = false;
};

struct RareEventCandidate {
  std::string id;
  std::string reason;
  std::string event_kind;
  double start_time = 0;
  double end_time = 0;
  double peak_time = 0;
  double event_score = 0;
  double motion_score = 0;
  double novelty_score = 0;
  double stability_penalty = 0;
  friend bool operator==(const RareEventCandidate&, const RareEventCandidate&) = default;
};

// Mean absolute difference per tile and over every tile pixel; rows 52 and
// 53 belong to no tile.
TileScores tile_scores(std::span<const std::uint8_t> frame, std::span<const float> reference);

std::string_view score_reason(double motion, double novelty, double penalty);

// Frame metrics one frame at a time, so a long scan never holds its frames:
// the first frame only seeds the references, every later one yields a metric.
class DenseMetricAccumulator {
 public:
  DenseMetricAccumulator(const RareEventDenseThresholds& thresholds, double fps, double start);

  std::optional<DenseFrameMetric> push(std::span<const std::uint8_t> frame);

 private:
  RareEventDenseThresholds t_;
  double fps_;
  double start_;
  std::uint64_t index_ = 0;
  std::vector<float> background_;
  std::vector<float> previous_;
  double previous_mean_ = 0;
};

std::vector<DenseFrameMetric> dense_metric_frames(const std::vector<GrayFrame>& frames,
                                                  const RareEventDenseThresholds& thresholds,
                                                  double fps, double start);

// Qualifying frames become windows of +-0.35 s, merged across gaps of at
// most 2 s, widened by 3 s and cut into pieces of at most 10 s.
std::vector<RareEventCandidate> build_candidates(std::string_view video_id,
                                                 const std::vector<DenseFrameMetric>& metrics,
                                                 const RareEventDenseThresholds& thresholds,
                                                 double duration);

// Decodes the candidate's window again at the refining rate and tightens it
// around the frames that still qualify; unchanged when none does.
Result<RareEventCandidate> refine_candidate(const RareEventCandidate& candidate,
                                            const std::string& video_path, double duration,
                                            const RareEventDenseThresholds& thresholds,
                                            const DenseScanControl& control);

// The refinement from already computed metrics of the window.
RareEventCandidate refine_from_metrics(const RareEventCandidate& candidate,
                                       const std::vector<DenseFrameMetric>& metrics, double duration,
                                       const RareEventDenseThresholds& thresholds);

// IEEE total order (-NaN < -inf < ... < +inf < +NaN), for sorts that must
// not break on NaN.
bool total_order_less(double a, double b);

}  // namespace zarvo::ingestion::prescan
