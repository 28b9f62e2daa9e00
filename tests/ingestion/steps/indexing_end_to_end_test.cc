// The indexing and derived visual steps against a migrated scratch library
// and the real vector store: what the steps leave in the outputs and the
// image-text save writes is stored by the final vector save and found by
// vector search for the right video; range runs replace only their range.
#include <algorithm>
#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "base/console.h"
#include "image/jpeg.h"
#include "support/files.h"
#include "indexing_step_test_support.h"
#include "ingestion/ai/indexing_test_support.h"
#include "ingestion/ai/indexing_integration.h"
#include "ingestion/steps/derived_visual_search_step.h"
#include "vector/search/vector_search.h"

namespace zarvo::ingestion::steps {
namespace {

using testing::FakeIndexingServices;
using testing::StepRig;
using testing::tone;

// Table names as the store knows them, used both for reading rows directly and for searching.
constexpr const char* kText = "video_embeddings";
constexpr const char* kSiglip = "video_embeddings_siglip_hf_resize";
constexpr const char* kClap = "video_embeddings_clap";

// A unit vector spelling the text's bytes, so different texts differ.
std::vector<float> spelled(const std::string& text) {
  // The small start value keeps the length above zero even for an empty text, so the division
  // below stays defined.
  std::vector<float> v(8, 0.01f);
  // Bytes are added by position modulo 8. Going through unsigned char keeps bytes above 127
  // positive where char is signed.
  for (std::size_t i = 0; i < text.size(); ++i) v[i % 8] += static_cast<float>(static_cast<unsigned char>(text[i]));
  float norm = 0;
  for (float x : v) norm += x * x;
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

// Joins fake decoding and encoding with a real store. The constructor takes the fake's services
// and replaces two of them: text embedding becomes `spelled`, and the image-text save goes to the
// real integration. Tests add a video to the workspace, call run_job for it, then read rows or
// search.
class IndexingEndToEnd : public ::testing::Test {
 protected:
  IndexingEndToEnd() {
    fake_.audio["/library/video-1.mp4"] = tone(120);
    services_ = fake_.services();
    // Queries use the same function, so searching for a stored text yields exactly the stored
    // vector.
    services_.generate_text_embedding = [](const std::string& text) -> Result<std::vector<float>> {
      return spelled(text);
    };
    // Passes the range on, so that a range run replaces the rows of its own stretch and leaves the
    // others.
    services_.persist_siglip_embeddings = [this](std::string_view video_id,
                                                 const std::vector<records::SiglipEmbedding>& rows,
                                                 std::int32_t progress,
                                                 std::optional<vector::CompressionLevel> compression,
                                                 const std::optional<records::TimeRange>& range) {
      return integration_.persist_siglip_embeddings_with_progress_and_compression(video_id, rows, progress,
                                                                                   compression, range);
    };
  }

  // One job of `video` (its frames every 10 s inside the range): the
  // indexing step, then the final vector save.
  void run_job(const std::string& video, std::optional<records::TimeRange> range, float shade) {
    // A fresh rig for each job: nothing carries over in the outputs, and what a later job finds
    // comes from the store.
    StepRig rig;
    rig.context->video_id = video;
    rig.context->options.transcription = true;
    rig.context->options.siglip = true;
    rig.context->options.audio_search = true;
    rig.context->options.time_range = range;
    records::VideoMetadata metadata;
    metadata.duration = 120;
    metadata.has_audio = true;
    rig.context->outputs->metadata.set(metadata);
    const double start = range ? range->start : 0;
    // A range may have no end; it then runs to the end of the video, as does a job without a
    // range.
    const double end = range && range->end ? *range->end : 120;
    records::TranscriptionResult transcript;
    std::vector<records::SiglipEmbedding> frames;
    // Times count from the start of the range: 30 to 60 gives 30, 40, 50, but 45 to 90 gives 45,
    // 55, 65, 75, 85. The end itself gets no frame.
    for (double t = start; t < end; t += 10) {
      transcript.segments.push_back({video + " says line " + std::to_string(static_cast<int>(t)), {}, t, t + 5});
      // `shade` sets the direction of the vector and so tells videos apart, while the third value
      // tells frames of one video apart.
      frames.push_back({"frame " + std::to_string(t), {shade, 1.0f - shade, static_cast<float>(t) / 200.0f}, "gen-1",
                        t, std::nullopt, std::nullopt});
    }
    rig.context->outputs->transcription.set(transcript);
    rig.context->outputs->siglip_embeddings.replace(frames);
    fake_.audio["/library/video-1.mp4"] = tone(120);
    // Videos share this path, the one the fake has audio for; their rows differ by video id.
    rig.context->video_path = "/library/video-1.mp4";
    // Must come before the final save, which reads the outputs that this step fills.
    ASSERT_TRUE(IndexingStep(services_, nullptr, true).process(*rig.context));
    auto saved = integration_.persist_video_vectors(video, rig.context->options, *rig.context->outputs);
    ASSERT_TRUE(saved) << saved.error().message();
  }

  // The request names no video, so rows of all videos in the table compete for the three places.
  std::vector<vector::SearchVectorMatch> search(const std::string& table, std::vector<float> query) {
    vector::VectorSearchRequest request;
    request.lancedb_path = ws_.lancedb();
    request.tables = {table};
    request.query_vector = std::move(query);
    request.limit = 3;
    auto matches = vector::query_search_tables(request);
    EXPECT_TRUE(matches) << matches.error().message();
    // ASSERT cannot be used in a function that returns a value; the failure is recorded above and
    // the empty result stops the caller's own check.
    if (!matches) return {};
    // Best match first, so callers can look at front().
    std::sort(matches->begin(), matches->end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    return *matches;
  }

  ai::testing::Workspace ws_;
  // Built from ws_, so it must be declared after it: members are initialized in the order of
  // declaration and destroyed in reverse.
  ai::IndexingIntegration integration_{ws_.app(), ws_.write_pool()};
  FakeIndexingServices fake_;
  IndexingServices services_;
  base::ScopedConsoleCapture console_;
};

TEST_F(IndexingEndToEnd, StoredVectorsAreFoundForTheRightVideo) {
  ws_.add_video("A");
  ws_.add_video("B");
  // A fatal failure inside run_job leaves only run_job; this wrapper makes it end the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(run_job("A", std::nullopt, 0.9f));
  ASSERT_NO_FATAL_FAILURE(run_job("B", std::nullopt, 0.1f));
  // One row every 10 s from 0 to 110.
  EXPECT_EQ(ws_.rows(kText, "A").size(), 12u);
  EXPECT_EQ(ws_.rows(kSiglip, "B").size(), 12u);
  EXPECT_FALSE(ws_.rows(kClap, "A").empty());

  auto text = search(kText, spelled("B says line 30"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.front().video_id, "B");
  EXPECT_EQ(text.front().text, "B says line 30");
  // Equal to the frame of A at 50 s: shade 0.9, the rest 0.1, and 50 / 200 = 0.25. The frames of B
  // lean the other way with 0.1 and 0.9.
  auto visual = search(kSiglip, {0.9f, 0.1f, 0.25f});
  ASSERT_FALSE(visual.empty());
  EXPECT_EQ(visual.front().video_id, "A");
}

TEST_F(IndexingEndToEnd, OverlappingRangeRunsLeaveNoDuplicatesAndKeepRowsOutside) {
  ws_.add_video("A");
  ASSERT_NO_FATAL_FAILURE(run_job("A", std::nullopt, 0.5f));
  const auto whole_audio = ws_.rows(kClap, "A");
  ASSERT_NO_FATAL_FAILURE(run_job("A", records::TimeRange{30, 60}, 0.5f));
  ASSERT_NO_FATAL_FAILURE(run_job("A", records::TimeRange{45, 90}, 0.5f));

  auto audio = ws_.rows(kClap, "A");
  // A repeated pair of label and start collapses in the set, so a smaller size means duplicates.
  std::set<std::pair<std::string, double>> unique(audio.begin(), audio.end());
  EXPECT_EQ(unique.size(), audio.size()) << "duplicate audio rows";
  std::size_t summaries = 0;
  for (const auto& [label, start] : audio) summaries += label == "Video audio summary" && start == 0.0;
  EXPECT_EQ(summaries, 1u);  // the whole run's; the range runs put theirs at their start

  auto frames = ws_.rows(kSiglip, "A");
  std::set<std::pair<std::string, double>> unique_frames(frames.begin(), frames.end());
  EXPECT_EQ(unique_frames.size(), frames.size()) << "duplicate image-text rows";
  std::set<double> times;
  for (const auto& [label, start] : frames) times.insert(start);
  // 0 to 20 and 100 to 110 come from the whole run, 30 and 40 from the first range run, 45 and 85
  // from the second.
  for (double t : {0.0, 10.0, 20.0, 30.0, 40.0, 45.0, 85.0, 100.0, 110.0}) EXPECT_TRUE(times.contains(t)) << t;
  // Left are 0, 10, 20, 30, 40, 100 and 110, seven rows, plus the five of the last run. The old
  // row at 90 is gone too: the end of a range is cleared along with it, though no new frame is
  // written there.
  EXPECT_EQ(frames.size(), 12u);
}

TEST_F(IndexingEndToEnd, SiglipOnlyRunOfAStagedPackageStoresItsFrames) {
  ws_.add_video("A");
  zarvo::testing::TempDir dir;
  auto package = std::make_shared<records::ResolvedDerivedIngestionPackage>();
  package->artifact_root = dir.path();
  for (int i = 0; i < 3; ++i) {
    image::Image picture(8, 8, image::PixelFormat::kRgb8);
    auto bytes = image::encode_jpeg(picture, 90);
    ASSERT_TRUE(bytes);
    const std::string relative = "f" + std::to_string(i) + ".jpg";
    zarvo::testing::write_file(dir / relative, std::string(bytes->begin(), bytes->end()));
    records::DerivedArtifact artifact;
    artifact.role = "visual_frame";
    artifact.relative_path = relative;
    artifact.task_families = {"visualSearch"};
    // Starts at 0, 2.5 and 5 s.
    artifact.start_seconds = 2.5 * i;
    artifact.size_bytes = static_cast<std::int64_t>(bytes->size());
    package->manifest.artifacts.push_back(artifact);
  }
  DerivedVisualEncoder encoder;
  encoder.is_loaded = [] { return true; };
  encoder.encode_image_batch = [](std::span<const image::Image> pictures) {
    std::vector<std::optional<std::vector<float>>> out;
    // `i` restarts with each batch, which does not matter here because three frames fit into one.
    for (std::size_t i = 0; i < pictures.size(); ++i) out.emplace_back(std::vector<float>{1, float(i), 0.5f});
    return Result<std::vector<std::optional<std::vector<float>>>>(out);
  };
  StepRig rig;
  rig.context->video_id = "A";
  // The only search option set, and the indexing step is not run, so the final save alone has to
  // bring the frames into the store.
  rig.context->options.siglip = true;
  records::VideoMetadata metadata;
  metadata.duration = 10;
  rig.context->outputs->metadata.set(metadata);
  ASSERT_TRUE(DerivedVisualSearchStep(encoder, package, true).process(*rig.context));
  auto saved = integration_.persist_video_vectors("A", rig.context->options, *rig.context->outputs);
  ASSERT_TRUE(saved) << saved.error().message();
  auto rows = ws_.rows(kSiglip, "A");
  ASSERT_EQ(rows.size(), 3u);
  // Sorted by start time so that the check below does not depend on the order in which the table
  // returns its rows.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_EQ(rows[1], (std::pair<std::string, double>{"Staged visual frame at 2.50s", 2.5}));
}

}  // namespace
}  // namespace zarvo::ingestion::steps
