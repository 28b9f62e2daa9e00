/*
 * Turns differences between frames and a background into timed motion events. The detector
 * compares one frame at a time, counts changed pixels per grid cell and gives a scored hit or
 * nothing. Collected hits are then sorted and thinned, and neighbours in time are joined into
 * events. The merging step expects hits in time order, which the sorting step provides. The cell
 * counters are scratch memory reused by every frame, so one detector must not process two frames
 * at once.
 */
#include "static_scan/detector.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace zarvo::static_scan {
namespace {

// Widened to 64 bits because a + b - 1 could wrap in 32. A width of 100 with cells of 16 gives 7
// columns, the last one 4 pixels wide.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(a) + b - 1) / b);
}

std::uint64_t rounded_millis(double peak_sec) {
  const double product = std::round(peak_sec * 1000.0);  // halves away from zero
  // Written as a negated test so that NaN also ends up as 0. The next check caps values at or
  // above 2^64, whose cast would be undefined.
  if (!(product > 0)) return 0;
  if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

// Works on exclusive right and bottom edges, then turns them back into sizes: {0,0,8,8} and
// {16,8,8,8} give {0,0,24,16}.
StaticCameraScanBoundingBox union_box(const StaticCameraScanBoundingBox& a,
                                      const StaticCameraScanBoundingBox& b) {
  const std::uint32_t x = std::min(a.x, b.x);
  const std::uint32_t y = std::min(a.y, b.y);
  const std::uint32_t right = std::max(a.x + a.width, b.x + b.width);
  const std::uint32_t bottom = std::max(a.y + a.height, b.y + b.height);
  return {x, y, right - x, bottom - y};
}

}  // namespace

// Rejects empty sizes here because the constructor has no way to report an error.
Result<FrameDiffDetector> FrameDiffDetector::create(std::uint32_t width, std::uint32_t height,
                                                    FrameDiffDetectorConfig config) {
  if (width == 0 || height == 0) {
    return make_error("Cannot build a static camera detector for zero-sized frames",
                      ErrorKind::kInvalidInput);
  }
  return FrameDiffDetector(width, height, config);
}

// A configured cell size of 0 is raised to 1, which keeps the divisions valid. Members are
// initialised in declaration order, so cell_ has to be declared before the grid sizes computed
// from it.
FrameDiffDetector::FrameDiffDetector(std::uint32_t width, std::uint32_t height,
                                     FrameDiffDetectorConfig config)
    : config_(config),
      width_(width),
      height_(height),
      cell_(std::max<std::uint32_t>(1, config.cell_size_px)),
      cells_x_(ceil_div(width, cell_)),
      cells_y_(ceil_div(height, cell_)),
      pixel_count_(static_cast<std::size_t>(width) * height),
      cell_counts_(static_cast<std::size_t>(cells_x_) * cells_y_, 0) {}

// Gives no hit when sizes disagree, nothing changed, no cell is dense enough or too little of the
// frame changed. The two ratios guard different things: a cell needs a local concentration of
// change, the frame a minimum overall amount.
std::optional<FrameHit> FrameDiffDetector::compute_hit(std::span<const std::uint8_t> frame,
                                                       std::span<const std::uint8_t> background,
                                                       double timestamp_sec) {
  if (frame.empty() || frame.size() != background.size() || frame.size() != pixel_count_) {
    return std::nullopt;
  }
  // Counts left from the previous frame would otherwise add to this one.
  std::fill(cell_counts_.begin(), cell_counts_.end(), 0);
  const std::uint8_t threshold = config_.diff_threshold;
  std::uint64_t changed = 0;
  // Per row the cell row is fixed; per column the cell index steps every
  // `cell_` pixels, which keeps divisions out of the inner loop.
  for (std::uint32_t y = 0; y < height_; ++y) {
    const std::uint8_t* f = frame.data() + static_cast<std::size_t>(y) * width_;
    const std::uint8_t* b = background.data() + static_cast<std::size_t>(y) * width_;
    std::uint32_t* row_cells = cell_counts_.data() + static_cast<std::size_t>(y / cell_) * cells_x_;
    for (std::uint32_t x0 = 0, cx = 0; x0 < width_; x0 += cell_, ++cx) {
      const std::uint32_t x1 = std::min(x0 + cell_, width_);
      std::uint32_t in_cell = 0;
      for (std::uint32_t x = x0; x < x1; ++x) {
        const int d = std::abs(static_cast<int>(f[x]) - static_cast<int>(b[x]));
        // The threshold is inclusive: with 20, a difference of 20 counts and 19 does not. A
        // threshold of 0 marks every pixel as changed.
        in_cell += d >= threshold ? 1u : 0u;
      }
      row_cells[cx] += in_cell;
      changed += in_cell;
    }
  }
  if (changed == 0) return std::nullopt;
  const float changed_ratio = static_cast<float>(changed) / static_cast<float>(pixel_count_);

  float max_density = 0;
  std::uint32_t active = 0;
  std::optional<StaticCameraScanBoundingBox> box;
  for (std::uint32_t cy = 0; cy < cells_y_; ++cy) {
    for (std::uint32_t cx = 0; cx < cells_x_; ++cx) {
      const std::uint32_t count = cell_counts_[static_cast<std::size_t>(cy) * cells_x_ + cx];
      if (count == 0) continue;
      const std::uint32_t x0 = cx * cell_;
      const std::uint32_t x1 = std::min(x0 + cell_, width_);
      const std::uint32_t y0 = cy * cell_;
      const std::uint32_t y1 = std::min(y0 + cell_, height_);
      // Cells on the right and bottom edges can be cut short, so density uses their real area; a
      // full-size divisor would understate them.
      const std::uint32_t area = std::max<std::uint32_t>(1, (x1 - x0) * (y1 - y0));
      const float density = static_cast<float>(count) / static_cast<float>(area);
      max_density = std::max(max_density, density);
      if (!(density >= config_.cell_active_ratio)) continue;
      ++active;
      const StaticCameraScanBoundingBox cell_box{x0, y0, x1 - x0, y1 - y0};
      // The box grows by whole active cells, so it is aligned to the grid and can be larger than
      // the changed pixels.
      box = box ? union_box(*box, cell_box) : cell_box;
    }
  }
  if (active == 0) return std::nullopt;
  if (changed_ratio < config_.min_changed_ratio) return std::nullopt;

  const float active_ratio = static_cast<float>(active) /
                             static_cast<float>(std::max<std::size_t>(1, cell_counts_.size()));
  // The change term reaches its full weight at eight times the minimum ratio, and the floor of
  // 0.01 prevents a division by zero. With a minimum of 0.005, a changed ratio of 0.02, a densest
  // cell of 0.5 and 0.1 of the cells active, the score is 0.15 + 0.25 + 0.1 = 0.5.
  const float saturation = std::max(8.0f * config_.min_changed_ratio, 0.01f);
  float score = 0.3f * max_density;
  score += 0.5f * std::min(1.0f, changed_ratio / saturation);
  score += 0.2f * std::min(1.0f, active_ratio / 0.2f);
  score = std::clamp(score, 0.0f, 1.0f);
  return FrameHit{timestamp_sec, box, changed_ratio, max_density, active_ratio, score};
}

// Keeps the best hit among those closer than half a sampling interval, with at least 0.5 ms of
// tolerance. The comparison is with the last kept hit, whose time moves when a better one replaces
// it. At an interval of 0.5, hits at 1.0, 1.2 and 1.4 scoring 0.4, 0.9 and 0.5 leave only the one
// at 1.2.
void sort_and_dedupe_hits(std::vector<FrameHit>& hits, double sample_interval_sec) {
  if (hits.size() < 2) return;
  std::stable_sort(hits.begin(), hits.end(), [](const FrameHit& a, const FrameHit& b) {
    if (a.timestamp_sec < b.timestamp_sec) return true;
    if (a.timestamp_sec > b.timestamp_sec) return false;
    return a.score > b.score;
  });
  const double tolerance = std::max(0.5 * sample_interval_sec, 0.0005);
  std::vector<FrameHit> kept;
  kept.reserve(hits.size());
  for (FrameHit& hit : hits) {
    if (!kept.empty() && std::abs(hit.timestamp_sec - kept.back().timestamp_sec) <= tolerance) {
      if (hit.score > kept.back().score) kept.back() = hit;
      continue;
    }
    kept.push_back(hit);
  }
  hits = std::move(kept);
}

std::string static_scan_event_id(std::size_t position, double peak_sec) {
  return fmt::format("static-scan-{:03}-{}", position, rounded_millis(peak_sec));
}

// Gaps are measured from the previous hit, not from the event's start, so a steady series can form
// one long event. With a gap limit of 1.0 and an interval of 0.5, hits at 1.0, 1.5 and 4.0 give
// events 1.0 to 2.0 and 4.0 to 4.5.
std::vector<StaticCameraScanEvent> merge_frame_hits(std::span<const FrameHit> hits,
                                                    double merge_gap_sec,
                                                    double sample_interval_sec) {
  std::vector<StaticCameraScanEvent> events;
  if (hits.empty()) return events;

  struct Open {
    double start;
    double last;
    // Points into the caller's hits, which must stay in place until the event is closed.
    const FrameHit* peak;
    std::optional<StaticCameraScanBoundingBox> box;
  };
  const auto open_at = [](const FrameHit& hit) { return Open{hit.timestamp_sec, hit.timestamp_sec, &hit, hit.bbox}; };
  const auto close = [&](const Open& open) {
    StaticCameraScanEvent event;
    event.start_sec = open.start;
    // The last hit stands for a whole sampling interval, so the event extends past it; even a
    // single hit gets a length. The end never falls before the start.
    const double tail = open.last + sample_interval_sec;
    event.end_sec = std::isnan(tail) ? open.start : std::max(open.start, tail);
    event.peak_sec = open.peak->timestamp_sec;
    event.score = open.peak->score;
    event.changed_ratio = open.peak->changed_ratio;
    event.bbox = open.box;
    // Computed before the push, so numbering starts at 1; a first event peaking at 12.5 s is
    // "static-scan-001-12500".
    event.id = static_scan_event_id(events.size() + 1, event.peak_sec);
    events.push_back(std::move(event));
  };

  Open open = open_at(hits[0]);
  for (std::size_t i = 1; i < hits.size(); ++i) {
    const FrameHit& hit = hits[i];
    const double gap = hit.timestamp_sec - hits[i - 1].timestamp_sec;
    // The negated test makes a NaN gap start a new event.
    if (!(gap <= merge_gap_sec)) {
      close(open);
      open = open_at(hit);
      continue;
    }
    open.last = hit.timestamp_sec;
    // On equal scores the later hit becomes the peak.
    if (hit.score >= open.peak->score) open.peak = &hit;
    if (hit.bbox) open.box = open.box ? union_box(*open.box, *hit.bbox) : *hit.bbox;
  }
  close(open);
  return events;
}

// Sorts a copy, so the caller's list keeps its order and can go on growing between calls.
std::vector<StaticCameraScanEvent> events_from_partial_hits(std::span<const FrameHit> hits,
                                                            double merge_gap_sec,
                                                            double sample_interval_sec) {
  std::vector<FrameHit> copy(hits.begin(), hits.end());
  sort_and_dedupe_hits(copy, sample_interval_sec);
  return merge_frame_hits(copy, merge_gap_sec, sample_interval_sec);
}

}  // namespace zarvo::static_scan
