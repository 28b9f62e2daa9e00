#include "ingestion/visual/scene_cut_detector.h"

#include <deque>

#include <gtest/gtest.h>

#include "base/console.h"
#include "image/jpeg.h"
#include "ingestion/visual/engine_adapters.h"

namespace zarvo::ingestion::visual {
namespace {

image::Image solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  image::Image img(w, h, image::PixelFormat::kRgb8);
  auto data = img.mutable_data();
  for (std::size_t i = 0; i + 2 < data.size(); i += 3) {
    data[i] = r;
    data[i + 1] = g;
    data[i + 2] = b;
  }
  return img;
}

TEST(SceneCutDetector, PixelAndHistogramDifferences) {
  const auto black = solid(8, 8, 0, 0, 0);
  const auto white = solid(8, 8, 255, 255, 255);
  const auto red = solid(8, 8, 255, 0, 0);
  const auto blue = solid(8, 8, 0, 0, 255);
  EXPECT_DOUBLE_EQ(pixel_difference(black.data(), black.data(), 8), 0.0);
  EXPECT_DOUBLE_EQ(pixel_difference(black.data(), white.data(), 8), 1.0);
  EXPECT_DOUBLE_EQ(histogram_difference(red, red), 0.0);
  // Red and blue agree in the green channel and share nothing in the other two, which gives 4.
  // Histogram thresholds are thus not on the 0 to 1 scale of the pixel difference.
  EXPECT_DOUBLE_EQ(histogram_difference(red, blue), 4.0);
}

TEST(SceneCutDetector, MethodsTable) {
  const std::vector<std::pair<std::string_view, CutDetectorKind>> table = {
      {"mse", CutDetectorKind::kPixel},          {"mse_debounce", CutDetectorKind::kPixel},
      {"mse_lookahead", CutDetectorKind::kPixel}, {"mse_similarity", CutDetectorKind::kPixelSimilarity},
      {"histogram", CutDetectorKind::kHistogram}, {"clip", CutDetectorKind::kEmbedding},
      {"dinov2", CutDetectorKind::kEmbedding},    {"transnetv2", CutDetectorKind::kShotModel},
      {"debounce", CutDetectorKind::kNone},       {"similarity", CutDetectorKind::kNone},
      {"ffmpeg", CutDetectorKind::kNone},         {"MSE", CutDetectorKind::kNone},
  };
  // Matching is exact: "MSE" in capitals finds nothing, and neither do "debounce" and "similarity"
  // without their "mse_" prefix.
  for (const auto& [method, kind] : table) EXPECT_EQ(cut_detector_for_method(method), kind) << method;
}

// With a threshold of 0.0, identical frames still give no cut, so a difference equal to the
// threshold is not enough. The "clip" method runs without an embedder here: its first frame cuts
// all the same, and the second does not.
TEST(SceneCutDetector, FirstFrameCutsAndIdenticalFramesDoNot) {
  for (const char* method : {"mse", "mse_similarity", "histogram", "clip"}) {
    base::ScopedConsoleCapture console;
    SceneCutDetector detector(method, 0.0, 8, nullptr, nullptr);
    EXPECT_TRUE(detector.detect(solid(16, 16, 10, 10, 10), 0.0)) << method;
    EXPECT_FALSE(detector.detect(solid(16, 16, 10, 10, 10), 0.33)) << method;
  }
  // A method without a detector reports nothing, not even the first frame.
  SceneCutDetector none("debounce", 0.0, 8, nullptr, nullptr);
  EXPECT_FALSE(none.detect(solid(16, 16, 10, 10, 10), 0.0));
}

TEST(SceneCutDetector, DebounceSuppressesCutsWithinOneSecond) {
  base::ScopedConsoleCapture console;
  SceneCutDetector detector("mse_debounce", 0.1, 8, nullptr, nullptr);
  EXPECT_TRUE(detector.detect(solid(8, 8, 0, 0, 0), 5.0));
  EXPECT_FALSE(detector.detect(solid(8, 8, 255, 255, 255), 5.5));
  EXPECT_TRUE(detector.detect(solid(8, 8, 0, 0, 0), 6.1));
  EXPECT_EQ(console.out(), "[Debounce] Ignored scene at 5.50s (too close)\n");
}

// B stays below the 0.3 threshold and so does not replace A as the reference; C is then measured
// against A.
TEST(SceneCutDetector, SimilarityComparesWithTheLastCut) {
  SceneCutDetector detector("mse_similarity", 0.3, 8, nullptr, nullptr);
  EXPECT_TRUE(detector.detect(solid(8, 8, 0, 0, 0), 0.0));           // A
  EXPECT_FALSE(detector.detect(solid(8, 8, 120, 120, 120), 1.0));    // B: 0.22 from A
  // C is 0.22 from B but 0.49 from A: a cut only against the last cut.
  EXPECT_TRUE(detector.detect(solid(8, 8, 180, 180, 180), 2.0));
}

class ScriptedEmbedder final : public SceneEmbedder {
 public:
  std::deque<Result<std::vector<float>>> answers;
  Result<std::vector<float>> get_embedding(const image::Image&) override {
    // One answer is used up per call. The queue must not run dry, because front() on an empty
    // deque is undefined.
    auto next = std::move(answers.front());
    answers.pop_front();
    return next;
  }
};

TEST(SceneCutDetector, EmbeddingSimilarity) {
  base::ScopedConsoleCapture console;
  ScriptedEmbedder embedder;
  // Three answers serve four detect() calls, since the first frame has nothing to compare with and
  // never reaches the embedder.
  embedder.answers.push_back(std::vector<float>{2.0F, 0.0F});
  embedder.answers.push_back(std::vector<float>{0.0F, 3.0F});
  embedder.answers.push_back(make_error("model gone"));
  SceneCutDetector detector("clip", 0.5, 8, &embedder, nullptr);
  EXPECT_TRUE(detector.detect(solid(8, 8, 1, 1, 1), 0.0));   // no previous image
  EXPECT_TRUE(detector.detect(solid(8, 8, 1, 1, 1), 0.3));   // no previous embedding
  EXPECT_TRUE(detector.detect(solid(8, 8, 1, 1, 1), 0.6));   // orthogonal
  EXPECT_FALSE(detector.detect(solid(8, 8, 1, 1, 1), 0.9));  // error: no cut
  EXPECT_EQ(console.out(),
            "[Semantic] Similarity: 0.0000 (Threshold: 0.5000)\n"
            "[Semantic] Embedding failed: model gone\n");
}

class ScriptedShotModel final : public ShotBoundaryModel {
 public:
  std::vector<float> probabilities;
  int runs = 0;
  Result<std::vector<float>> run_inference(std::span<const float> frames) override {
    ++runs;
    // The size is checked on every run, so a window that is only partly filled at the end must
    // still reach the model at full length.
    EXPECT_EQ(frames.size(), kTransnetWindowFrames * kTransnetFrameValues);
    return probabilities;
  }
  std::vector<std::size_t> predictions_to_scenes(std::span<const float> p, float threshold) override {
    return shot_starts_from_probabilities(p, threshold);
  }
};

TEST(SceneCutDetector, ShotStartsFromProbabilities) {
  // A shot starts at the first frame after a run above the threshold: frames 1 and 2 are high, so
  // the start is 3. A run still open at the end of the data starts nothing.
  EXPECT_EQ(shot_starts_from_probabilities(std::vector<float>{0.1F, 0.9F, 0.9F, 0.2F}, 0.5F),
            (std::vector<std::size_t>{3}));
  EXPECT_TRUE(shot_starts_from_probabilities(std::vector<float>{0.1F, 0.9F}, 0.5F).empty());
}

std::vector<std::size_t> positions(const std::vector<WindowCut>& cuts) {
  std::vector<std::size_t> out;
  for (const auto& c : cuts) out.push_back(c.position);
  return out;
}

// The 150 and 100 frame cases fill one window and the 40 frame cases fill none, leaving everything
// to finish_window(). The full first window also reports position 0, the start of the video, while
// the partial one reports only what the model found.
TEST(SceneCutDetector, ShotModelWindows) {
  struct Case {
    std::size_t frames;
    std::vector<float> probabilities;
    std::vector<std::vector<std::size_t>> window_cuts;  // per full window, then the final one
  };
  std::vector<float> none(kTransnetWindowFrames, 0.1F);
  std::vector<float> at3 = none;
  at3[1] = 0.9F;
  at3[2] = 0.9F;
  const std::vector<Case> cases = {
      {150, none, {{0}, {}}},
      {40, none, {{}}},
      {100, at3, {{0, 3}, {}}},
      {40, at3, {{3}}},
  };
  for (const Case& c : cases) {
    base::ScopedConsoleCapture console;
    ScriptedShotModel model;
    model.probabilities = c.probabilities;
    SceneCutDetector detector("transnetv2", 0.5, 8, nullptr, &model);
    std::vector<std::vector<std::size_t>> got;
    for (std::size_t i = 0; i < c.frames; ++i) {
      // For the shot model detect() stays silent; cuts come only from the window calls.
      EXPECT_FALSE(detector.detect(solid(64, 36, 9, 9, 9), static_cast<double>(i) / 3));
      auto cuts = detector.push_window_frame(solid(64, 36, 9, 9, 9), static_cast<double>(i) / 3,
                                             static_cast<std::int64_t>(i), i + 1);
      if ((i + 1) % kTransnetWindowFrames == 0) got.push_back(positions(cuts));
      for (const auto& cut : cuts) {
        // Positions count from the start of the window. When frame i fills it, the window began at
        // frame i + 1 - kTransnetWindowFrames.
        EXPECT_EQ(cut.frame.frame_index, static_cast<std::int64_t>(i + 1 - kTransnetWindowFrames + cut.position));
        EXPECT_EQ(cut.frame.rgb.size(), 64u * 36u * 3u);
      }
    }
    // Called even when the last window was exactly full, in which case it must return nothing.
    got.push_back(positions(detector.finish_window()));
    EXPECT_EQ(got, c.window_cuts) << c.frames;
  }
}

TEST(FrameSharing, RotationAndJpegCache) {
  EXPECT_EQ(normalize_rotation(-90), 270);
  EXPECT_EQ(normalize_rotation(450), 90);
  EXPECT_EQ(normalize_rotation(45), 45);
  const auto frame = solid(4, 2, 200, 10, 10);
  struct Case {
    int rotation;
    std::uint32_t width, height;
  };
  // Quarter turns swap width and height, including the negative one. An angle such as 45 passes
  // through normalisation unchanged and leaves the size as it was.
  for (const Case c : {Case{90, 2, 4}, Case{-90, 2, 4}, Case{180, 4, 2}, Case{45, 4, 2}, Case{0, 4, 2}}) {
    const SharedJpeg jpeg = encode_rgb_to_jpeg(frame.data(), 4, 2, c.rotation);
    auto decoded = image::decode_jpeg(*jpeg);
    ASSERT_TRUE(decoded.has_value()) << c.rotation;
    EXPECT_EQ(decoded->width(), c.width) << c.rotation;
    EXPECT_EQ(decoded->height(), c.height) << c.rotation;
  }
  BufferedTransnetFrame buffered{.rgb = {frame.data().begin(), frame.data().end()}, .timestamp = 1.0,
                                 .frame_index = 3, .jpeg = nullptr};
  const SharedJpeg first = get_or_encode_transnet_frame_jpeg(buffered, 4, 2, 0);
  // Asks for another rotation but gets the same pointer back: once a frame has its JPEG, later
  // rotation arguments have no effect.
  const SharedJpeg second = get_or_encode_transnet_frame_jpeg(buffered, 4, 2, 90);
  EXPECT_EQ(first.get(), second.get());
}

TEST(FrameSharing, SharedDecodedFrames) {
  SharedDecodedFrames map;
  const SharedJpeg jpeg = encode_rgb_to_jpeg(solid(4, 2, 1, 2, 3).data(), 4, 2, 0);
  // Entries with no consumers, with no bytes or with three arbitrary bytes are all refused,
  // leaving the map empty.
  store_shared_decoded_frame(map, 1, jpeg, 0);
  store_shared_decoded_frame(map, 1, std::make_shared<const std::vector<std::uint8_t>>(), 2);
  store_shared_decoded_frame(map, 1, std::make_shared<const std::vector<std::uint8_t>>(3, 7), 2);
  EXPECT_EQ(map.size(), 0u);
  store_shared_decoded_frame(map, 1, jpeg, 1);
  // Storing under the same key replaces the entry and its count: 2 consumers remain, not 1 + 2.
  store_shared_decoded_frame(map, 1, jpeg, 2);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ((*map.get(1))->remaining_consumers.load(), 2);
  release_shared_decoded_frame(map, 1);
  EXPECT_EQ(map.size(), 1u);
  release_shared_decoded_frame(map, 1);
  EXPECT_EQ(map.size(), 0u);
  // A release for a key that is already gone does nothing.
  release_shared_decoded_frame(map, 1);
  EXPECT_EQ(map.size(), 0u);
}

}  // namespace
}  // namespace zarvo::ingestion::visual

namespace zarvo::ingestion::visual {
namespace {

TEST(EngineAdapters, ShotModelAdapterMatchesTheScriptedRule) {
  // The engine is left without a model on purpose. The scene rule needs only the probabilities,
  // and the inference input below has the full window size.
  auto engine = std::make_shared<const perception::TransNetEngine>();
  TransNetShotModel model(engine);
  const std::vector<float> p = {0.1F, 0.9F, 0.9F, 0.2F};
  EXPECT_EQ(model.predictions_to_scenes(p, 0.5F), shot_starts_from_probabilities(p, 0.5F));
  // No model loaded: an error, which the detector treats as no cut.
  EXPECT_FALSE(model.run_inference(std::vector<float>(kTransnetWindowFrames * kTransnetFrameValues)).has_value());
}

}  // namespace
}  // namespace zarvo::ingestion::visual
