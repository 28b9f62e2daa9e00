/*
 * Runs the derived visual search step on small JPEG files written to disk, with a fake in place of
 * the encoder. frame_package builds the input, FakeEncoder supplies the two encoder callbacks and
 * notes the batches it is given, and the rig holds the context whose outputs and events are
 * checked after the run. The k-th picture encoded gets a vector starting with k, so an output row
 * can be traced back to its frame. The tests cover batching, a dropped embedding, failures and
 * runs with nothing to do.
 */
#include "ingestion/steps/derived_visual_search_step.h"

#include <gtest/gtest.h>

#include "chapter_test_fakes.h"
#include "image/jpeg.h"
#include "support/files.h"

namespace zarvo::ingestion::steps {
namespace {

using testing::StepRig;

// A package of `times.size()` small JPEG frames listed for "visualSearch".
std::shared_ptr<records::ResolvedDerivedIngestionPackage> frame_package(const zarvo::testing::TempDir& dir,
                                                                      const std::vector<double>& times) {
  auto package = std::make_shared<records::ResolvedDerivedIngestionPackage>();
  package->artifact_root = dir.path();
  for (std::size_t i = 0; i < times.size(); ++i) {
    image::Image picture(8, 8, image::PixelFormat::kRgb8);
    // One gray level per frame: 0, 10, 20 and so on. The cast wraps above 255, so frame 26 would
    // get 4; the longest package here stops at 190.
    for (auto& byte : picture.mutable_data()) byte = static_cast<std::uint8_t>(i * 10);
    auto bytes = image::encode_jpeg(picture, 90);
    // EXPECT, not ASSERT: gtest's ASSERT macros return without a value, which does not compile in
    // a function that returns a package.
    EXPECT_TRUE(bytes);
    const std::string relative = "frames/f" + std::to_string(i) + ".jpg";
    zarvo::testing::write_file(dir / relative, std::string(bytes->begin(), bytes->end()));
    records::DerivedArtifact artifact;
    artifact.artifact_id = "f" + std::to_string(i);
    artifact.role = "visual_frame";
    artifact.relative_path = relative;
    artifact.task_families = {"visualSearch"};
    artifact.start_seconds = times[i];
    // The manifest carries the real encoded size, so a test that swaps the file has to keep its
    // length for the two to agree.
    artifact.size_bytes = static_cast<std::int64_t>(bytes->size());
    package->manifest.artifacts.push_back(artifact);
  }
  return package;
}

// Whole-second start times, so a frame's index equals its time: seconds(3) gives 0, 1, 2.
std::vector<double> seconds(std::size_t n) {
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<double>(i));
  return out;
}

// Records the batch sizes; `missing(k)` drops the k-th picture's embedding.
struct FakeEncoder {
  bool loaded = true;
  // k counts from 0 over the whole run, not within a batch: with batches of eight, k = 9 is the
  // second picture of the second batch.
  std::function<bool(std::size_t)> missing = [](std::size_t) { return false; };
  std::optional<std::string> error;
  std::vector<std::size_t> batches;
  std::size_t seen = 0;

  // The callbacks hold a pointer to this fake, so it must outlive the step. Changes to its fields
  // after this call still take effect.
  DerivedVisualEncoder encoder() {
    DerivedVisualEncoder e;
    e.is_loaded = [this] { return loaded; };
    e.encode_image_batch =
        [this](std::span<const image::Image> pictures) -> Result<std::vector<std::optional<std::vector<float>>>> {
      // Noted before the error check, so a call that fails is counted too.
      batches.push_back(pictures.size());
      if (error) return make_error(*error);
      std::vector<std::optional<std::vector<float>>> out;
      // A dropped picture still advances `seen`, which keeps the numbers in later vectors equal to
      // the frame index.
      for (std::size_t i = 0; i < pictures.size(); ++i, ++seen) {
        if (missing(seen)) {
          out.emplace_back(std::nullopt);
        } else {
          out.emplace_back(std::vector<float>{static_cast<float>(seen), 1.0f});
        }
      }
      return out;
    };
    return e;
  }
};

// Other progress messages of the step are left out, so the result holds just the percentages of
// the embedding phase, in the order they were sent.
std::vector<int> visual_progress(const StepRig& rig) {
  std::vector<int> out;
  for (const auto& e : rig.events->events_named("ingestion-progress")) {
    if (e.payload["message"] == "Embedding staged visual frames...") out.push_back(e.payload["progress"].get<int>());
  }
  return out;
}

TEST(DerivedVisualSearchStep, EncodesInBatchesAndStoresRowsForTheVectorSave) {
  zarvo::testing::TempDir dir;
  StepRig rig;
  rig.context->options.siglip = true;
  // A row from before the run shows that the step appends to this slot and does not replace it.
  rig.context->outputs->siglip_embeddings.push_back({"earlier", {1, 1}, "g", 0.5, std::nullopt, std::nullopt});
  FakeEncoder fake;
  ASSERT_TRUE(DerivedVisualSearchStep(fake.encoder(), frame_package(dir, seconds(20)), true).process(*rig.context));
  EXPECT_EQ(fake.batches, (std::vector<std::size_t>{8, 8, 4}));
  // Between 14, 46 and 78 the progress rises by 32 for each full batch of eight out of 20 frames.
  EXPECT_EQ(visual_progress(rig), (std::vector<int>{10, 14, 46, 78, 90}));
  EXPECT_EQ(rig.progress().back(), "visual-search|Prepared 20 staged visual embeddings.@95");
  auto staged = rig.context->outputs->staged_visual_vectors.snapshot();
  ASSERT_EQ(staged.size(), 20u);
  EXPECT_EQ(staged[3].text, "Staged visual frame at 3.00s");
  EXPECT_EQ(staged[3].start_time, 3.0);
  // The fourth picture: `seen` was 3 when it was encoded, and the second value is the fake's
  // constant 1.
  EXPECT_EQ(staged[3].embedding, (std::vector<float>{3, 1}));
  EXPECT_EQ(staged[3].coverage_tier, records::VisualSearchCoverageTier::kCanonical);
  EXPECT_EQ(staged[3].anchor_kind, records::VisualSearchAnchorKind::kSparseCadence);
  EXPECT_EQ(staged[3].embedding_generation, "siglip-tiered-v1");
  auto siglip = rig.context->outputs->siglip_embeddings.snapshot();
  ASSERT_EQ(siglip.size(), 21u);
  EXPECT_EQ(siglip[0].text, "earlier");
  // The same rows go to both slots; in this one they follow the earlier row.
  EXPECT_EQ(std::vector<records::SiglipEmbedding>(siglip.begin() + 1, siglip.end()), staged);
  EXPECT_EQ(rig.console_lines(),
            (std::vector<std::string>{"[DerivedVisualSearch] Encoded 20 staged visual frames for video-1"}));
}

TEST(DerivedVisualSearchStep, TextHasTwoDecimalsAndMissingEmbeddingsDropOnlyTheirRow) {
  zarvo::testing::TempDir dir;
  StepRig rig;
  rig.context->options.siglip = true;
  FakeEncoder fake;
  // Drops the frame at 12.5 s, so the row after the first must be the one at 20 s, with its own
  // time and not its neighbour's.
  fake.missing = [](std::size_t k) { return k == 1; };
  ASSERT_TRUE(
      DerivedVisualSearchStep(fake.encoder(), frame_package(dir, {3.14159, 12.5, 20}), true).process(*rig.context));
  auto staged = rig.context->outputs->staged_visual_vectors.snapshot();
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(staged[0].text, "Staged visual frame at 3.14s");
  EXPECT_EQ(staged[1].text, "Staged visual frame at 20.00s");
}

TEST(DerivedVisualSearchStep, FailuresLeaveTheSlotsUntouched) {
  // The defaults describe a run that would succeed; each case changes one thing.
  struct Case {
    const char* name;
    bool loaded = true;
    bool all_missing = false;
    std::optional<std::string> encode_error;
    bool corrupt_frame = false;
    std::string message;  // the error starts with it
  };
  const std::vector<Case> cases = {
      {"not loaded", false, false, std::nullopt, false,
       "SigLIP is required for derived visual search but the model is not loaded"},
      {"all missing", true, true, std::nullopt, false, "derived visual search package produced no SigLIP embeddings"},
      {"encode error", true, false, std::string("out of memory"), false,
       "SigLIP encode failed for staged frames: out of memory"},
      {"corrupt frame", true, false, std::nullopt, true, "failed to decode staged visual frame "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarvo::testing::TempDir dir;
    StepRig rig;
    rig.context->options.siglip = true;
    // One slot starts with a row and the other empty, so the checks below catch both a cleared
    // slot and a partly written one.
    rig.context->outputs->staged_visual_vectors.push_back({"old", {1}, "g", 0, std::nullopt, std::nullopt});
    FakeEncoder fake;
    fake.loaded = c.loaded;
    fake.error = c.encode_error;
    if (c.all_missing) fake.missing = [](std::size_t) { return true; };
    auto package = frame_package(dir, seconds(3));
    if (c.corrupt_frame) {
      // The same number of bytes as the manifest states, so the size still matches and the failure
      // has to come from decoding the content.
      zarvo::testing::write_file(dir / "frames/f1.jpg", std::string(package->manifest.artifacts[1].size_bytes, 'x'));
    }
    auto status = DerivedVisualSearchStep(fake.encoder(), package, true).process(*rig.context);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message().starts_with(c.message)) << status.error().message();
    EXPECT_EQ(rig.context->outputs->staged_visual_vectors.snapshot().size(), 1u);
    EXPECT_TRUE(rig.context->outputs->siglip_embeddings.snapshot().empty());
  }
}

TEST(DerivedVisualSearchStep, NothingToDoSucceedsSilently) {
  zarvo::testing::TempDir dir;
  // Variant 0 turns the siglip option off, 1 passes a null package, 2 a package without frames,
  // and 3 disables the step itself.
  for (int variant = 0; variant < 4; ++variant) {
    StepRig rig;
    rig.context->options.siglip = variant != 0;
    FakeEncoder fake;
    // An unloaded model makes the step fail when there is work, so success here also shows that
    // the reasons to skip are checked first.
    fake.loaded = false;  // never asked
    std::shared_ptr<const records::ResolvedDerivedIngestionPackage> package;
    if (variant != 1) package = frame_package(dir, variant == 2 ? std::vector<double>{} : seconds(2));
    const bool enabled = variant != 3;
    ASSERT_TRUE(DerivedVisualSearchStep(fake.encoder(), package, enabled).process(*rig.context));
    EXPECT_TRUE(rig.events->events().empty());
    EXPECT_TRUE(fake.batches.empty());
  }
}

}  // namespace
}  // namespace zarvo::ingestion::steps
