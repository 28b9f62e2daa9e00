// The row builders: order, text choice, skipped and kept vectors, tags.
#include "vector/vector_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarvo::vector {
namespace {

using records::ClapEmbedding;
using records::Scene;
using records::SiglipEmbedding;
using records::TranscriptionResult;
using records::TranscriptionSegment;

// Reduces rows to text and start time, so one matcher can check order, text choice and dropped
// rows together.
std::vector<std::pair<std::string, double>> texts(const std::vector<VectorData>& rows) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& r : rows) out.emplace_back(r.text, r.start_time);
  return out;
}

// Takes optionals so a case can tell an absent text from an empty one, a difference the scene rows
// depend on.
Scene scene(double start, std::optional<std::string> vision, std::optional<std::string> summary,
            std::optional<std::vector<float>> embedding) {
  Scene s;
  s.start_time = start;
  s.vision_description = std::move(vision);
  s.summary = std::move(summary);
  s.embedding = std::move(embedding);
  return s;
}

// Rows come out as summary, transcript segments, scenes, then chapters, each group in input order.
// The row's time is the item's start, or 0 for the summary.
TEST(VectorRows, TextRowsInOrderWithTheirTexts) {
  using ::testing::ElementsAre;
  using ::testing::Pair;
  EXPECT_TRUE(collect_vector_data(std::nullopt, {}, {}, std::nullopt, {}, false).empty());
  const std::vector<float> summary_embedding = {1, 2};
  // Flag on but no summary embedding: no summary row.
  EXPECT_TRUE(collect_vector_data(std::nullopt, {}, {}, "s", {}, true).empty());
  // The reverse case: the embedding is there but the flag is off, so again no row appears.
  EXPECT_TRUE(collect_vector_data(std::nullopt, {}, {}, "s", summary_embedding, false).empty());

  TranscriptionResult transcript;
  // Only a missing embedding drops a segment. "none" disappears, while "empty" stays with a vector
  // of length zero.
  transcript.segments = {TranscriptionSegment{"one", std::vector<float>{1}, 1, 2},
                         TranscriptionSegment{"none", std::nullopt, 2, 3},
                         TranscriptionSegment{"empty", std::vector<float>{}, 3, 4}};
  // Scenes prefer the vision description whenever it is present, even if empty, so the scene at 5
  // yields "" and not "kept summary". The one at 6 falls back to its summary, the one at 7 to a
  // fixed label, and the one at 8 is dropped for lack of an embedding.
  const std::vector<Scene> scenes = {scene(5, "", "kept summary", std::vector<float>{1}),
                                     scene(6, std::nullopt, "sum", std::vector<float>{1}),
                                     scene(7, std::nullopt, std::nullopt, std::vector<float>{1}),
                                     scene(8, "no vector", std::nullopt, std::nullopt)};
  // Chapters choose the other way round: the summary wins over the vision description, so the
  // chapter at 10 yields "chapter sum".
  const std::vector<Scene> chapters = {scene(10, "vision", "chapter sum", std::vector<float>{1}),
                                       scene(11, "vision only", std::nullopt, std::vector<float>{1}),
                                       scene(12, std::nullopt, std::nullopt, std::vector<float>{1})};
  // No summary text is passed, so the first row falls back to the label "Video summary".
  auto rows = collect_vector_data(transcript, scenes, chapters, std::nullopt, summary_embedding, true);
  EXPECT_THAT(texts(rows), ElementsAre(Pair("Video summary", 0.0), Pair("one", 1.0), Pair("empty", 3.0),
                                       Pair("", 5.0), Pair("sum", 6.0), Pair("Video scene", 7.0),
                                       Pair("chapter sum", 10.0), Pair("vision only", 11.0),
                                       Pair("Video chapter", 12.0)));
  EXPECT_EQ(rows[0].vector, summary_embedding);
  // Row 2 is the "empty" segment, kept with its zero-length vector.
  EXPECT_TRUE(rows[2].vector.empty());
  for (const auto& r : rows) {
    EXPECT_FALSE(r.coverage_tier || r.anchor_kind || r.embedding_generation);
  }
  // The same summary embedding with a text supplied: the text replaces the label.
  EXPECT_EQ(collect_vector_data(std::nullopt, {}, {}, "given", summary_embedding, true)[0].text, "given");
}

// Unlike transcript segments, these two builders drop an item whose vector is empty, so one of two
// inputs survives in each case.
TEST(VectorRows, AudioAndImageTextRowsSkipEmptyVectors) {
  std::vector<ClapEmbedding> windows = {{"a", {1, 2}, "clap", 1}, {"b", {}, "clap", 2}};
  auto clap = collect_clap_vector_data(windows);
  ASSERT_EQ(clap.size(), 1u);
  // The string "clap" is not carried into the row; its three optional tags stay unset.
  EXPECT_EQ(clap[0], (VectorData{"a", 1, {1, 2}, std::nullopt, std::nullopt, std::nullopt}));

  std::vector<SiglipEmbedding> frames = {
      {"f", {3}, "gen-2", 4, VisualSearchCoverageTier::kDense, VisualSearchAnchorKind::kSparseCadence},
      {"g", {}, "gen-2", 5, std::nullopt, std::nullopt}};
  auto siglip = collect_siglip_vector_data(frames);
  ASSERT_EQ(siglip.size(), 1u);
  // Here the tier, the anchor kind and "gen-2" are all copied into the row's tags.
  EXPECT_EQ(siglip[0], (VectorData{"f", 4, {3}, VisualSearchCoverageTier::kDense,
                                   VisualSearchAnchorKind::kSparseCadence, "gen-2"}));
}

}  // namespace
}  // namespace zarvo::vector
