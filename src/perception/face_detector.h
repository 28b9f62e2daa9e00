// FaceDetector: finds faces in a frame with YuNet, embeds each with SFace and
// scores how usable it is. Two independent model slots (detection,
// recognition), each behind its own mutex; whole frames are serialised with
// the other inference users through the shared ModelLock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ai/model_lock.h"
#include "ai/onnx/session.h"
#include "ai/unloadable_engine.h"
#include "base/result.h"
#include "concurrency/blocking_pool.h"
#include "image/image.h"
#include "perception/onnx_model.h"

namespace zarvo::perception {

// One raw YuNet detection in source pixels: five keypoints in the model's
// order, the box (x, y, width, height) and the score.
struct DetectionCandidate {
  std::array<float, 10> landmarks{};
  std::array<float, 4> bbox{};
  float score = 0.0f;
  friend bool operator==(const DetectionCandidate&, const DetectionCandidate&) = default;
};

// One face of a frame: the box as fractions of the frame [cx, cy, w, h],
// its unit-length recognition vector (empty without a recognition model) and
// the detection score.
struct FaceDetection {
  std::array<float, 4> box{};
  std::vector<float> embedding;
  float score = 0.0f;
};

// Where the tensor of one YuNet run comes from: its size, the scale from
// source to tensor pixels, the fractional pads and the whole-pixel placement.
struct YunetGeometry {
  std::uint32_t width = 0;   // W of the (1, 3, H, W) input
  std::uint32_t height = 0;  // H
  float scale = 1.0f;
  float pad_x = 0.0f;
  float pad_y = 0.0f;
  std::uint32_t resized_width = 0;
  std::uint32_t resized_height = 0;
  std::uint32_t offset_x = 0;
  std::uint32_t offset_y = 0;
};

inline constexpr float kFaceScoreThreshold = 0.6f;
inline constexpr float kFaceIouThreshold = 0.3f;
inline constexpr const char* kYunetDisplayName = "YuNet Face Detection";
inline constexpr const char* kSfaceDisplayName = "SFace Recognition";

// The geometry for a w x h frame and the model's first input shape: fixed
// when the shape has four or more dimensions with positive height and width,
// otherwise the frame rounded up to multiples of 32 at scale 1.
YunetGeometry yunet_geometry(std::span<const std::int64_t> input_shape, std::uint32_t w,
                             std::uint32_t h);

// The (1, 3, H, W) BGR tensor of 0..255 values for `image` placed as the
// geometry says, zeros elsewhere.
Result<std::vector<float>> yunet_input_tensor(const image::Image& image, const YunetGeometry& g);

// The candidates of the twelve stride outputs (cls, obj, bbox, kps per
// stride 8, 16, 32), given by name; "Missing YuNet output: {}" for the first
// absent name, an error for an array shorter than its grid needs.
Result<std::vector<DetectionCandidate>> decode_yunet_outputs(
    const std::vector<std::pair<std::string, std::vector<float>>>& outputs,
    const YunetGeometry& g, std::uint32_t w, std::uint32_t h, float score_threshold);

// One YuNet run over `image` (any pixel format).
Result<std::vector<DetectionCandidate>> run_yunet_inference(const ai::onnx::OnnxSession& session,
                                                            const image::Image& image,
                                                            std::uint32_t w, std::uint32_t h,
                                                            float score_threshold);

// Greedy suppression, best first; equal scores keep decoder order.
std::vector<DetectionCandidate> nms_yunet(std::vector<DetectionCandidate> candidates,
                                          float iou_threshold);

// Usability in [0.15, 1] of a normalised box [cx, cy, w, h, ...].
float calculate_face_quality(std::span<const float> box, bool has_landmarks, float score);

// tensor_dims (shapes to sizes) is shared with the CLAP engine: clap_engine.h.

// A named 4-D float input over `data` (borrowed); fails unless the data
// holds exactly the shape's element count.
Result<ai::onnx::InputTensor> value_from_array4(std::string name,
                                                const std::array<std::int64_t, 4>& shape,
                                                std::span<const float> data);

// The unit-length embedding of one 112 x 112 face through an SFace session:
// output "output", else "output0", else the first float output of at most
// two dimensions holding 128 to 2048 values ("No embedding output found").
Result<std::vector<float>> sface_embedding(const ai::onnx::OnnxSession& session,
                                           const image::Image& face);

struct FaceDetectorOptions {
  // Where the "FaceDetector: ..." console lines go; null means standard output.
  std::ostream* out = nullptr;
  // Runs the per-frame work; null means the process-wide blocking pool.
  concurrency::BlockingPool* pool = nullptr;
  // Null means ONNX Runtime at level 3 with optimal_onnx_threads().
  SessionFactory session_factory;
};

class FaceDetector final : public ai::UnloadableEngine {
 public:
  // Both slots empty. Cannot fail.
  explicit FaceDetector(ai::ModelLock model_lock, FaceDetectorOptions options = {});

  Status load_detection_model(const std::string& model_path);
  Status load_recognition_model(const std::string& model_path);
  // Empties both slots.
  void unload_model();

  bool is_loaded() const override;
  bool is_recognition_loaded() const;
  Status unload() override {
    unload_model();
    return ok();
  }

  // Detection, suppression, alignment and recognition of one frame on a
  // blocking worker while the model lock is held; best score first.
  Result<std::vector<FaceDetection>> detect_faces(const image::Image& image) const;

  // The unit-length (or all-zero) SFace vector of one face picture of any
  // size, stretched to 112 x 112.
  Result<std::vector<float>> extract_embedding_from_face_crop(const image::Image& face) const;

  struct Slot {
    mutable std::mutex mu;
    std::unique_ptr<ai::onnx::OnnxSession> session;  // guarded by mu
  };

 private:
  Status load_into(Slot& slot, const std::string& model_path, const char* model,
                   const char* display_name);
  concurrency::BlockingPool& pool() const;

  // Lock order: detector before recognizer, never both at once in a frame.
  std::shared_ptr<Slot> detector_;
  std::shared_ptr<Slot> recognizer_;
  ai::ModelLock model_lock_;
  FaceDetectorOptions options_;
};

}  // namespace zarvo::perception
