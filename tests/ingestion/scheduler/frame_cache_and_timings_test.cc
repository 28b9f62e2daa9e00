// The per-job frame cache and the phase timings.
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "concurrency/clock.h"
#include "ingestion/scheduler/frame_cache.h"
#include "ingestion/scheduler/phase_timings.h"
#include "media/frame_extract.h"

namespace zarvo::ingestion::scheduler {
namespace {

using namespace std::chrono_literals;
using records::IngestionPhase;

TEST(FrameCache, KeysAreTheExtractionGrid) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Every time is written and then read back at each of the others, and the cache must agree with
  // frame_time_key for all 100 pairs. The extremes matter because a key counted in millionths of a
  // second would overflow: 9.3e12 seconds is 9.3e18 of them, more than a signed 64-bit integer can
  // hold.
  const double times[] = {-2.5, 0.0, 1.0, 1.0000004, 1.0000006, nan, 1e300, inf, -inf, 9.3e12};
  for (double written : times) {
    FrameCache cache;
    cache.insert(written, "frame");
    for (double read : times) {
      const bool same_key = media::frame_time_key(written) == media::frame_time_key(read);
      EXPECT_EQ(cache.contains(read), same_key) << written << " then " << read;
      EXPECT_EQ(cache.get(read) != nullptr, same_key) << written << " then " << read;
    }
  }
  FrameCache cache;
  // A negative time shares the key of 0. 1.0000004 falls on the same millionth as 1.0, while
  // 1.0000006 falls on the next one, so the inserts below leave two entries.
  cache.insert(-2.5, "negative");
  ASSERT_TRUE(cache.get(0.0));
  EXPECT_EQ(*cache.get(0.0), "negative");
  cache.insert(1.0, "one");
  EXPECT_TRUE(cache.contains(1.0000004));
  EXPECT_FALSE(cache.contains(1.0000006));
  EXPECT_EQ(cache.get(nan), cache.get(0.0)) << "a time that is not finite counts as 0";
  EXPECT_EQ(cache.size(), 2u);
}

TEST(FrameCache, ReaderKeepsReplacedBytes) {
  FrameCache cache;
  cache.insert(2.0, "first");
  // The reader shares ownership of the frame. Replacing the entry puts a new frame in the cache
  // and leaves the bytes already handed out as they were.
  SharedFrame held = cache.get(2.0);
  cache.insert(2.0, "second");
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, "first");
  EXPECT_EQ(*cache.get(2.0), "second");
  EXPECT_EQ(cache.get(2.0), cache.get(2.0)) << "shared, not copied";
}

TEST(FrameCache, ClosestCandidateThumbnail) {
  const std::vector<records::CandidateThumbnail> candidates = {
      {"a.jpg", 2.0}, {"b.jpg", 4.0}, {"c.jpg", 9.0}};
  // 3.0 is 1.0 away from both 2.0 and 4.0, so the earlier candidate wins. At 3.1 the distances are
  // 1.1 and 0.9, and 100 still finds the last one because there is no limit on the distance.
  EXPECT_EQ(find_closest_candidate_thumbnail(candidates, 3.0)->path, "a.jpg") << "ties keep the first";
  EXPECT_EQ(find_closest_candidate_thumbnail(candidates, 3.1)->path, "b.jpg");
  EXPECT_EQ(find_closest_candidate_thumbnail(candidates, 100)->path, "c.jpg");
  EXPECT_FALSE(find_closest_candidate_thumbnail({}, 1.0));
}

TEST(PhaseTimings, AccumulatesLeftPhases) {
  concurrency::ManualClock clock;
  PhaseTimingMap timings;
  track_ingestion_phase_transition(timings, "v", IngestionPhase::kVision, clock);
  clock.advance(300ms);
  // Reporting the same phase again must not restart its span: the 300 ms before this call and the
  // 700 ms after it add up to 1000.
  track_ingestion_phase_transition(timings, "v", IngestionPhase::kVision, clock);
  clock.advance(700ms);
  track_ingestion_phase_transition(timings, "v", IngestionPhase::kEmbedding, clock);
  clock.advance(600ms);
  // Leaving a phase is what books its time, so this call records the 600 ms of embedding. The
  // completed phase gets no key of its own.
  track_ingestion_phase_transition(timings, "v", IngestionPhase::kCompleted, clock);
  using Durations = std::map<std::string, std::uint64_t>;
  EXPECT_EQ(snapshot_ingestion_phase_durations_ms(timings, "v"),
            (Durations{{"vision", 1000}, {"embedding", 600}}));

  // Re-entering a phase adds to the same key.
  track_ingestion_phase_transition(timings, "v", IngestionPhase::kVision, clock);
  clock.advance(50ms);
  // Adds the 50 ms of the second visit to the 1000 already booked. The time between leaving vision
  // and entering it again is not counted.
  track_ingestion_phase_transition(timings, "v", IngestionPhase::kPaused, clock);
  EXPECT_EQ(snapshot_ingestion_phase_durations_ms(timings, "v"),
            (Durations{{"vision", 1050}, {"embedding", 600}}));

  clear_ingestion_phase_timings(timings, "v");
  EXPECT_FALSE(snapshot_ingestion_phase_durations_ms(timings, "v"));
}

TEST(PhaseTimings, ShortSpansAndUntimedPhasesLeaveNothing) {
  concurrency::ManualClock clock;
  PhaseTimingMap timings;
  track_ingestion_phase_transition(timings, "short", IngestionPhase::kProxy, clock);
  // 400 microseconds are less than one whole millisecond, so the proxy phase leaves no key at all
  // instead of one with the value 0.
  clock.advance(400us);
  track_ingestion_phase_transition(timings, "short", IngestionPhase::kFaceDetection, clock);
  clock.advance(2ms);
  track_ingestion_phase_transition(timings, "short", IngestionPhase::kFailed, clock);
  EXPECT_EQ(snapshot_ingestion_phase_durations_ms(timings, "short"),
            (std::map<std::string, std::uint64_t>{{"face-detection", 2}}));

  track_ingestion_phase_transition(timings, "idle", IngestionPhase::kPending, clock);
  clock.advance(1s);
  track_ingestion_phase_transition(timings, "idle", IngestionPhase::kCompleted, clock);
  // The video is tracked, but pending is not a timed phase, so even a full second yields an empty
  // snapshot. A caller cannot tell this case from a video that was never tracked or was cleared.
  EXPECT_TRUE(timings.contains("idle"));
  EXPECT_FALSE(snapshot_ingestion_phase_durations_ms(timings, "idle"));
  EXPECT_EQ(phase_id(IngestionPhase::kSpeakerMatching), "speaker-matching");
}

}  // namespace
}  // namespace zarvo::ingestion::scheduler
