// Moment atlas: frame proxies and histograms, boundary and keeper scores,
// and the atlas-model hand-off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingestion/prescan/moment_atlas.h"

namespace zarvo::ingestion::prescan {
namespace {

// Pins the arithmetic and output text of the moment atlas by checking calls against hand-worked
// numbers. Entries with a uniform grey signature feed the boundary and keeper scores, so a change
// between two entries depends only on their grey levels. The proxy test instead passes raw grid
// bytes. The hand-off test carries one small atlas through model input, heuristic output and
// annotated metadata, each step using the result before it.
MomentPrescanAtlasEntry entry(std::uint8_t grey, float mean_luma = 0.5f, float std_dev = 0.1f,
                              float edge = 0.2f) {
  MomentPrescanAtlasEntry e;
  e.signature.assign(432, grey);
  e.mean_luma = mean_luma;
  e.luma_std_dev = std_dev;
  e.edge_energy = edge;
  return e;
}

TEST(MomentAtlasTest, FrameProxy) {
  // 432 bytes are a 16 x 9 grid with three bytes per pixel, so 144 pixels.
  const std::vector<std::uint8_t> grey(432, 128);
  const auto p = build_moment_atlas_proxy(3, grey, 0.5f, 0.25f, 0.125f, "decoded", 7.5, 0.75f, 0.5f, 0.25f);
  EXPECT_EQ(p.luma_histogram.size(), 16u);
  // Bins are 16 levels wide, so 128 / 16 = 8. Counts are scaled so that the whole grid gives 255,
  // which just fits a byte.
  EXPECT_EQ(p.luma_histogram[8], 255) << "all 144 pixels in bin 8";
  EXPECT_EQ(std::count(p.luma_histogram.begin(), p.luma_histogram.end(), 0), 15);
  EXPECT_EQ(p.frame_index, 3);
  EXPECT_EQ(p.timestamp, 7.5);
  EXPECT_EQ(p.provenance, "decoded");
  EXPECT_EQ(p.grid_width, 16u);
  EXPECT_EQ(p.grid_height, 9u);
  EXPECT_EQ(p.grid_rgb, grey);
  EXPECT_DOUBLE_EQ(p.blur_score, 0.75);
  EXPECT_DOUBLE_EQ(p.exposure_score, 0.5);
  EXPECT_DOUBLE_EQ(p.edge_density, 0.125);
  EXPECT_DOUBLE_EQ(p.residual_motion, 0.5);
  EXPECT_DOUBLE_EQ(p.packet_surprise, 0.75) << "max of cut confidence and packet surprise";

  std::vector<std::uint8_t> split(432, 0);
  // One row is 16 x 3 = 48 bytes, so this whitens three of the nine rows.
  std::fill(split.begin(), split.begin() + 3 * 48, 255);  // a third white
  const auto h = build_moment_atlas_proxy(0, split, 0, 0, 0, "decoded", 0, 0, 0, 0).luma_histogram;
  // 48 of 144 pixels give 255 / 3 = 85, and the other 96 give 170.
  EXPECT_EQ(h[15], 85);
  EXPECT_EQ(h[0], 170);

  const auto black = build_moment_atlas_proxy(0, std::vector<std::uint8_t>(432, 0), 0, 0, 0,
                                              "decode_recovery", 1, std::nanf(""), 0, 0.4f);
  EXPECT_EQ(black.exposure_score, 1.0) << "1 - mean luma";
  // The expected value stays a float widened to double; a plain 0.4 would differ by more than this
  // comparison allows.
  EXPECT_DOUBLE_EQ(black.packet_surprise, 0.4f) << "a cut confidence that is not a number is ignored";
  EXPECT_EQ(black.provenance, "decode_recovery");

  // Without pixels the 0.3 statistics passed in are ignored: blur and exposure take their worst
  // value 1, edge density 0, and the histogram keeps its 16 bins.
  const auto empty = build_moment_atlas_proxy(0, {}, 0.3f, 0.3f, 0.3f, "decoded", 0, 0, 0, 0);
  EXPECT_EQ(empty.blur_score, 1.0);
  EXPECT_EQ(empty.exposure_score, 1.0);
  EXPECT_EQ(empty.edge_density, 0.0);
  EXPECT_EQ(empty.luma_histogram, std::vector<std::uint8_t>(16, 0));
}

TEST(MomentAtlasTest, ScoresOfASingleEntry) {
  const std::vector<MomentPrescanAtlasEntry> one = {entry(100, 0.5f, 0.1f, 0.3f)};
  // prev = next = edge energy 0.3; no deltas in the window: local 0.3.
  EXPECT_NEAR(score_atlas_boundary(0, one, 0.5f, 0.2f), 0.4 * 0.3 + 0.25 * 0.5 + 0.2 * 0.2 + 0.1 * 0.3 + 0.05,
              1e-6);
  // stillness 0.7.
  EXPECT_NEAR(score_atlas_keeper(0, one, 0.5f, 0.2f, 0.4f),
              0.4 * 0.7 + 0.2 * 0.3 + 0.15 + 0.15 * 0.8 + 0.1 * 0.6 - 0.05, 1e-6);
}

TEST(MomentAtlasTest, BoundaryIsMeasuredAgainstTheUsualStep) {
  // Static scene: every delta 0, mean 0 <= 0.001 leaves local unchanged.
  const std::vector<MomentPrescanAtlasEntry> still = {entry(10), entry(10), entry(10)};
  // With no change and zero cut inputs, only the edge term (0.1 x 0.2) and the 0.05 exposure
  // credit remain, 0.07 in all.
  EXPECT_NEAR(score_atlas_boundary(1, still, 0, 0), 0.1 * 0.2 + 0.05, 1e-6);

  // A cut between entries 1 and 2 of four: deltas 0, 1, 0; at entry 1 local
  // (0 + 1) / 2 = 0.5 against the window mean 1/3: (0.5 - 1/3) / (1/3).
  const std::vector<MomentPrescanAtlasEntry> cut = {entry(0), entry(0), entry(255), entry(255)};
  EXPECT_NEAR(score_atlas_boundary(1, cut, 0, 0), 0.4 * 0.5 + 0.02 + 0.05, 1e-5);
  // 0.27 is the boundary score just checked; the keeper score subtracts a tenth of it. Stillness
  // is 1 - 0.5.
  const float keeper = score_atlas_keeper(1, cut, 0.27f, 0, 0);
  EXPECT_NEAR(keeper, 0.4 * 0.5 + 0.04 + 0.15 + 0.15 + 0.1 - 0.027, 1e-5);

  // Mean luma 0 or 1 gives no exposure credit.
  const std::vector<MomentPrescanAtlasEntry> dark = {entry(0, 0.0f, 0.0f, 0.0f)};
  // Edge energy is zero too, so the missing 0.05 credit is what brings the sum to exactly 0.
  EXPECT_NEAR(score_atlas_boundary(0, dark, 0, 0), 0, 1e-6);
}

// Equal arguments give equal atlases, which lets the hand-off test compare the model input with a
// freshly built copy.
records::MomentAtlasArtifact small_atlas(std::optional<std::string> fingerprint) {
  records::MomentAtlasArtifact atlas;
  atlas.atlas_version = 1;
  atlas.video_id = "video-1";
  atlas.source_path_fingerprint = std::move(fingerprint);
  atlas.sample_cadence_seconds = 2;
  atlas.grid_width = 16;
  atlas.grid_height = 9;
  atlas.summary.build_strategy_id = "atlas_image_v1";
  atlas.summary.top_score = 0.75;
  return atlas;
}

TEST(MomentAtlasTest, ModelHandOff) {
  const auto input = build_atlas_model_input_v1(small_atlas("6.000:/p.mp4:10"));
  EXPECT_EQ(input.model_version, 1u);
  EXPECT_EQ(input.atlas, small_atlas("6.000:/p.mp4:10"));
  const std::string text = serialize_atlas_model_input_v1(input);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check. It
  // fixes the order of the leading keys without pinning the rest of the text.
  EXPECT_EQ(text.rfind(R"({"modelVersion":1,"atlasVersion":1,"videoId":"video-1",)", 0), 0u) << text;

  // The flag selects the provenance suffix: false gives "fallback", true gives "model-accepted".
  const auto fallback = build_heuristic_atlas_model_output_v1(input, false, "atlas-image heuristic fallback", 0.75);
  EXPECT_EQ(fallback.provenance, "heuristic:fallback");
  EXPECT_EQ(fallback.video_id, "video-1");
  EXPECT_EQ(fallback.model_version, 1u);
  EXPECT_EQ(fallback.reason, "atlas-image heuristic fallback");
  EXPECT_EQ(build_heuristic_atlas_model_output_v1(input, true, std::nullopt, 1).provenance,
            "heuristic:model-accepted");

  // Existing metadata is merged: "kind" survives, the old version 9 is overwritten with 1, and
  // keys come out in alphabetical order. The input's fingerprint becomes the hash, and 321 is
  // written as given.
  EXPECT_EQ(annotate_atlas_model_metadata_json(R"({"kind":"shot","atlasModelVersion":9})", input, fallback, 321),
            R"({"atlasModelAccepted":false,"atlasModelConfidence":0.75,"atlasModelInputBytes":321,)"
            R"("atlasModelInputHash":"6.000:/p.mp4:10","atlasModelProvenance":"heuristic:fallback",)"
            R"("atlasModelVersion":1,"kind":"shot"})");
  // An absent fingerprint must appear as an explicit null, not as a missing key.
  const auto no_hash = build_atlas_model_input_v1(small_atlas(std::nullopt));
  // Text that does not parse and valid JSON that is not an object are both treated as empty
  // metadata, so only the model keys are written.
  for (const char* text_in : {"not json", "[1,2]"}) {
    // The fallback came from the input that has a fingerprint, so the null shows that the hash is
    // read from the input argument.
    EXPECT_EQ(annotate_atlas_model_metadata_json(text_in, no_hash, fallback, 2),
              R"({"atlasModelAccepted":false,"atlasModelConfidence":0.75,"atlasModelInputBytes":2,)"
              R"("atlasModelInputHash":null,"atlasModelProvenance":"heuristic:fallback","atlasModelVersion":1})");
  }
}

}  // namespace
}  // namespace zarvo::ingestion::prescan
