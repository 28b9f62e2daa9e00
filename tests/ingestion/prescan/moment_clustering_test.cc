// Candidate clustering: the worked example, grouping, thresholds, reason
// texts, one shot per cut, the cap of 12 moments and keepers and the knobs.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingestion/prescan/moment_clustering.h"
#include "ingestion/scene_map/scene_map_routing.h"

namespace zarvo::ingestion::prescan {
namespace {

PrescanScoredSample sample(double t, float score, bool selected = true,
                           PrescanReasonKind reason = PrescanReasonKind::kSelected) {
  PrescanScoredSample s;
  s.timestamp_seconds = t;
  s.window_seconds = 0.85;
  s.score = score;
  s.boundary_strength = 0.6f;
  s.motion_strength = 0.2f;
  s.packet_surprise = 0.1f;
  s.selected = selected;
  s.reason_kind = static_cast<std::uint8_t>(reason);
  return s;
}

CompressedDomainCut cut(double t, std::uint64_t packet, double window = 0.5) {
  CompressedDomainCut c;
  c.timestamp_seconds = t;
  c.packet_index = packet;
  c.window_seconds = window;
  c.confidence = 0.9f;
  return c;
}

std::vector<std::string> kinds(const std::vector<records::VisualMomentCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.candidate_kind);
  return out;
}

std::vector<double> starts_of(const std::vector<records::VisualMomentCandidate>& candidates, std::string_view kind) {
  std::vector<double> out;
  for (const auto& c : candidates) {
    if (c.candidate_kind == kind) out.push_back(c.start_time);
  }
  return out;
}

TEST(MomentClusteringTest, WorkedExample) {
  // The sample lies a cut's window after the cut that opens its group.
  auto s = sample(10, 0.9f);
  s.cut_frame_index = 240;
  const std::vector<CompressedDomainCut> cuts = {cut(9.15, 240, 0.85)};
  const auto candidates = cluster_prescan_samples_with_knobs({s}, cuts, MomentPrescanKnobs{}, 60);
  ASSERT_THAT(kinds(candidates), ::testing::ElementsAre("shot", "moment", "keeper"));
  const auto& shot = candidates[0];
  const auto& moment = candidates[1];
  const auto& keeper = candidates[2];
  EXPECT_NEAR(shot.start_time, 9.15, 1e-12);
  EXPECT_NEAR(shot.end_time, 10.0, 1e-12);
  EXPECT_NEAR(moment.start_time, 9.15, 1e-12);
  EXPECT_NEAR(moment.end_time, 10.85, 1e-12);
  EXPECT_NEAR(keeper.start_time, 9.405, 1e-12);
  EXPECT_NEAR(keeper.end_time, 10.595, 1e-12);
  EXPECT_NEAR(keeper.boundary_score, 0.36, 1e-6);
  EXPECT_NEAR(keeper.keeper_score, 0.558, 1e-6);
  EXPECT_NEAR(moment.novelty_score, 0.56984, 1e-6) << "raw";
  EXPECT_NEAR(shot.novelty_score, 0.9, 1e-6);
  EXPECT_NEAR(shot.boundary_score, 0.6, 1e-6);
  EXPECT_NEAR(moment.stability_score, 0.8, 1e-6);
  EXPECT_NEAR(keeper.stability_score, 0.8, 1e-6);
  EXPECT_NEAR(moment.residual_motion_score, 0.2, 1e-6);
  for (const auto& c : candidates) {
    EXPECT_EQ(c.source_cut_frame_index, 240);
    EXPECT_EQ(c.source_frame_count, 1);
    EXPECT_TRUE(c.provisional);
    EXPECT_TRUE(c.video_id.empty());
    EXPECT_EQ(c.id.size(), 36u);
  }
  EXPECT_NE(shot.id, moment.id);
  EXPECT_EQ(shot.metadata_json,
            R"({"atlasIndices":[0],"boundaryScore":0.6,"keeperScore":0.55799997,"kind":"shot","peakScore":0.9,)"
            R"("reason":"selected","sourceTimestamps":[10.0]})");
  EXPECT_EQ(keeper.metadata_json,
            R"({"atlasIndices":[0],"boundaryScore":0.6,"keeperScore":0.55799997,"kind":"keeper",)"
            R"("reason":"selected","sourceTimestamps":[10.0]})");
}

TEST(MomentClusteringTest, NumbersThatAreNotFiniteAreWrittenAsNull) {
  // A score that is not a number is neither skipped nor refused by the
  // threshold (comparisons with it are false).
  auto s = sample(10, std::nanf(""));
  s.cut_frame_index = 240;
  const std::vector<CompressedDomainCut> cuts = {cut(9.15, 240, 0.85)};
  const auto candidates = cluster_prescan_samples_with_knobs({s}, cuts, MomentPrescanKnobs{}, 60);
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates[0].candidate_kind, "shot");
  EXPECT_EQ(candidates[0].metadata_json,
            R"({"atlasIndices":[0],"boundaryScore":0.6,"keeperScore":null,"kind":"shot","peakScore":null,)"
            R"("reason":"selected","sourceTimestamps":[10.0]})");
}

TEST(MomentClusteringTest, GroupsAndThresholds) {
  const MomentPrescanKnobs knobs;
  EXPECT_TRUE(cluster_prescan_samples_with_knobs({}, {}, knobs, 60).empty());
  EXPECT_TRUE(cluster_prescan_samples_with_knobs({sample(5, 0.51f, false)}, {}, knobs, 60).empty())
      << "not selected and under the floor";
  EXPECT_EQ(cluster_prescan_samples_with_knobs({sample(5, 0.9f, false)}, {}, knobs, 60).size(), 2u)
      << "a score at the floor is kept without selection";

  const auto apart = cluster_prescan_samples_with_knobs({sample(10, 0.9f), sample(12.6, 0.9f)}, {}, knobs, 60);
  EXPECT_EQ(apart.size(), 4u) << "2.6 s apart: two groups";
  const auto together = cluster_prescan_samples_with_knobs({sample(10, 0.9f), sample(12.5, 0.9f)}, {}, knobs, 60);
  ASSERT_EQ(together.size(), 2u) << "2.5 s apart: one group";
  EXPECT_EQ(together[0].source_frame_count, 2);
  EXPECT_THAT(together[0].metadata_json, ::testing::HasSubstr(R"("atlasIndices":[0,1])"));
  EXPECT_THAT(together[0].metadata_json, ::testing::HasSubstr(R"("reason":"selected x 2")"));
  // Span 2.5 s: x = 0.2308, bonus = (3 - 2x) x^2 0.38.
  const double x = 1.5 / 6.5;
  EXPECT_NEAR(together[0].keeper_score, 0.62 * 0.9 + (3 - 2 * x) * x * x * 0.38, 1e-6);
}

TEST(MomentClusteringTest, ConfidenceJustUnderTheThresholdYieldsNothing) {
  // raw = 0.48 * 0.62 * s + 0.132 + 0.16 + 0.01; s chosen for raw = 0.559.
  const float score = static_cast<float>((0.559 - 0.302) / (0.48 * 0.62));
  auto below = sample(10, score);
  EXPECT_TRUE(cluster_prescan_samples_with_knobs({below}, {}, MomentPrescanKnobs{}, 60).empty());
  auto knobs = MomentPrescanKnobs{};
  knobs.cluster_confidence_threshold = 0.55f;
  EXPECT_FALSE(cluster_prescan_samples_with_knobs({below}, {}, knobs, 60).empty());
}

TEST(MomentClusteringTest, KindsDependOnTheirOwnTests) {
  // A single sample: keeper = 0.62 x score, a "keeper" only from 0.8387 up.
  auto no_keeper = sample(10, 0.83f);
  no_keeper.boundary_strength = 0.9f;
  EXPECT_THAT(kinds(cluster_prescan_samples_with_knobs({no_keeper}, {}, MomentPrescanKnobs{}, 60)),
              ::testing::ElementsAre("moment"));
  // A group whose end is under 0.5 s after its start: no "moment".
  auto tiny = sample(0.1, 0.95f);
  tiny.window_seconds = 0.1;
  tiny.boundary_strength = 0.9f;
  EXPECT_THAT(kinds(cluster_prescan_samples_with_knobs({tiny}, {}, MomentPrescanKnobs{}, 0.3)),
              ::testing::ElementsAre("keeper"));
}

TEST(MomentClusteringTest, PenaltiesAndReasonTexts) {
  // A black frame costs 0.24 twice.
  auto black = sample(10, 1.0f, true, PrescanReasonKind::kBlackFrame);
  black.boundary_strength = 1.0f;
  black.motion_strength = 0;
  black.packet_surprise = 1.0f;
  // raw = 0.48 * 0.62 + 0.22 + 0.2 + 0.1 - 0.48 = 0.3376
  auto knobs = MomentPrescanKnobs{};
  knobs.cluster_confidence_threshold = 0.33f;
  const auto out = cluster_prescan_samples_with_knobs({black}, {}, knobs, 60);
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(out[0].candidate_kind, "moment");
  EXPECT_NEAR(out[0].novelty_score, 0.3376, 1e-6);
  EXPECT_NEAR(out[0].exposure_penalty, 0.24, 1e-6);
  EXPECT_EQ(out[0].blur_penalty, 0);

  auto mixed = std::vector<PrescanScoredSample>{
      sample(1, 0.95f), sample(2, 0.95f, true, PrescanReasonKind::kLowVariance), sample(3, 0.95f),
      sample(4, 0.95f, true, PrescanReasonKind::kDedupe)};
  knobs.cluster_confidence_threshold = 0;
  const auto grouped = cluster_prescan_samples_with_knobs(mixed, {}, knobs, 60);
  ASSERT_FALSE(grouped.empty());
  EXPECT_THAT(grouped[0].metadata_json,
              ::testing::HasSubstr(R"("reason":"selected x 2 + low-variance + dedupe")"));
  EXPECT_NEAR(grouped[0].blur_penalty, 0.18, 1e-6);
}

TEST(MomentClusteringTest, AtMostTwelveMomentsAndKeepersByScoreAndAShotAtEveryCut) {
  // Eight shots of 10 s, each opened by a cut and holding one group; the
  // last group is the strongest. Sixteen moments and keepers compete for
  // twelve rows; the eight shots are not counted.
  std::vector<PrescanScoredSample> samples;
  std::vector<CompressedDomainCut> cuts;
  for (int i = 0; i < 8; ++i) {
    const double at = 10.0 * i;
    if (i > 0) cuts.push_back(cut(at, static_cast<std::uint64_t>(250 * i)));
    auto s = sample(at + 0.5, i == 7 ? 1.0f : 0.86f + 0.01f * static_cast<float>(i));
    if (i > 0) s.cut_frame_index = static_cast<std::uint64_t>(250 * i);
    samples.push_back(s);
  }
  const auto out = cluster_prescan_samples_with_knobs(samples, cuts, MomentPrescanKnobs{}, 80);
  EXPECT_THAT(starts_of(out, "shot"), ::testing::ElementsAre(10, 20, 30, 40, 50, 60, 70));
  ASSERT_EQ(out.size(), 7u + 12u);
  EXPECT_THAT(starts_of(out, "moment"), ::testing::Contains(70.0)) << "the latest, strongest group is kept";
  EXPECT_THAT(starts_of(out, "moment"), ::testing::Not(::testing::Contains(0.0))) << "the weakest goes";
  for (std::size_t i = 1; i < out.size(); ++i) {
    ASSERT_LE(out[i - 1].start_time, out[i].start_time);
    if (out[i - 1].start_time == out[i].start_time) {
      EXPECT_GE(out[i - 1].novelty_score, out[i].novelty_score);
    }
  }
}

// Samples as the run takes them from a clip: a 2 s grid and each cut's
// neighbourhood (0.5 s before, at, after). Every sample is kept, as the
// frame prefilter keeps every grid frame; the pictures themselves show no
// boundary, the samples near a cut carry its index and its strength.
std::vector<PrescanScoredSample> clip_samples(double duration, const std::vector<CompressedDomainCut>& cuts) {
  std::vector<double> times;
  for (double t = 0; t < duration; t += 2) times.push_back(t);
  for (const auto& c : cuts) times.insert(times.end(), {c.timestamp_seconds - 0.5, c.timestamp_seconds, c.timestamp_seconds + 0.5});
  times.push_back(duration);
  std::sort(times.begin(), times.end());
  std::vector<PrescanScoredSample> out;
  for (double t : times) {
    if (!out.empty() && t - out.back().timestamp_seconds < 0.25) continue;
    auto s = sample(t, 0.9f);
    s.boundary_strength = 0.3f;
    for (const auto& c : cuts) {
      if (std::fabs(t - c.timestamp_seconds) <= 0.5 + 1e-9) {
        s.cut_frame_index = c.packet_index;
        s.boundary_strength = c.confidence;
        s.window_seconds = 0.5;
      }
    }
    out.push_back(s);
  }
  return out;
}

TEST(MomentClusteringTest, ShotsStartAtTheCutsAndNothingSpansOne) {
  const std::vector<CompressedDomainCut> cuts = {cut(8.0, 200), cut(14.0, 350)};
  const auto out = cluster_prescan_samples_with_knobs(clip_samples(20, cuts), cuts, MomentPrescanKnobs{}, 20);
  EXPECT_THAT(starts_of(out, "shot"), ::testing::ElementsAre(8.0, 14.0)) << "none at the video's start";
  std::vector<std::pair<double, double>> moments;
  for (const auto& c : out) {
    SCOPED_TRACE(c.candidate_kind + " " + std::to_string(c.start_time));
    for (const auto& k : cuts) {
      EXPECT_FALSE(c.start_time < k.timestamp_seconds && k.timestamp_seconds < c.end_time) << "spans a cut";
    }
    if (c.candidate_kind == "shot") {
      EXPECT_EQ(c.source_cut_frame_index, c.start_time == 8.0 ? 200 : 350) << "the cut it starts at";
      EXPECT_GT(c.end_time, c.start_time);
      EXPECT_LE(c.end_time, c.start_time + 0.85);
    }
    if (c.candidate_kind == "moment") {
      moments.emplace_back(c.start_time, c.end_time);
      // The first stretch starts at no cut; the 7.5 s sample near the
      // next cut does not lend it that cut.
      if (c.start_time == 0) {
        EXPECT_FALSE(c.source_cut_frame_index);
      }
    }
  }
  EXPECT_THAT(moments, ::testing::ElementsAre(std::pair(0.0, 8.0), std::pair(8.0, 14.0), std::pair(14.0, 20.0)));
}

TEST(MomentClusteringTest, AShotThatShowsNothingIsNoHighlight) {
  // The middle shot (8-14 s) is dark: its pictures show nothing, however
  // steadily they hold and however sharp the cuts into and out of it.
  const std::vector<CompressedDomainCut> cuts = {cut(8.0, 200), cut(14.0, 350)};
  std::vector<PrescanScoredSample> samples = clip_samples(20, cuts);
  for (auto& s : samples) s.shows_nothing = s.timestamp_seconds >= 8.0 && s.timestamp_seconds < 14.0;
  const auto out = cluster_prescan_samples_with_knobs(samples, cuts, MomentPrescanKnobs{}, 20);
  double dark_best = 0;
  double lit_least = 1;
  std::size_t dark = 0;
  for (const auto& c : out) {
    const double confidence = std::fmax(std::fmax(c.boundary_score, c.keeper_score), c.novelty_score);
    if (c.start_time >= 8.0 && c.end_time <= 14.0) {
      ++dark;
      dark_best = std::fmax(dark_best, confidence);
    } else {
      lit_least = std::fmin(lit_least, confidence);
    }
  }
  EXPECT_GE(dark, 1u) << "the dark shot still has its shot row";
  EXPECT_LT(dark_best, 0.45) << "below every bucket a user is shown";
  EXPECT_LT(dark_best, lit_least);
}

TEST(MomentClusteringTest, ATakeThatGoesDarkKeepsAPartThatShowsTheView) {
  // One take of 60 s with no cut, the lights out from 10 s to 50 s: its
  // keeper lies where the view is seen, not in the dark between.
  std::vector<PrescanScoredSample> samples = clip_samples(60, {});
  for (auto& s : samples) s.shows_nothing = s.timestamp_seconds >= 10.0 && s.timestamp_seconds <= 50.0;
  const auto out = cluster_prescan_samples_with_knobs(samples, {}, MomentPrescanKnobs{}, 60);
  std::size_t keepers = 0;
  for (const auto& c : out) {
    if (c.candidate_kind != "keeper") continue;
    ++keepers;
    EXPECT_TRUE(c.end_time <= 10.0 || c.start_time >= 50.0) << c.start_time << "-" << c.end_time;
  }
  EXPECT_GE(keepers, 1u);
}

TEST(MomentClusteringTest, WhereAGroupStartsWithoutACut) {
  struct Case {
    std::string name;
    std::vector<CompressedDomainCut> cuts;
    std::vector<double> kept;  // times of the kept samples
    std::vector<double> shots;
  };
  const std::vector<Case> cases = {
      {"a fixed camera: no cut, no boundary in the pictures", {}, {0, 2, 4, 6, 8, 10}, {}},
      {"a cut at the video's start opens nothing", {cut(0, 0)}, {0, 2, 4}, {}},
      {"the cut's own samples were dropped; the next kept one is within a gap", {cut(5, 120)}, {0, 2, 4, 6.5, 8}, {5}},
      {"the first sample kept after the cut is more than a gap after it", {cut(5, 120)}, {0, 8, 10}, {5}},
      {"a gap inside a stretch opens no shot", {cut(5, 120)}, {0, 5, 6, 9, 11}, {5}},
  };
  for (const auto& c : cases) {
    std::vector<PrescanScoredSample> samples;
    for (double t : c.kept) {
      // Convincing enough for a single sample to pass, no boundary.
      auto s = sample(t, 1.0f);
      s.boundary_strength = 0.45f;
      samples.push_back(s);
    }
    const auto out = cluster_prescan_samples_with_knobs(samples, c.cuts, MomentPrescanKnobs{}, 12);
    EXPECT_EQ(starts_of(out, "shot"), c.shots) << c.name;
    EXPECT_FALSE(starts_of(out, "moment").empty()) << c.name;
  }
}

TEST(MomentClusteringTest, AShortShotAfterACutIsAShotThoughNotAMoment) {
  // The only sample kept between two cuts 2 s apart, as the prescan scores
  // the frame at a cut: the step in the picture makes it all motion.
  auto s = sample(2.0, 0.55f);
  s.cut_frame_index = 20;
  s.boundary_strength = 0.83f;
  s.motion_strength = 1.0f;
  s.packet_surprise = 1.0f;
  s.window_seconds = 0.8;
  const std::vector<CompressedDomainCut> cuts = {cut(2.0, 20, 0.8), cut(4.0, 40, 0.8)};
  const auto out = cluster_prescan_samples_with_knobs({s}, cuts, MomentPrescanKnobs{}, 6);
  ASSERT_THAT(kinds(out), ::testing::ElementsAre("shot", "shot")) << "raw 0.45 is under the confidence threshold";
  EXPECT_EQ(out[0].start_time, 2.0);
  EXPECT_NEAR(out[0].end_time, 2.8, 1e-9);
  EXPECT_EQ(out[0].source_cut_frame_index, 20);
  // The cut at 4 s has no sample after it: its shot stands on the cut alone.
  EXPECT_EQ(out[1].start_time, 4.0);
  EXPECT_NEAR(out[1].end_time, 4.85, 1e-9);
  EXPECT_EQ(out[1].source_cut_frame_index, 40);
  EXPECT_EQ(out[1].source_frame_count, 0);
  // It says what it is and nothing a reader would take for its content.
  EXPECT_EQ(out[1].metadata_json, R"({"kind":"shot"})");
  for (const auto& c : out) EXPECT_FALSE(scene_map::candidate_metadata_text(c.metadata_json)) << c.metadata_json;
}

TEST(MomentClusteringTest, APictureBoundaryAwayFromCutsMakesNoShot) {
  // Without a detected cut, a group whose samples differ strongly (a pan or
  // a flash between two samples) starts no shot: only a cut does.
  std::vector<PrescanScoredSample> samples;
  for (double t : {0.0, 2.0, 4.0, 6.0}) {
    auto s = sample(t, 0.9f);
    s.boundary_strength = t == 4.0 ? 0.6f : 0.3f;
    samples.push_back(s);
  }
  const auto out = cluster_prescan_samples_with_knobs(samples, {}, MomentPrescanKnobs{}, 8);
  EXPECT_TRUE(starts_of(out, "shot").empty());
  EXPECT_THAT(starts_of(out, "moment"), ::testing::ElementsAre(0.0));
}

TEST(MomentClusteringTest, Knobs) {
  EXPECT_EQ(resolve_moment_prescan_knobs(std::nullopt), MomentPrescanKnobs{});
  records::VisualSearchBenchOverrides o;
  o.prescan_cluster_score_floor = 1.7f;
  o.prescan_cluster_max_gap_seconds = 0;
  o.prescan_cluster_span_min_seconds = 3;
  o.prescan_cluster_span_full_seconds = 2;
  o.prescan_sample_score_threshold = -1;
  const auto k = resolve_moment_prescan_knobs(o);
  EXPECT_EQ(k.cluster_score_floor, 1.0f);
  EXPECT_EQ(k.cluster_max_gap_seconds, 0.1);
  EXPECT_EQ(k.cluster_span_min_seconds, 3);
  EXPECT_DOUBLE_EQ(k.cluster_span_full_seconds, 3.1);
  EXPECT_EQ(k.sample_score_threshold, 0);
  EXPECT_EQ(k.cluster_confidence_threshold, 0.56f);

  records::VisualSearchBenchOverrides only_min;
  only_min.prescan_cluster_span_min_seconds = 9;
  EXPECT_EQ(resolve_moment_prescan_knobs(only_min).cluster_span_full_seconds, 7.5)
      << "the floor applies only to an overridden full span";
  records::VisualSearchBenchOverrides nan_full;
  nan_full.prescan_cluster_span_full_seconds = std::nan("");
  EXPECT_DOUBLE_EQ(resolve_moment_prescan_knobs(nan_full).cluster_span_full_seconds, 1.1);
}

}  // namespace
}  // namespace zarvo::ingestion::prescan
