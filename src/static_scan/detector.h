// The measuring core of the scan: a gray frame compared with the background
// on a grid of square cells gives a scored hit with a box, and time-ordered
// hits merge into timeline events.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "static_scan/records.h"

namespace zarvo::static_scan {

struct FrameDiffDetectorConfig {
  float min_changed_ratio = 0.0025f;
  std::uint32_t cell_size_px = 16;
  float cell_active_ratio = 0.12f;
  std::uint8_t diff_threshold = 30;
};

struct FrameHit {
  double timestamp_sec = 0;
  std::optional<StaticCameraScanBoundingBox> bbox;
  float changed_ratio = 0;
  float max_cell_density = 0;
  float active_cell_ratio = 0;
  float score = 0;
};

// One per decoder pass; its per-cell counters are the only state a
// comparison changes, allocated once and cleared for every frame.
class FrameDiffDetector {
 public:
  // "Cannot build a static camera detector for zero-sized frames".
  static Result<FrameDiffDetector> create(std::uint32_t width, std::uint32_t height,
                                          FrameDiffDetectorConfig config);

  // None unless both buffers hold exactly width x height bytes and enough
  // of the frame, concentrated enough in some cell, differs.
  std::optional<FrameHit> compute_hit(std::span<const std::uint8_t> frame,
                                      std::span<const std::uint8_t> background,
                                      double timestamp_sec);

  std::uint32_t cells_x() const { return cells_x_; }
  std::uint32_t cells_y() const { return cells_y_; }

 private:
  FrameDiffDetector(std::uint32_t width, std::uint32_t height, FrameDiffDetectorConfig config);

  FrameDiffDetectorConfig config_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t cell_;
  std::uint32_t cells_x_;
  std::uint32_t cells_y_;
  std::size_t pixel_count_;
  std::vector<std::uint32_t> cell_counts_;
};

// Time order (equal times strongest first), then hits within half a sample
// interval of the last kept one collapse into the stronger.
void sort_and_dedupe_hits(std::vector<FrameHit>& hits, double sample_interval_sec);

// Hits must be in time order; gaps above `merge_gap_sec` start a new event.
std::vector<StaticCameraScanEvent> merge_frame_hits(std::span<const FrameHit> hits,
                                                    double merge_gap_sec,
                                                    double sample_interval_sec);

// The events of a sorted, de-duplicated copy of `hits`.
std::vector<StaticCameraScanEvent> events_from_partial_hits(std::span<const FrameHit> hits,
                                                            double merge_gap_sec,
                                                            double sample_interval_sec);

// "static-scan-002-12346": position from 1, peak in rounded milliseconds.
std::string static_scan_event_id(std::size_t position, double peak_sec);

}  // namespace zarvo::static_scan
