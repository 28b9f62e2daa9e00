/*
 * Finds faces in an image with one ONNX model and computes an embedding for each with a second. A
 * frame passes through geometry, input tensor, inference, decoding and overlap suppression; the
 * remaining faces are aligned, or cropped when alignment fails, and embedded. One YunetGeometry
 * ties the first steps together, because the decoder undoes the scale and padding that the tensor
 * was built with. Each model sits in a slot with its own mutex, held during inference and while
 * the session is swapped. Detection and crop embedding run as pool jobs under a model permit, and
 * the caller waits for them.
 */
#include "perception/face_detector.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ai/hardware/hal_status.h"
#include "ai/onnx/errors.h"
#include "base/debug_text.h"
#include "base/float_order.h"
#include "base/log.h"
#include "image/resize.h"
#include "image/tensor.h"
#include "perception/clap_engine.h"
#include "perception/face_alignment.h"

namespace zarvo::perception {
namespace {

constexpr std::string_view kLogTarget = "app_lib::ai_runtime::host::face";
constexpr std::array<std::uint32_t, 3> kStrides{8, 16, 32};
// Element counts accepted when sface_embedding has to recognise the embedding among unnamed
// outputs.
constexpr std::size_t kMinEmbedding = 128;
constexpr std::size_t kMaxEmbedding = 2048;

// Rounds half away from zero into u32, saturating; not-a-number gives 0.
std::uint32_t round_u32(float v) {
  const float r = std::round(v);
  // The negated test catches not-a-number together with zero and negatives. The constant on the
  // next line becomes 2^32 as a float, so whatever passes both tests fits; converting an
  // out-of-range float would be undefined.
  if (!(r > 0.0f)) return 0;
  if (r >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// Clamp that lets not-a-number through, as the decoder's arithmetic expects.
float clamp_keep_nan(float v, float lo, float hi) {
  // Both comparisons are false for not-a-number, so it falls through to the last return.
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// max(v, 0) where not-a-number gives 0.
float non_negative(float v) { return v > 0.0f ? v : 0.0f; }

std::string output_name(const char* kind, std::uint32_t stride) {
  return fmt::format("{}_{}", kind, stride);
}

const std::vector<float>* find_output(
    const std::vector<std::pair<std::string, std::vector<float>>>& outputs, const std::string& name) {
  for (const auto& [n, values] : outputs) {
    if (n == name) return &values;
  }
  return nullptr;
}

float iou(const DetectionCandidate& a, const DetectionCandidate& b) {
  // Boxes are left, top, width, height. Two 10 x 10 boxes shifted by 5 horizontally share 50 of
  // 150 pixels, which gives 0.333.
  const float left = std::max(a.bbox[0], b.bbox[0]);
  const float right = std::min(a.bbox[0] + a.bbox[2], b.bbox[0] + b.bbox[2]);
  const float top = std::max(a.bbox[1], b.bbox[1]);
  const float bottom = std::min(a.bbox[1] + a.bbox[3], b.bbox[1] + b.bbox[3]);
  if (right < left || bottom < top) return 0.0f;
  const float inter = (right - left) * (bottom - top);
  const float uni = a.bbox[2] * a.bbox[3] + b.bbox[2] * b.bbox[3] - inter;
  // Two boxes without area would otherwise divide zero by zero.
  if (uni <= 0.0f) return 0.0f;
  return inter / uni;
}

}  // namespace

YunetGeometry yunet_geometry(std::span<const std::int64_t> input_shape, std::uint32_t w,
                             std::uint32_t h) {
  YunetGeometry g;
  // The shape is read as batch, channels, height, width. Missing or non-positive sizes mean that
  // the model takes variable input, and the frame then decides the size.
  const bool fixed = input_shape.size() >= 4 && input_shape[2] > 0 && input_shape[3] > 0;
  if (fixed) {
    // The cap keeps the 64-bit dimension within what the cast to 32 bits can hold.
    g.width = static_cast<std::uint32_t>(std::min<std::int64_t>(input_shape[3], 1 << 30));
    g.height = static_cast<std::uint32_t>(std::min<std::int64_t>(input_shape[2], 1 << 30));
    const float sx = static_cast<float>(g.width) / static_cast<float>(w);
    const float sy = static_cast<float>(g.height) / static_cast<float>(h);
    // The smaller ratio lets the whole frame fit with its proportions kept. A 1280 x 720 frame in
    // a 640 x 640 input has ratios 0.5 and 0.889; at 0.5 it becomes 640 x 360 and pad_y is (640 -
    // 360) / 2 = 140.
    float scale = std::isnan(sx) ? sy : (std::isnan(sy) ? sx : std::min(sx, sy));
    const std::int64_t new_w = round_u32(static_cast<float>(w) * scale);
    const std::int64_t new_h = round_u32(static_cast<float>(h) * scale);
    // The subtraction is done in signed 64 bits, so a picture rounded past the input size gives a
    // pad of 0 rather than a huge wrapped value.
    g.pad_x = static_cast<float>(std::max<std::int64_t>(g.width - new_w, 0)) * 0.5f;
    g.pad_y = static_cast<float>(std::max<std::int64_t>(g.height - new_h, 0)) * 0.5f;
    // The decoder divides by the scale, so it is kept above zero.
    g.scale = std::fmax(scale, 1.1920929e-07f);
  } else {
    // Rounds up to a multiple of 32, the largest stride, so that all three grids divide the input
    // evenly: 1000 x 700 becomes 1024 x 704. The 64-bit sum keeps w + 31 from wrapping.
    g.width = static_cast<std::uint32_t>((std::uint64_t{w} + 31) / 32 * 32);
    g.height = static_cast<std::uint32_t>((std::uint64_t{h} + 31) / 32 * 32);
  }
  g.resized_width = std::min(g.width, round_u32(static_cast<float>(w) * g.scale));
  g.resized_height = std::min(g.height, round_u32(static_cast<float>(h) * g.scale));
  // Pixels need whole offsets, while the decoder works with the fractional pads: 279 spare rows
  // give pad_y 139.5 and offset_y 140.
  g.offset_x = round_u32(g.pad_x);
  g.offset_y = round_u32(g.pad_y);
  return g;
}

Result<std::vector<float>> yunet_input_tensor(const image::Image& image, const YunetGeometry& g) {
  image::Image placed;
  if (g.resized_width == image.width() && g.resized_height == image.height()) {
    placed = image::to_rgb8(image);
  } else {
    ZARVO_ASSIGN_OR_RETURN(image::Image resized,
                           image::resize_exact(image, g.resized_width, g.resized_height,
                                               image::FilterType::kTriangle));
    placed = image::to_rgb8(resized);
  }
  const std::size_t plane = std::size_t{g.width} * g.height;
  // Zero-filled, so whatever the picture does not cover stays black.
  std::vector<float> tensor(3 * plane, 0.0f);
  // The placement rounds the pads, so the picture may reach one row or
  // column past the tensor; what falls outside is not written.
  const std::uint32_t rows = std::min(placed.height(), g.height > g.offset_y ? g.height - g.offset_y : 0);
  const std::uint32_t cols = std::min(placed.width(), g.width > g.offset_x ? g.width - g.offset_x : 0);
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* src = placed.row(y);
    // Position of the row's first pixel within one colour plane. In a 640 x 640 input with offsets
    // 0 and 140, row 0 starts at 140 * 640 = 89600, its green values at 409600 + 89600 and its red
    // ones at 819200 + 89600. Values stay in the 0 to 255 range; only the channel order changes.
    const std::size_t base = std::size_t{g.offset_y + y} * g.width + g.offset_x;
    for (std::uint32_t x = 0; x < cols; ++x) {
      tensor[base + x] = src[3 * x + 2];              // blue
      tensor[plane + base + x] = src[3 * x + 1];      // green
      tensor[2 * plane + base + x] = src[3 * x];      // red
    }
  }
  return tensor;
}

Result<std::vector<DetectionCandidate>> decode_yunet_outputs(
    const std::vector<std::pair<std::string, std::vector<float>>>& outputs, const YunetGeometry& g,
    std::uint32_t w, std::uint32_t h, float score_threshold) {
  std::vector<DetectionCandidate> candidates;
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  for (std::uint32_t s : kStrides) {
    // Has to match the grid the model used for the same input size: at 640 x 640, stride 8 gives
    // 80 x 80 = 6400 cells, so bbox needs 25600 values and kps 64000.
    const std::size_t cols = g.width / s, rows = g.height / s;
    const std::size_t cells = rows * cols;
    std::array<const std::vector<float>*, 4> arrays{};
    constexpr std::array<const char*, 4> kKinds{"cls", "obj", "bbox", "kps"};
    constexpr std::array<std::size_t, 4> kPerCell{1, 1, 4, 10};
    for (std::size_t k = 0; k < 4; ++k) {
      const std::string name = output_name(kKinds[k], s);
      arrays[k] = find_output(outputs, name);
      if (arrays[k] == nullptr) {
        return make_errorf(ErrorKind::kInvalidInput, "Missing YuNet output: {}", name);
      }
      // Checked before the loops, which index these arrays without further tests. Surplus values
      // are tolerated and ignored.
      if (arrays[k]->size() < cells * kPerCell[k]) {
        return make_errorf(ErrorKind::kInvalidInput,
                           "YuNet output {} holds {} values, its {} x {} grid needs {}", name,
                           arrays[k]->size(), cols, rows, cells * kPerCell[k]);
      }
    }
    const std::vector<float>& cls = *arrays[0];
    const std::vector<float>& obj = *arrays[1];
    const std::vector<float>& bbox = *arrays[2];
    const std::vector<float>& kps = *arrays[3];
    const float fs = static_cast<float>(s);
    for (std::size_t row = 0; row < rows; ++row) {
      for (std::size_t col = 0; col < cols; ++col) {
        const std::size_t i = row * cols + col;
        // The geometric mean of the two outputs, each limited to 0..1 first: 0.9 and 0.4 give
        // sqrt(0.36) = 0.6.
        const float score =
            std::sqrt(std::clamp(cls[i], 0.0f, 1.0f) * std::clamp(obj[i], 0.0f, 1.0f));
        // A score that is not a number never counts as a face.
        if (!(score >= score_threshold)) continue;
        const float fc = static_cast<float>(col), fr = static_cast<float>(row);
        // Centres are offsets from the cell in units of the stride, sizes are logarithms in the
        // same unit. At stride 8, column 10, row 5, the values 0.5, 0.5, 0, 0 give centre (84, 44)
        // and size 8 x 8, so the corner is (80, 40).
        const float cx = (bbox[4 * i] + fc) * fs;
        const float cy = (bbox[4 * i + 1] + fr) * fs;
        const float bw = std::exp(bbox[4 * i + 2]) * fs;
        const float bh = std::exp(bbox[4 * i + 3]) * fs;
        const float x1 = cx - bw / 2.0f, y1 = cy - bh / 2.0f;
        // Removes the padding first, then the scale, the reverse of how the picture was placed.
        // With no padding and scale 0.5, a box from x = 80 to 88 becomes 160 to 176 in the frame.
        const float X1 = clamp_keep_nan((x1 - g.pad_x) / g.scale, 0.0f, fw);
        const float Y1 = clamp_keep_nan((y1 - g.pad_y) / g.scale, 0.0f, fh);
        const float X2 = clamp_keep_nan((x1 + bw - g.pad_x) / g.scale, 0.0f, fw);
        const float Y2 = clamp_keep_nan((y1 + bh - g.pad_y) / g.scale, 0.0f, fh);
        DetectionCandidate c;
        // The size is taken from the clamped corners, so a box reaching over the edge is cut there
        // instead of keeping its full width.
        c.bbox = {X1, Y1, non_negative(X2 - X1), non_negative(Y2 - Y1)};
        for (std::size_t k = 0; k < 5; ++k) {
          c.landmarks[2 * k] =
              clamp_keep_nan(((kps[10 * i + 2 * k] + fc) * fs - g.pad_x) / g.scale, 0.0f, fw);
          c.landmarks[2 * k + 1] =
              clamp_keep_nan(((kps[10 * i + 2 * k + 1] + fr) * fs - g.pad_y) / g.scale, 0.0f, fh);
        }
        c.score = score;
        candidates.push_back(c);
      }
    }
  }
  return candidates;
}

Result<std::vector<DetectionCandidate>> run_yunet_inference(const ai::onnx::OnnxSession& session,
                                                            const image::Image& image,
                                                            std::uint32_t w, std::uint32_t h,
                                                            float score_threshold) {
  if (session.inputs().empty()) {
    return make_error("YuNet model declares no input", ErrorKind::kInvalidInput);
  }
  // Only the model's first input is used.
  const ai::onnx::TensorInfo& input = session.inputs().front();
  const YunetGeometry g = yunet_geometry(input.shape, w, h);
  ZARVO_ASSIGN_OR_RETURN(std::vector<float> tensor, yunet_input_tensor(image, g));
  // Only outputs the model has are asked for, so a missing one is reported
  // by its name rather than by the runtime.
  std::vector<std::string> wanted;
  for (std::uint32_t s : kStrides) {
    for (const char* kind : {"cls", "obj", "bbox", "kps"}) {
      const std::string name = output_name(kind, s);
      // The declared outputs are checked before inference, so an unsuitable model is turned down
      // without a run.
      const bool present = std::any_of(session.outputs().begin(), session.outputs().end(),
                                       [&](const ai::onnx::TensorInfo& o) { return o.name == name; });
      if (!present) return make_errorf(ErrorKind::kInvalidInput, "Missing YuNet output: {}", name);
      wanted.push_back(name);
    }
  }
  ZARVO_ASSIGN_OR_RETURN(
      ai::onnx::InputTensor value,
      value_from_array4(input.name, {1, 3, static_cast<std::int64_t>(g.height),
                                     static_cast<std::int64_t>(g.width)},
                        tensor));
  ZARVO_ASSIGN_OR_RETURN(std::vector<ai::onnx::FloatTensor> values,
                         session.run(std::span(&value, 1), wanted));
  std::vector<std::pair<std::string, std::vector<float>>> named;
  // Results are paired with names by position, so wanted must keep the order that was passed to
  // run. Should fewer values come back, decode_yunet_outputs reports the first absent name.
  for (std::size_t i = 0; i < values.size() && i < wanted.size(); ++i) {
    named.emplace_back(wanted[i], std::move(values[i].data));
  }
  return decode_yunet_outputs(named, g, w, h, score_threshold);
}

std::vector<DetectionCandidate> nms_yunet(std::vector<DetectionCandidate> candidates,
                                          float iou_threshold) {
  // Suppression is greedy and relies on this order: the best score is kept first and removes its
  // weaker neighbours. Scores that are not a number go last.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const DetectionCandidate& a, const DetectionCandidate& b) {
                     return base::compare_descending_nan_last(a.score, b.score) < 0;
                   });
  std::vector<bool> suppressed(candidates.size(), false);
  std::vector<DetectionCandidate> kept;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // A suppressed box does not suppress others. If A removes B, and C overlaps B but not A, C is
    // kept.
    if (suppressed[i]) continue;
    kept.push_back(candidates[i]);
    for (std::size_t j = i + 1; j < candidates.size(); ++j) {
      if (!suppressed[j] && iou(candidates[i], candidates[j]) > iou_threshold) suppressed[j] = true;
    }
  }
  return kept;
}

float calculate_face_quality(std::span<const float> box, bool has_landmarks, float score) {
  // The box is read as centre x, centre y, width, height; absent values count as 0.
  const float width = box.size() > 2 ? box[2] : 0.0f;
  const float height = box.size() > 3 ? box[3] : 0.0f;
  float aspect = 1.0f;
  if (height > 0.0f) {
    const float r = width / height;
    // Folds wide and tall boxes onto one scale from 0.5 to 1, where a square gives 1: a ratio of
    // 1.6 becomes 0.625, and 3 is capped to 0.5.
    aspect = r > 1.0f ? 1.0f / std::min(r, 2.0f) : std::max(r, 0.5f);
  }
  // The area term is full from 0.15 upwards, which assumes sizes given as fractions of the frame.
  const float area = std::min(width * height / 0.15f, 1.0f);
  const float score_term = std::clamp(score, 0.0f, 1.0f);
  const float flag = has_landmarks ? 0.2f : 0.1f;
  // The weights add up to at most 1. A 0.3 x 0.4 box with landmarks and score 0.9 gives 0.3 * 0.8
  // + 0.4 * 0.9 + 0.2 + 0.1 * 0.75 = 0.875.
  return ((0.3f * area + 0.4f * score_term) + flag) + 0.1f * aspect;
}

Result<ai::onnx::InputTensor> value_from_array4(std::string name,
                                                const std::array<std::int64_t, 4>& shape,
                                                std::span<const float> data) {
  std::size_t count = 1;
  for (std::int64_t d : shape) {
    // Rejected before the cast, which would turn a negative size into an enormous count.
    if (d < 0) return make_errorf(ErrorKind::kInvalidInput, "Invalid tensor dimension: {}", d);
    count *= static_cast<std::size_t>(d);
  }
  if (count != data.size()) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "Tensor of shape [{}, {}, {}, {}] needs {} values, got {}", shape[0],
                       shape[1], shape[2], shape[3], count, data.size());
  }
  return ai::onnx::InputTensor::floats(std::move(name), {shape.begin(), shape.end()}, data);
}

Result<std::vector<float>> sface_embedding(const ai::onnx::OnnxSession& session,
                                           const image::Image& face) {
  if (session.inputs().empty()) {
    return make_error("SFace model declares no input", ErrorKind::kInvalidInput);
  }
  // Three planes sized from the face itself, so the caller must bring it to the size the model
  // expects; 112 x 112 needs 37632 floats.
  std::vector<float> tensor(3 * std::size_t{face.width()} * face.height());
  image::TensorNormalization norm;
  norm.mean = {127.5f, 127.5f, 127.5f};
  norm.std = {128.0f, 128.0f, 128.0f};  // (v - 127.5) / 128 == (v - 127.5) * 0.0078125
  ZARVO_TRY(image::write_float_tensor(face, image::TensorLayout::kPlanar, norm, tensor));
  ZARVO_ASSIGN_OR_RETURN(
      ai::onnx::InputTensor value,
      value_from_array4(session.inputs().front().name,
                        {1, 3, static_cast<std::int64_t>(face.height()),
                         static_cast<std::int64_t>(face.width())},
                        tensor));
  // A named output is fetched alone; otherwise every float output is
  // fetched and the first one shaped like an embedding wins.
  std::vector<std::string> wanted;
  bool named = false;
  // The names are tried in order of preference, so "output" wins over "output0" wherever the model
  // lists them.
  for (const char* preferred : {"output", "output0"}) {
    for (const ai::onnx::TensorInfo& o : session.outputs()) {
      if (o.name == preferred) wanted = {o.name};
    }
    if (!wanted.empty()) {
      named = true;
      break;
    }
  }
  if (!named) {
    for (const ai::onnx::TensorInfo& o : session.outputs()) {
      if (o.element_type == ai::onnx::ElementType::kFloat) wanted.push_back(o.name);
    }
  }
  if (wanted.empty()) return make_error("No embedding output found", ErrorKind::kInvalidInput);
  ZARVO_ASSIGN_OR_RETURN(std::vector<ai::onnx::FloatTensor> values,
                         session.run(std::span(&value, 1), wanted));
  std::vector<float>* chosen = nullptr;
  for (ai::onnx::FloatTensor& v : values) {
    // A named output is taken as it comes, without the shape test below.
    if (named) {
      chosen = &v.data;
      break;
    }
    auto dims = tensor_dims(v.shape);
    // More than two dimensions rules an output out, so [1, 128] can qualify while [1, 128, 7, 7]
    // cannot.
    if (!dims || dims->size() > 2) continue;
    std::size_t count = 1;
    for (std::size_t d : *dims) count *= d;
    if (count >= kMinEmbedding && count <= kMaxEmbedding && count == v.data.size()) {
      chosen = &v.data;
      break;
    }
  }
  if (chosen == nullptr) return make_error("No embedding output found", ErrorKind::kInvalidInput);
  return normalize_embedding(std::move(*chosen));
}

FaceDetector::FaceDetector(ai::ModelLock model_lock, FaceDetectorOptions options)
    : detector_(std::make_shared<Slot>()),
      recognizer_(std::make_shared<Slot>()),
      model_lock_(std::move(model_lock)),
      options_(std::move(options)) {}

concurrency::BlockingPool& FaceDetector::pool() const {
  return options_.pool != nullptr ? *options_.pool : concurrency::default_blocking_pool();
}

Status FaceDetector::load_into(Slot& slot, const std::string& model_path, const char* model,
                               const char* display_name) {
  std::error_code ec;
  if (!std::filesystem::exists(model_path, ec)) {
    return make_errorf(ErrorKind::kNotFound, "{} model path does not exist: {}", model, model_path);
  }
  console_line(options_.out, fmt::format("FaceDetector: Loading {} model from {}", model,
                                         base::debug_quote(model_path)));
  // The new session is opened before the slot is locked. The old model keeps serving during a slow
  // load and stays in place if the load fails.
  std::unique_ptr<ai::onnx::OnnxSession> session;
  if (options_.session_factory) {
    ZARVO_ASSIGN_OR_RETURN(session, options_.session_factory(model_path, display_name));
  } else {
    ZARVO_ASSIGN_OR_RETURN(session, open_onnx_model(model_path, display_name,
                                                    ai::hardware::optimal_onnx_threads()));
  }
  // Declared outside the locked block so that the old session is destroyed after the mutex is
  // released.
  std::unique_ptr<ai::onnx::OnnxSession> previous;
  {
    std::lock_guard lock(slot.mu);
    previous = std::exchange(slot.session, std::move(session));
  }
  ZARVO_INFO(kLogTarget, "FaceDetector: {} model loaded successfully.", model);
  return ok();
}

Status FaceDetector::load_detection_model(const std::string& model_path) {
  return load_into(*detector_, model_path, "YuNet", kYunetDisplayName);
}

Status FaceDetector::load_recognition_model(const std::string& model_path) {
  return load_into(*recognizer_, model_path, "SFace", kSfaceDisplayName);
}

void FaceDetector::unload_model() {
  // Declared ahead of the locks because locals are destroyed in reverse order: both mutexes are
  // released first, then the sessions are torn down. Taking the locks waits for a running
  // inference to finish.
  std::unique_ptr<ai::onnx::OnnxSession> detector, recognizer;
  std::lock_guard detector_lock(detector_->mu);
  std::lock_guard recognizer_lock(recognizer_->mu);
  if (detector_->session || recognizer_->session) {
    console_line(options_.out, "FaceDetector: Unloading models...");
    detector = std::move(detector_->session);
    recognizer = std::move(recognizer_->session);
  }
}

bool FaceDetector::is_loaded() const {
  // Inference holds the same mutex, so this can block until a running detection is done.
  std::lock_guard lock(detector_->mu);
  return detector_->session != nullptr;
}

bool FaceDetector::is_recognition_loaded() const {
  std::lock_guard lock(recognizer_->mu);
  return recognizer_->session != nullptr;
}

namespace {

// One face between the two models: box as centre and size in fractions of the frame, landmarks in
// frame pixels and in the order of the recognition template.
struct FrameFace {
  std::array<float, 4> box{};
  std::array<float, 10> landmarks{};
  float score = 0.0f;
};

Result<std::vector<FaceDetection>> detect_frame(const FaceDetector::Slot& detector,
                                                const FaceDetector::Slot& recognizer,
                                                const image::Image& image) {
  const std::uint32_t w = image.width(), h = image.height();
  std::vector<FrameFace> faces;
  {
    // Held through inference so that a load or unload cannot take the session away in the middle.
    // It is released before the recogniser's lock is taken, so this function does not hold both.
    std::lock_guard lock(detector.mu);
    if (!detector.session) return make_error("YuNet model not loaded", ErrorKind::kUnavailable);
    ZARVO_ASSIGN_OR_RETURN(std::vector<DetectionCandidate> candidates,
                           run_yunet_inference(*detector.session, image, w, h, kFaceScoreThreshold));
    ZARVO_DEBUG(kLogTarget, "YuNet: {} faces detected", candidates.size());
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    for (const DetectionCandidate& c : nms_yunet(std::move(candidates), kFaceIouThreshold)) {
      FrameFace f;
      const auto& b = c.bbox;
      // Turns corner and size in pixels into centre and size in 0..1, the form naive_face_crop
      // expects. In a 1280 x 720 frame, left 160 and width 16 give centre 168 / 1280 = 0.131.
      f.box = {std::clamp((b[0] + b[2] / 2.0f) / fw, 0.0f, 1.0f),
               std::clamp((b[1] + b[3] / 2.0f) / fh, 0.0f, 1.0f), std::clamp(b[2] / fw, 0.0f, 1.0f),
               std::clamp(b[3] / fh, 0.0f, 1.0f)};
      // The recognition template lists the two eyes and the two mouth
      // corners the other way round from the detector.
      constexpr std::array<std::size_t, 5> kOrder{1, 0, 2, 4, 3};
      for (std::size_t k = 0; k < 5; ++k) {
        f.landmarks[2 * k] = c.landmarks[2 * kOrder[k]];
        f.landmarks[2 * k + 1] = c.landmarks[2 * kOrder[k] + 1];
      }
      f.score = c.score;
      faces.push_back(f);
    }
  }
  if (!faces.empty()) ZARVO_DEBUG(kLogTarget, "YuNet: {} faces after NMS", faces.size());

  std::lock_guard lock(recognizer.mu);
  std::vector<FaceDetection> out;
  // Filled before any embedding is computed, so that out[i] belongs to faces[i] and a missing
  // recogniser still yields boxes and scores, with empty embeddings.
  for (const FrameFace& f : faces) out.push_back({f.box, {}, f.score});
  if (!recognizer.session || faces.empty()) return out;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    auto aligned = align_face(image, faces[i].landmarks, kFaceSize);
    if (!aligned) {
      ZARVO_WARN(kLogTarget, "Face alignment failed, falling back to crop: {}",
                 aligned.error().message());
      // The crop is the last resort: if it fails as well, or if the embedding below does, the
      // whole frame returns an error instead of a partial list.
      ZARVO_ASSIGN_OR_RETURN(aligned, naive_face_crop(image, faces[i].box, w, h));
    }
    ZARVO_ASSIGN_OR_RETURN(out[i].embedding,
                           sface_embedding(*recognizer.session, image::to_rgb8(*aligned)));
  }
  return out;
}

}  // namespace

Result<std::vector<FaceDetection>> FaceDetector::detect_faces(const image::Image& image) const {
  // The permit lives until this function returns, after wait, and so covers the whole job.
  ai::ModelLockGuard permit = model_lock_.acquire();
  auto handle = pool().submit([detector = detector_, recognizer = recognizer_, frame = image] {
    return detect_frame(*detector, *recognizer, frame);
  });
  auto result = handle.wait();
  // A cancelled job gets the extra context; other errors pass through unchanged.
  if (!result && result.error().is(ErrorKind::kCancelled)) {
    return std::unexpected(result.error().with_context("Face detection worker failed"));
  }
  return result;
}

Result<std::vector<float>> FaceDetector::extract_embedding_from_face_crop(
    const image::Image& face) const {
  ai::ModelLockGuard permit = model_lock_.acquire();
  auto handle = pool().submit([recognizer = recognizer_, picture = face]() -> Result<std::vector<float>> {
    std::lock_guard lock(recognizer->mu);
    if (!recognizer->session) {
      return make_error("SFace recognition model not loaded", ErrorKind::kUnavailable);
    }
    // There are no landmarks here, so the picture is stretched to the model's size without
    // alignment; one that is not square changes its proportions.
    ZARVO_ASSIGN_OR_RETURN(image::Image resized,
                           image::resize_exact(picture, kFaceSize, kFaceSize,
                                               image::FilterType::kTriangle));
    return sface_embedding(*recognizer->session, image::to_rgb8(resized));
  });
  auto result = handle.wait();
  if (!result && result.error().is(ErrorKind::kCancelled)) {
    return std::unexpected(result.error().with_context("Face embedding worker failed"));
  }
  return result;
}

}  // namespace zarvo::perception
