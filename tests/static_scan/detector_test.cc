/*
 * Checks the path from pixels to events on small synthetic images and hand-made hits. The detector
 * compares a gray frame with a background, counts changed pixels per cell and over the frame, and
 * returns a hit with a box and a score, or nothing. Hits are then sorted, thinned of near
 * duplicates and merged into events with ids. Merging reads hits in time order, so sorting has to
 * come first; the partial-events function does both steps on a copy. Expected values are worked
 * out by hand, so changing a default of the detector means recomputing them.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "static_scan/detector.h"

namespace zarvo::static_scan {
namespace {

// A gray image stored row by row, one byte per pixel, which is the layout compute_hit reads.
struct Gray {
  std::uint32_t width;
  std::uint32_t height;
  std::vector<std::uint8_t> pixels;
  Gray(std::uint32_t w, std::uint32_t h, std::uint8_t value) : width(w), height(h), pixels(w * h, value) {}
  void set(std::uint32_t x, std::uint32_t y, std::uint8_t v) { pixels[y * width + x] = v; }
  // Sets the first `n` pixels of the cell at (cx, cy), row by row.
  void fill_cell(std::uint32_t cx, std::uint32_t cy, std::uint32_t n, std::uint8_t v) {
    // The 16 here must equal the detector's default cell size. With n = 31 the first row is filled
    // and 15 pixels of the second; n above 256 would spill into the cell below.
    for (std::uint32_t i = 0; i < n; ++i) set(cx * 16 + i % 16, cy * 16 + i / 16, v);
  }
};

// Unwraps the created detector for tests in which creation is expected to succeed; the refusals
// are tested through create() directly.
FrameDiffDetector detector(std::uint32_t w, std::uint32_t h, FrameDiffDetectorConfig config = {}) {
  auto d = FrameDiffDetector::create(w, h, config);
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

TEST(Detector, ZeroSizeIsRefused) {
  // One zero dimension is enough for a refusal, whichever it is.
  for (auto [w, h] : {std::pair{0u, 10u}, std::pair{10u, 0u}}) {
    auto d = FrameDiffDetector::create(w, h, {});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "Cannot build a static camera detector for zero-sized frames");
  }
}

TEST(Detector, ThresholdAndCellActivation) {
  // Both limits are inclusive, and the rows sit one step either side of them. 31 of 256 is 0.121
  // and 30 of 256 is 0.117, around the active ratio 0.12. Thirty pixels of 4096 still exceed the
  // frame minimum, so that miss comes from the cell rule.
  struct Case {
    const char* name;
    std::uint8_t threshold;
    std::uint8_t changed_value;  // against a background of 100
    std::uint32_t changed_pixels;
    bool hit;
  };
  // A 64x64 frame (16 cells); the default minimum ratio 0.0025 needs 11 pixels.
  const std::vector<Case> cases = {
      {"difference 30 counts", 30, 130, 64, true},
      {"difference 29 does not", 30, 129, 64, false},
      {"31 of 256 makes a cell active", 30, 200, 31, true},
      {"30 of 256 does not", 30, 200, 30, false},
      {"threshold 1 counts a step of 1", 1, 101, 64, true},
  };
  for (const Case& c : cases) {
    FrameDiffDetectorConfig config;
    config.diff_threshold = c.threshold;
    FrameDiffDetector d = detector(64, 64, config);
    Gray bg(64, 64, 100), frame(64, 64, 100);
    // Cell (1, 2) begins at x = 16, y = 32, which gives the box expected below. The box covers the
    // whole cell even when just 31 of its pixels changed.
    frame.fill_cell(1, 2, c.changed_pixels, c.changed_value);
    auto hit = d.compute_hit(frame.pixels, bg.pixels, 3.0);
    EXPECT_EQ(hit.has_value(), c.hit) << c.name;
    if (hit) {
      EXPECT_EQ(hit->bbox, (StaticCameraScanBoundingBox{16, 32, 16, 16})) << c.name;
      EXPECT_EQ(hit->timestamp_sec, 3.0);
    }
  }
}

TEST(Detector, NoHitForEqualFramesOrWrongLengths) {
  FrameDiffDetector d = detector(32, 32);
  Gray bg(32, 32, 50), frame(32, 32, 50);
  EXPECT_FALSE(d.compute_hit(frame.pixels, bg.pixels, 0));
  Gray changed(32, 32, 250);
  // One byte short of 32 * 32. A wrong length on either side gives no hit rather than a read past
  // the end.
  std::vector<std::uint8_t> short_frame(changed.pixels.begin(), changed.pixels.end() - 1);
  EXPECT_FALSE(d.compute_hit(short_frame, bg.pixels, 0));
  EXPECT_FALSE(d.compute_hit(changed.pixels, short_frame, 0));
  // The two lengths agree with each other but not with the frame size, so comparing them with each
  // other would not be enough.
  EXPECT_FALSE(d.compute_hit({}, {}, 0));
  // Control case: the same detector does report this frame when the lengths are right, so the
  // refusals above are due to length.
  EXPECT_TRUE(d.compute_hit(changed.pixels, bg.pixels, 0));
}

TEST(Detector, EdgeCellIsSmallButTheFrameRatioStillRules) {
  FrameDiffDetector d = detector(100, 50);
  // Partial cells are counted: 100 / 16 rounds up to 7 columns, the last 4 pixels wide, and 50 /
  // 16 to 4 rows, the last 2 high.
  EXPECT_EQ(d.cells_x(), 7u);
  EXPECT_EQ(d.cells_y(), 4u);
  Gray bg(100, 50, 0), frame(100, 50, 0);
  frame.set(99, 49, 255);  // the 4x2 bottom-right cell: density 0.125
  // The cell is active at 1/8, but one pixel of 5000 is a changed ratio of 0.0002, below the
  // default minimum of 0.0025.
  EXPECT_FALSE(d.compute_hit(frame.pixels, bg.pixels, 0));
  FrameDiffDetectorConfig loose;
  // 0.0002 now passes the frame minimum. Density is taken over the cell's real 8 pixels; divided
  // by a full 256 it would be 0.004 and the cell would stay inactive.
  loose.min_changed_ratio = 0.0001f;
  FrameDiffDetector d2 = detector(100, 50, loose);
  auto hit = d2.compute_hit(frame.pixels, bg.pixels, 0);
  ASSERT_TRUE(hit);
  // The box is clipped to the frame, 4x2 rather than 16x16.
  EXPECT_EQ(hit->bbox, (StaticCameraScanBoundingBox{96, 48, 4, 2}));
  EXPECT_FLOAT_EQ(hit->max_cell_density, 0.125f);
}

TEST(Detector, ScoreOfTheWorkedExample) {
  // 160x160: 100 cells, 25600 pixels. Changed ratio 0.01 = 256 pixels; one
  // cell at density 0.5 (128) and four more active cells hold the rest
  // (32 each, 0.125): 5 active cells = 0.05.
  FrameDiffDetector d = detector(160, 160);
  Gray bg(160, 160, 0), frame(160, 160, 0);
  frame.fill_cell(0, 0, 128, 255);
  // Marks cells (2,3), (4,3), (6,3) and (8,3). Together with cell (0,0) the box reaches x = 9 * 16
  // = 144 and y = 4 * 16 = 64, spanning the inactive cells between them.
  for (std::uint32_t c = 1; c <= 4; ++c) frame.fill_cell(c * 2, 3, 32, 255);
  auto hit = d.compute_hit(frame.pixels, bg.pixels, 0);
  ASSERT_TRUE(hit);
  EXPECT_FLOAT_EQ(hit->changed_ratio, 0.01f);
  EXPECT_FLOAT_EQ(hit->max_cell_density, 0.5f);
  EXPECT_FLOAT_EQ(hit->active_cell_ratio, 0.05f);
  // The terms that do not depend on the minimum ratio add up to 0.20, as the last check of this
  // test shows, so the changed term here is 0.25, half of its full 0.5.
  EXPECT_NEAR(hit->score, 0.45f, 1e-6);
  EXPECT_EQ(hit->bbox, (StaticCameraScanBoundingBox{0, 0, 144, 64}));
  // A minimum ratio of 0.001 saturates at the 1 % floor: the changed term is 0.5 * 1.
  FrameDiffDetectorConfig low;
  low.min_changed_ratio = 0.001f;
  FrameDiffDetector d2 = detector(160, 160, low);
  EXPECT_NEAR(d2.compute_hit(frame.pixels, bg.pixels, 0)->score, 0.15f + 0.5f + 0.05f, 1e-6);
}

// Builds a hit from the fields that sorting and merging are tested on; the remaining ones keep
// their defaults.
FrameHit hit_at(double t, float score, std::optional<StaticCameraScanBoundingBox> box = std::nullopt,
                float changed = 0.1f) {
  FrameHit h;
  h.timestamp_sec = t;
  h.score = score;
  h.bbox = box;
  h.changed_ratio = changed;
  return h;
}

TEST(Hits, SortAndDedupe) {
  std::vector<FrameHit> hits = {hit_at(5.0, 0.4), hit_at(1.0, 0.1), hit_at(5.0, 0.6), hit_at(5.2, 0.5),
                                hit_at(5.3, 0.9), hit_at(5.4, 0.95), hit_at(5.6, 0.2)};
  sort_and_dedupe_hits(hits, 0.5);  // tolerance 0.25
  // 5.0 (0.6) beats 5.0 (0.4); 5.2 is within 0.25 of it and weaker; 5.3 is
  // 0.3 away and stays; 5.4 replaces it as the stronger duplicate, and 5.6
  // is compared with that replacement.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].timestamp_sec, 1.0);
  EXPECT_EQ(hits[1].timestamp_sec, 5.0);
  EXPECT_FLOAT_EQ(hits[1].score, 0.6f);
  // Had 5.6 been measured from the replaced 5.3, it would be 0.3 away and survive as a fourth hit.
  EXPECT_EQ(hits[2].timestamp_sec, 5.4);
  std::vector<FrameHit> apart = {hit_at(0.0, 0.4), hit_at(0.3, 0.6), hit_at(0.5, 0.1)};
  sort_and_dedupe_hits(apart, 0.5);
  ASSERT_EQ(apart.size(), 2u);  // 0.2 apart is a duplicate, 0.3 apart is not
  // 0.5 is dropped because it is measured from the last kept hit, 0.3, and is the weaker of the
  // two.
  EXPECT_EQ(apart[1].timestamp_sec, 0.3);
  std::vector<FrameHit> one = {hit_at(1, 1)};
  sort_and_dedupe_hits(one, 0.5);
  EXPECT_EQ(one.size(), 1u);
}

TEST(Hits, MergeGapsTailsPeaksAndIds) {
  // An id holds a running number from 001 and the peak in milliseconds, so comparing ids checks
  // both how the hits were grouped and which hit became the peak.
  struct Case {
    const char* name;
    std::vector<FrameHit> hits;
    double gap;
    double interval;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"1.5 s apart joins", {hit_at(1.0, 0.5), hit_at(2.5, 0.4)}, 1.5, 0.5, {"static-scan-001-1000"}},
      {"1.51 s apart splits", {hit_at(1.0, 0.5), hit_at(2.51, 0.4)}, 1.5, 0.5,
       {"static-scan-001-1000", "static-scan-002-2510"}},
      {"gap 0 joins only equal times", {hit_at(1.0, 0.5), hit_at(1.0, 0.6), hit_at(1.1, 0.2)}, 0.0, 0.5,
       {"static-scan-001-1000", "static-scan-002-1100"}},
      {"equal scores take the later peak", {hit_at(10.0, 0.7), hit_at(11.0, 0.7)}, 1.5, 0.5,
       {"static-scan-001-11000"}},
      {"peak rounds half away from zero", {hit_at(1.0, 0.1), hit_at(12.3456, 0.9)}, 1.0, 0.5,
       {"static-scan-001-1000", "static-scan-002-12346"}},
  };
  for (const Case& c : cases) {
    // The gap is measured between neighbouring hits and is inclusive: 2.5 - 1.0 = 1.5 joins, 1.51
    // splits.
    auto events = merge_frame_hits(c.hits, c.gap, c.interval);
    std::vector<std::string> ids;
    for (const auto& e : events) ids.push_back(e.id);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
  auto single = merge_frame_hits(std::vector<FrameHit>{hit_at(10.0, 0.3)}, 1.5, 0.5);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].start_sec, 10.0);
  // An event ends one sample interval after its last hit, 10.0 + 0.5, so a single hit still has a
  // length.
  EXPECT_EQ(single[0].end_sec, 10.5);
  EXPECT_EQ(single[0].peak_sec, 10.0);
  EXPECT_TRUE(merge_frame_hits(std::vector<FrameHit>{}, 1.5, 0.5).empty());
  // Numbers above 999 are written in full, and a negative or NaN peak becomes 0 instead of
  // reaching the id.
  EXPECT_EQ(static_scan_event_id(1234, -3.0), "static-scan-1234-0");
  EXPECT_EQ(static_scan_event_id(1, std::nan("")), "static-scan-001-0");
}

TEST(Hits, MergedEventTakesPeakRatioAndBoxUnion) {
  std::vector<FrameHit> hits = {hit_at(1.0, 0.3, StaticCameraScanBoundingBox{16, 16, 16, 16}, 0.9f),
                                hit_at(1.5, 0.8, StaticCameraScanBoundingBox{48, 0, 32, 16}, 0.2f),
                                hit_at(2.0, 0.1, std::nullopt, 0.5f)};
  auto events = merge_frame_hits(hits, 1.5, 0.5);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].start_sec, 1.0);
  EXPECT_EQ(events[0].end_sec, 2.5);
  EXPECT_EQ(events[0].peak_sec, 1.5);
  EXPECT_FLOAT_EQ(events[0].score, 0.8f);
  // The ratio belongs to the strongest hit, at 1.5 s; the larger 0.9 of the first hit is not
  // carried over.
  EXPECT_FLOAT_EQ(events[0].changed_ratio, 0.2f);
  // The boxes cover x 16 to 32 and 48 to 80, and y 16 to 32 and 0 to 16, so the union is 64 wide
  // and 32 high. The third hit has no box and leaves the union as it is.
  EXPECT_EQ(events[0].bbox, (StaticCameraScanBoundingBox{16, 0, 64, 32}));
  auto boxless = merge_frame_hits(std::vector<FrameHit>{hit_at(1, 0.5)}, 1.5, 0.5);
  EXPECT_FALSE(boxless[0].bbox);
}

TEST(Hits, PartialEventsWorkOnACopy) {
  std::vector<FrameHit> hits = {hit_at(3.0, 0.5), hit_at(1.0, 0.5), hit_at(1.1, 0.9)};
  // Sorted, the times are 1.0, 1.1 and 3.0. The first two end up in one event with the stronger
  // 1.1 as peak, and 3.0 is 1.9 s later, beyond the gap.
  auto events = events_from_partial_hits(hits, 1.5, 0.5);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].peak_sec, 1.1);
  // The caller's list keeps its arrival order and its size, so more hits can still be added to it
  // after a partial result.
  EXPECT_EQ(hits[0].timestamp_sec, 3.0);
  EXPECT_EQ(hits.size(), 3u);
}

}  // namespace
}  // namespace zarvo::static_scan
