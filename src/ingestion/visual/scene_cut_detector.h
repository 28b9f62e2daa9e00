// The decode producer's in-process scene-cut detectors: pixel difference,
// colour histogram difference, scene-embedding similarity (with an optional
// debounce) and the shot-boundary model over disjoint 100-frame windows.
// A detector only decides; the producer dispatches the cut frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "image/image.h"
#include "ingestion/visual/frame_sharing.h"

namespace zarvo::ingestion::visual {

// The scene-embedding engine as the detectors use it.
class SceneEmbedder {
 public:
  virtual ~SceneEmbedder() = default;
  virtual Result<std::vector<float>> get_embedding(const image::Image& image) = 0;
};

// The shot-boundary model as the detectors use it: one probability per frame
// of a 100-frame window, and the window positions where a new shot starts.
class ShotBoundaryModel {
 public:
  virtual ~ShotBoundaryModel() = default;
  virtual Result<std::vector<float>> run_inference(std::span<const float> frames) = 0;
  virtual std::vector<std::size_t> predictions_to_scenes(std::span<const float> probabilities,
                                                         float threshold) = 0;
};

inline constexpr std::size_t kTransnetWindowFrames = 100;
inline constexpr std::uint32_t kTransnetWidth = 48;
inline constexpr std::uint32_t kTransnetHeight = 27;
inline constexpr std::size_t kTransnetFrameValues = std::size_t{kTransnetWidth} * kTransnetHeight * 3;
inline constexpr double kDebounceSeconds = 1.0;

enum class CutDetectorKind { kNone, kPixel, kPixelSimilarity, kHistogram, kEmbedding, kShotModel };

// What a seed method runs; kNone for methods that convert frames but never
// cut ("debounce", "similarity") and for the filter graph's own methods.
CutDetectorKind cut_detector_for_method(std::string_view seed_method);

// Mean squared channel difference of two packed RGB buffers, each channel
// difference scaled to 0..1, over analysis_size^2 * 3 values.
double pixel_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                        std::uint32_t analysis_size);

// 16 red bins, 16 green, 16 blue, each divided by the pixel count.
std::array<float, 48> colour_histogram(const image::Image& rgb);
double histogram_difference(const image::Image& a, const image::Image& b);

// Positions whose probability is above `threshold` are marked; a position is
// returned when it is unmarked and the one before is marked.
std::vector<std::size_t> shot_starts_from_probabilities(std::span<const float> probabilities,
                                                        float threshold);

struct WindowCut {
  std::size_t position = 0;  // inside the window: the anchor index
  BufferedTransnetFrame frame;
};

class SceneCutDetector {
 public:
  SceneCutDetector(std::string seed_method, double detection_threshold,
                   std::uint32_t analysis_size, SceneEmbedder* embedder,
                   ShotBoundaryModel* shot_model);

  CutDetectorKind kind() const { return kind_; }

  // Pixel, histogram and embedding methods: whether the sampled frame (packed
  // RGB at its sampled size) starts a new scene. Always false for the
  // shot-boundary model and for methods without a detector.
  bool detect(const image::Image& frame, double t);

  // Shot-boundary model: buffers the frame; when its window fills, runs the
  // model and returns the window's cuts. `sampled_frames` counts the frames
  // sampled so far, this one included.
  std::vector<WindowCut> push_window_frame(const image::Image& frame, double t,
                                           std::int64_t sampled_index,
                                           std::uint64_t sampled_frames);
  // At end of stream: the partial window's cuts (position 0 never added).
  std::vector<WindowCut> finish_window();

 private:
  bool compare(const image::Image& current, const image::Image& frame);
  std::vector<WindowCut> take_window(std::span<const std::size_t> positions);
  void clear_window();
  bool embedding_cut(const image::Image& frame);

  std::string seed_method_;
  CutDetectorKind kind_;
  double threshold_;
  std::uint32_t analysis_size_;
  SceneEmbedder* embedder_;      // optional, not owned
  ShotBoundaryModel* shot_model_;  // optional, not owned

  std::optional<image::Image> previous_image_;
  std::optional<image::Image> last_cut_image_;
  double last_cut_time_ = -10.0;
  std::optional<std::vector<float>> previous_embedding_;
  std::vector<float> window_frames_;
  std::vector<double> window_timestamps_;
  std::vector<BufferedTransnetFrame> window_buffer_;
};

}  // namespace zarvo::ingestion::visual
