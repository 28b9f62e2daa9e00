/*
 * Decides, frame by frame or window by window, where a new scene starts. The seed method's name
 * picks one detector kind at construction. The frame-wise kinds go through detect, which shrinks
 * the frame, compares it with remembered state and then updates that state, so frames must arrive
 * in time order. The shot model instead collects frames through push_window_frame until a window
 * is full, and finish_window must be called at the end of the stream to handle the rest.
 */
#include "ingestion/visual/scene_cut_detector.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/console.h"
#include "image/resize.h"

namespace zarvo::ingestion::visual {

// The three "mse" names share one pixel comparison; the debounce is applied later in detect, which
// looks at the name again. Matching is exact and case-sensitive, so the name has to be lower case
// already.
CutDetectorKind cut_detector_for_method(std::string_view seed_method) {
  if (seed_method == "mse" || seed_method == "mse_debounce" || seed_method == "mse_lookahead") {
    return CutDetectorKind::kPixel;
  }
  if (seed_method == "mse_similarity") return CutDetectorKind::kPixelSimilarity;
  if (seed_method == "histogram") return CutDetectorKind::kHistogram;
  if (seed_method == "clip" || seed_method == "dinov2") return CutDetectorKind::kEmbedding;
  if (seed_method == "transnetv2") return CutDetectorKind::kShotModel;
  return CutDetectorKind::kNone;
}

// Works on whole pixels present in both buffers. With analysis_size 2 there are 12 values; if one
// pixel goes from black to white and the rest stay equal, the sum is 3 and the result 3 / 12 =
// 0.25.
double pixel_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                        std::uint32_t analysis_size) {
  const std::size_t pixels = std::min(a.size(), b.size()) / 3;
  double sum = 0;
  for (std::size_t i = 0; i < pixels * 3; ++i) {
    const double d = (static_cast<double>(a[i]) - static_cast<double>(b[i])) / 255.0;
    sum += d * d;
  }
  // The divisor comes from the analysis size and not from the buffers, so pixels missing from a
  // shorter buffer count as equal. A size of zero gives 0 instead of a division by zero.
  const double count = static_cast<double>(analysis_size) * analysis_size * 3.0;
  return count > 0 ? sum / count : 0.0;
}

std::array<float, 48> colour_histogram(const image::Image& rgb) {
  std::array<float, 48> bins{};
  const auto data = rgb.data();
  const std::size_t pixels = data.size() / 3;
  for (std::size_t i = 0; i < pixels; ++i) {
    // Dividing by 16 maps 0..255 to bins 0..15, and the offsets 16 and 32 select the colour's
    // group. Each pixel adds one to each group, so after the division below a group sums to about
    // 1.
    bins[data[i * 3] / 16] += 1.0F;
    bins[16 + data[i * 3 + 1] / 16] += 1.0F;
    bins[32 + data[i * 3 + 2] / 16] += 1.0F;
  }
  if (pixels > 0) {
    for (float& bin : bins) bin /= static_cast<float>(pixels);
  }
  return bins;
}

// Sum of absolute bin differences. Each colour contributes at most 2, when no bin is shared, so
// for non-empty images the result runs from 0 to about 6, and thresholds must be on that scale.
double histogram_difference(const image::Image& a, const image::Image& b) {
  const auto ha = colour_histogram(a);
  const auto hb = colour_histogram(b);
  double diff = 0;
  for (std::size_t i = 0; i < ha.size(); ++i) diff += std::abs(static_cast<double>(ha[i]) - hb[i]);
  return diff;
}

std::vector<std::size_t> shot_starts_from_probabilities(std::span<const float> probabilities,
                                                        float threshold) {
  std::vector<std::size_t> starts;
  for (std::size_t j = 1; j < probabilities.size(); ++j) {
    // With 0.1, 0.9, 0.8, 0.2 and a threshold of 0.5, only position 3 is returned: the shot starts
    // after the marked run. The negated comparison makes a NaN count as unmarked, and a run that
    // reaches the last position returns nothing.
    if (!(probabilities[j] > threshold) && probabilities[j - 1] > threshold) starts.push_back(j);
  }
  return starts;
}

// The kind is computed from the member seed_method_, since the parameter has been moved from by
// then. This relies on seed_method_ being declared before kind_. The two model pointers may be
// null and must outlive the detector.
SceneCutDetector::SceneCutDetector(std::string seed_method, double detection_threshold,
                                   std::uint32_t analysis_size, SceneEmbedder* embedder,
                                   ShotBoundaryModel* shot_model)
    : seed_method_(std::move(seed_method)),
      kind_(cut_detector_for_method(seed_method_)),
      threshold_(detection_threshold),
      analysis_size_(analysis_size),
      embedder_(embedder),
      shot_model_(shot_model) {}

// The first frame that can be resized is reported as a cut, because there is nothing to compare it
// with and a video's first scene has to start somewhere.
bool SceneCutDetector::detect(const image::Image& frame, double t) {
  if (kind_ == CutDetectorKind::kNone || kind_ == CutDetectorKind::kShotModel) return false;
  auto resized = image::resize_exact(frame, analysis_size_, analysis_size_,
                                     image::FilterType::kTriangle);
  // A frame whose image cannot be built is not compared.
  if (!resized) return false;
  image::Image current = std::move(*resized);

  bool cut = true;
  if (previous_image_) {
    cut = compare(current, frame);
    // The distance is measured from the last accepted cut, since an ignored one leaves
    // last_cut_time_ alone. Candidates at 2.0, 2.6 and 3.1 seconds give cuts at 2.0 and 3.1.
    if (cut && seed_method_ == "mse_debounce" && t - last_cut_time_ < kDebounceSeconds) {
      base::print_console_line(fmt::format("[Debounce] Ignored scene at {:.2f}s (too close)", t));
      cut = false;
    }
  }

  // Updated for ignored and uncut frames too, so the next comparison is with the direct
  // predecessor. It must be a copy, as the image may be moved into last_cut_image_ below.
  previous_image_ = current;
  if (cut) {
    last_cut_image_ = std::move(current);
    last_cut_time_ = t;
  }
  return cut;
}

// Needs previous_image_ to be set, which detect checks before calling.
bool SceneCutDetector::compare(const image::Image& current, const image::Image& frame) {
  switch (kind_) {
    case CutDetectorKind::kPixel:
      return pixel_difference(current.data(), previous_image_->data(), analysis_size_) > threshold_;
    case CutDetectorKind::kPixelSimilarity: {
      // Comparing with the last cut instead of the previous frame lets a slow change add up until
      // it passes the threshold.
      const image::Image& reference = last_cut_image_ ? *last_cut_image_ : *previous_image_;
      return pixel_difference(current.data(), reference.data(), analysis_size_) > threshold_;
    }
    case CutDetectorKind::kHistogram: {
      const double diff = histogram_difference(current, *previous_image_);
      base::print_console_line(fmt::format("[Histogram] Diff: {:.4f} (Thresh: {:.4f})", diff, threshold_));
      return diff > threshold_;
    }
    case CutDetectorKind::kEmbedding:
      return embedding_cut(frame);
    case CutDetectorKind::kNone:
    case CutDetectorKind::kShotModel:
      break;
  }
  return false;
}

// Takes the frame at its sampled size, not the shrunken copy. When the embedding fails, the stored
// one stays, so the next frame is compared with the last frame that did embed.
bool SceneCutDetector::embedding_cut(const image::Image& frame) {
  if (embedder_ == nullptr) return false;
  auto embedded = embedder_->get_embedding(frame);
  if (!embedded) {
    base::print_console_line(fmt::format("[Semantic] Embedding failed: {}", embedded.error().message()));
    return false;
  }
  std::vector<float> embedding = std::move(*embedded);
  double norm = 0;
  // With both vectors scaled to length 1, the dot product below is their cosine similarity. An
  // all-zero vector is left as it is.
  for (float v : embedding) norm += static_cast<double>(v) * v;
  norm = std::sqrt(norm);
  if (norm > 0) {
    for (float& v : embedding) v = static_cast<float>(v / norm);
  }
  if (!previous_embedding_) {
    previous_embedding_ = std::move(embedding);
    return true;
  }
  const std::size_t n = std::min(embedding.size(), previous_embedding_->size());
  double similarity = 0;
  for (std::size_t i = 0; i < n; ++i) similarity += static_cast<double>(embedding[i]) * (*previous_embedding_)[i];
  base::print_console_line(
      fmt::format("[Semantic] Similarity: {:.4f} (Threshold: {:.4f})", similarity, threshold_));
  previous_embedding_ = std::move(embedding);
  // The direction is the reverse of the other detectors: a cut is a similarity below the
  // threshold.
  return similarity < threshold_;
}

// Frame values, timestamps and buffered frames grow together, one entry per call, so a position
// returned by the model is also an index into the buffer.
std::vector<WindowCut> SceneCutDetector::push_window_frame(const image::Image& frame, double t,
                                                           std::int64_t sampled_index,
                                                           std::uint64_t sampled_frames) {
  if (kind_ != CutDetectorKind::kShotModel) return {};
  auto small = image::resize_exact(frame, kTransnetWidth, kTransnetHeight, image::FilterType::kTriangle);
  if (small && small->data().size() == kTransnetFrameValues) {
    for (std::uint8_t v : small->data()) window_frames_.push_back(static_cast<float>(v));
  } else {
    // A frame that cannot be shrunk still fills its 48 * 27 * 3 = 3888 values with zeros. Skipping
    // it would shift the model's positions against the buffered frames.
    window_frames_.resize(window_frames_.size() + kTransnetFrameValues, 0.0F);
  }
  window_timestamps_.push_back(t);
  // A copy at the sampled size is kept because this is the picture handed out for a cut, not the
  // 48x27 model input.
  window_buffer_.push_back(BufferedTransnetFrame{
      .rgb = std::vector<std::uint8_t>(frame.data().begin(), frame.data().end()),
      .timestamp = t,
      .frame_index = sampled_index,
      .jpeg = nullptr});
  if (window_buffer_.size() < kTransnetWindowFrames) return {};

  std::vector<WindowCut> cuts;
  if (shot_model_ != nullptr) {
    const std::vector<float> input = window_frames_;
    if (auto probabilities = shot_model_->run_inference(input)) {
      std::vector<std::size_t> positions =
          shot_model_->predictions_to_scenes(*probabilities, static_cast<float>(threshold_));
      if (!positions.empty()) {
        float max_prob = 0.0F;
        for (float p : *probabilities) max_prob = std::max(max_prob, p);
        base::print_console_line(
            fmt::format("[TransNet] Found {} cuts in chunk. Max prob: {:.4f}", positions.size(), max_prob));
      }
      // True only while the count is within the first window. The stream's first frame has no
      // predecessor that could mark it as a start, so position 0 is added unless the model already
      // gave it.
      if (sampled_frames <= kTransnetWindowFrames &&
          std::ranges::find(positions, std::size_t{0}) == positions.end()) {
        positions.insert(positions.begin(), 0);
      }
      cuts = take_window(positions);
    }
  }
  // Reached after a failed inference as well: that window yields no cuts and the next one starts
  // empty.
  clear_window();
  return cuts;
}

std::vector<WindowCut> SceneCutDetector::finish_window() {
  std::vector<WindowCut> cuts;
  if (kind_ == CutDetectorKind::kShotModel && !window_buffer_.empty() && shot_model_ != nullptr) {
    std::vector<float> input = window_frames_;
    // The model expects a full window, so 30 buffered frames are padded with 70 black ones.
    // Positions that fall in the padding are dropped by take_window.
    input.resize(kTransnetWindowFrames * kTransnetFrameValues, 0.0F);
    if (auto probabilities = shot_model_->run_inference(input)) {
      const std::vector<std::size_t> positions =
          shot_model_->predictions_to_scenes(*probabilities, static_cast<float>(threshold_));
      cuts = take_window(positions);
    }
  }
  clear_window();
  return cuts;
}

// Cuts come out in the order of the positions. Frames are moved out of the buffer, so the caller
// must clear the window afterwards.
std::vector<WindowCut> SceneCutDetector::take_window(std::span<const std::size_t> positions) {
  std::vector<WindowCut> cuts;
  for (std::size_t position : positions) {
    if (position >= window_buffer_.size()) continue;
    // Each buffered frame is moved out once; a repeated position is skipped.
    if (std::ranges::any_of(cuts, [&](const WindowCut& c) { return c.position == position; })) continue;
    cuts.push_back(WindowCut{.position = position, .frame = std::move(window_buffer_[position])});
  }
  return cuts;
}

// The three buffers are emptied together to keep their indexes in step.
void SceneCutDetector::clear_window() {
  window_frames_.clear();
  window_timestamps_.clear();
  window_buffer_.clear();
}

}  // namespace zarvo::ingestion::visual
