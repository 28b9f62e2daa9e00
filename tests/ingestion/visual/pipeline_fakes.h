// Scripted engines for the visual pipeline's stage and driver tests.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "image/jpeg.h"
#include "ingestion/visual/pipeline_engines.h"

namespace zarvo::ingestion::visual::testing {

// A solid-colour JPEG of the given size.
inline std::vector<std::uint8_t> solid_jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                                            std::uint8_t b) {
  // Pixels are packed as r, g, b bytes without row padding, so the buffer holds w * h * 3 bytes.
  // Widening w to size_t first keeps the multiplication from being done in 32 bits.
  std::vector<std::uint8_t> rgb;
  rgb.reserve(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
    rgb.push_back(r);
    rgb.push_back(g);
    rgb.push_back(b);
  }
  auto img = image::Image::from_bytes(w, h, image::PixelFormat::kRgb8, std::move(rgb));
  // JPEG is lossy, so the decoded pixels may differ slightly from r, g and b.
  return *image::encode_jpeg(*img, 90);
}

// Records the size of each batch it is given and answers with vectors built from the image widths,
// so a test can tie a result back to its frame.
class FakeSiglip final : public ImageEmbedder {
 public:
  explicit FakeSiglip(bool loaded = true) : loaded_(loaded) {}
  bool is_loaded() const override { return loaded_; }
  Result<std::vector<std::vector<float>>> encode_image_batch(std::span<const image::Image> images) override {
    std::lock_guard lock(mu_);
    // Noted before the failure check, so a call that fails still shows up as a batch.
    batches.push_back(images.size());
    if (fail) return make_error("engine exploded");
    std::vector<std::vector<float>> out;
    // Comparing first keeps the unsigned subtraction from wrapping: with two images, short_by 1
    // gives one vector and short_by 2 or more gives none.
    const std::size_t n = short_by < images.size() ? images.size() - short_by : 0;
    for (std::size_t i = 0; i < n; ++i) out.push_back({static_cast<float>(images[i].width()), 1.0F});
    return out;
  }
  std::vector<std::size_t> batch_sizes() {
    std::lock_guard lock(mu_);
    return batches;
  }
  bool fail = false;
  std::size_t short_by = 0;

 private:
  bool loaded_;
  std::mutex mu_;
  std::vector<std::size_t> batches;
};

// One face in the middle of every frame, or the scripted boxes.
class FakeFaces final : public FaceFinder {
 public:
  Result<std::vector<perception::FaceDetection>> detect_faces(const image::Image&) override {
    // Counted on entry, so a test can tell how many frames got as far as detection.
    calls.fetch_add(1);
    std::vector<perception::FaceDetection> out;
    for (const auto& box : boxes) out.push_back({box, {1.0F, 0.0F, 0.0F}, 0.9F});
    return out;
  }
  std::vector<std::array<float, 4>> boxes{{0.5F, 0.5F, 0.4F, 0.4F}};
  std::atomic<int> calls{0};
};

class FakeClusterer final : public FaceClusterer {
 public:
  perception::FaceAssignment add_face(std::vector<float>, const std::string& source_path, const std::string& face_id,
                                      double timestamp, std::optional<float>) override {
    std::lock_guard lock(mu_);
    // Raised before the update is built, so the first face reports "created" with size 1 and the
    // second "updated" with size 2.
    ++count;
    perception::ClusterUpdate update{.cluster_id = "cluster-1",
                                     .event = count == 1 ? "created" : "updated",
                                     .recent_member = perception::ClusterMember{face_id, source_path, timestamp},
                                     .size = count};
    return {"cluster-1", update};
  }
  std::size_t count = 0;

 private:
  std::mutex mu_;
};

class FakeTextEmbedder final : public TextEmbedder {
 public:
  Result<std::vector<float>> generate_embedding(const std::string&) override { return std::vector<float>{0.5F, 0.5F}; }
};

class FakeVision final : public VisionDescriber {
 public:
  Result<std::vector<std::string>> describe_images_from_memory(std::vector<std::vector<std::uint8_t>>,
                                                               std::string_view prompt,
                                                               std::optional<llm::VisionRequestOptions>) override {
    std::lock_guard lock(mu_);
    // Stored before the failure check, so calls() includes the failed ones.
    prompts.emplace_back(prompt);
    if (fail) return make_error("vision server down");
    // prompts already holds this call, so the numbering starts at 1 and a description tells which
    // call wrote it.
    const int n = static_cast<int>(prompts.size());
    // One reply per call, however many images came in. The doubled braces are fmt's escape for
    // literal JSON braces.
    return std::vector<std::string>{
        fmt::format("{{\"title\": \"\", \"description\": \"A colourful shot number {} with plenty of detail\"}}", n)};
  }
  std::size_t calls() {
    std::lock_guard lock(mu_);
    return prompts.size();
  }
  bool fail = false;
  std::vector<std::string> prompts;

 private:
  std::mutex mu_;
};

class FakeCompleter final : public TextCompleter {
 public:
  Result<std::string> completion(std::string_view prompt) override {
    prompts.emplace_back(prompt);
    return reply;
  }
  std::string reply;
  std::vector<std::string> prompts;
};

}  // namespace zarvo::ingestion::visual::testing
