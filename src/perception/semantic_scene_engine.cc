/*
 * Turns a picture into a feature vector with one of two vision networks, fixed when the engine is
 * created. Creation logs a device, then fetches the weight file, checks its digest if one was
 * configured, opens it as safetensors and builds the network; an error in any of these steps is
 * returned in place of an engine. Embedding resizes and normalises the picture to suit the chosen
 * network, runs it, and flattens or averages the output into plain floats.
 */
#include "perception/semantic_scene_engine.h"

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/model_catalog.h"
#include "base/hash.h"
#include "concurrency/cancel_token.h"
#include "image/resize.h"
#include "image/tensor.h"
#include "model_store/hub_client.h"
#include "perception/onnx_model.h"

namespace zarvo::perception {

namespace fs = std::filesystem;
using ai::tensor::Tensor;

namespace {

// The side divides evenly by both default patch sizes: 224 / 14 = 16 and 224 / 32 = 7 patches per
// side.
constexpr std::uint32_t kInputSize = 224;

class SilentProgress final : public model_store::HubProgress {
 public:
  void init(std::uint64_t) override {}
  void update(std::uint64_t) override {}
  void finish() override {}
};

const char* device_name(ai::hardware::ComputeDevice device) {
  switch (device) {
    case ai::hardware::ComputeDevice::kCpu: return "Cpu";
    case ai::hardware::ComputeDevice::kMetal: return "Metal";
    case ai::hardware::ComputeDevice::kCuda: return "Cuda";
  }
  return "Cpu";
}

}  // namespace

fs::path default_hub_cache_dir() {
  // An empty XDG_CACHE_HOME counts as unset. With it set to /c the result is /c/huggingface/hub;
  // with only HOME=/h it is /h/.cache/huggingface/hub; with neither, the path is relative to the
  // working directory.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    return fs::path(xdg) / "huggingface" / "hub";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : ".") / ".cache" / "huggingface" / "hub";
}

Result<Tensor> scene_input(const image::Image& picture, SceneModelKind kind) {
  ZARVO_ASSIGN_OR_RETURN(image::Image resized,
                         image::resize_exact(picture, kInputSize, kInputSize, image::FilterType::kTriangle));
  image::TensorNormalization norm;
  norm.scale = 1.0f / 255.0f;
  // Each network needs the channel statistics it was trained with; swapping them raises no error
  // but shifts every embedding. For DINOv2 a red byte of 255 becomes (1 - 0.485) / 0.229, about
  // 2.25, and 0 becomes about -2.12.
  if (kind == SceneModelKind::kDinov2) {
    norm.mean = {0.485f, 0.456f, 0.406f};
    norm.std = {0.229f, 0.224f, 0.225f};
  } else {
    norm.mean = {0.48145466f, 0.4578275f, 0.40821073f};
    norm.std = {0.26862954f, 0.26130258f, 0.27577711f};
  }
  Tensor input({3, kInputSize, kInputSize});
  // Planar layout stores one whole channel after another, so green starts at float 224 * 224 =
  // 50176 of 150528. Converting to RGB first gives the three channels the tensor has room for.
  ZARVO_TRY(image::write_float_tensor(image::to_rgb8(resized), image::TensorLayout::kPlanar, norm,
                                      std::span<float>(input.mutable_data(), input.size())));
  return input;
}

Result<std::unique_ptr<SemanticSceneEngine>> SemanticSceneEngine::create(bool use_dinov2,
                                                                         SemanticSceneSettings settings) {
  // The constructor is private, so std::make_unique cannot reach it. Holding the engine in a
  // unique_ptr from here on frees it when a loader below fails.
  std::unique_ptr<SemanticSceneEngine> engine(new SemanticSceneEngine(
      use_dinov2 ? SceneModelKind::kDinov2 : SceneModelKind::kClip, std::move(settings)));
  engine->device_ = engine->settings_.choose_device ? engine->settings_.choose_device()
                                                    : ai::hardware::select_best_device();
  console_line(engine->settings_.out,
               fmt::format("[SemanticSceneEngine] Using device: {}", device_name(engine->device_)));
  if (use_dinov2) {
    ZARVO_TRY(engine->load_dinov2());
  } else {
    ZARVO_TRY(engine->load_clip());
  }
  return engine;
}

Result<fs::path> SemanticSceneEngine::fetch_weights(const std::string& repository, const char* file,
                                                    const std::optional<std::string>& sha256) const {
  model_store::HubClient::Options options;
  options.cache_dir = settings_.cache_dir.empty() ? default_hub_cache_dir() : settings_.cache_dir;
  options.endpoint = settings_.hub_endpoint.empty() ? ai::ModelCatalog::built_in().source().endpoint
                                                    : settings_.hub_endpoint;
  ZARVO_ASSIGN_OR_RETURN(model_store::HubClient client, model_store::HubClient::create(options));
  SilentProgress progress;
  ZARVO_ASSIGN_OR_RETURN(model_store::HubFetch fetched,
                         client.fetch({repository, settings_.revision, file}, progress,
                                      concurrency::CancelToken()));
  // A digest supplied by the fetch is compared directly, which saves reading a large file again;
  // otherwise the file is hashed here. The comparison is on exact text, so an expected digest in
  // upper case never matches.
  if (sha256) {
    std::string actual;
    if (fetched.sha256) {
      actual = *fetched.sha256;
    } else {
      ZARVO_ASSIGN_OR_RETURN(actual, base::hash_file_hex(fetched.path, base::HashAlgorithm::kSha256));
    }
    if (actual != *sha256) {
      return make_errorf(ErrorKind::kInvalidInput, "Checksum mismatch for {}: expected {}, got {}",
                         fetched.path.string(), *sha256, actual);
    }
  }
  return fetched.path;
}

Status SemanticSceneEngine::load_dinov2() {
  console_line(settings_.out, "[SemanticSceneEngine] Loading DINOv2 (Small)...");
  ZARVO_ASSIGN_OR_RETURN(fs::path path, fetch_weights(settings_.dinov2_repository, kDinov2WeightsFile,
                                                      settings_.dinov2_sha256));
  ZARVO_ASSIGN_OR_RETURN(auto file, ai::tensor::SafetensorsFile::open(path.string()));
  ZARVO_ASSIGN_OR_RETURN(Dinov2Model model, Dinov2Model::load(*file, settings_.dinov2));
  // The member is replaced only after every step has succeeded, so a failed reload keeps the
  // earlier model. No lock covers this write, so it must not overlap with get_embedding.
  dinov2_model_ = std::move(model);
  return ok();
}

// Loading CLIP does not change kind_, so on an engine created for DINOv2 it fills clip_model_
// while get_embedding goes on using the other network.
Status SemanticSceneEngine::load_clip() {
  console_line(settings_.out, "[SemanticSceneEngine] Loading CLIP (ViT-B/32)...");
  ZARVO_ASSIGN_OR_RETURN(fs::path path, fetch_weights(settings_.clip_repository, kClipWeightsFile,
                                                      settings_.clip_sha256));
  ZARVO_ASSIGN_OR_RETURN(auto file, ai::tensor::SafetensorsFile::open(path.string()));
  ZARVO_ASSIGN_OR_RETURN(ClipVisionTower model,
                         ClipVisionTower::load(*file, "vision_model", settings_.clip));
  clip_config_ = settings_.clip;
  clip_model_ = std::move(model);
  return ok();
}

Result<std::vector<float>> SemanticSceneEngine::get_embedding(const image::Image& picture) const {
  ZARVO_ASSIGN_OR_RETURN(Tensor input, scene_input(picture, kind_));
  if (kind_ == SceneModelKind::kDinov2) {
    if (!dinov2_model_) return make_error("DINOv2 model not loaded", ErrorKind::kUnavailable);
    ZARVO_ASSIGN_OR_RETURN(Tensor out, dinov2_model_->forward(input));
    // Output of shape [1, t, d] is averaged over its t rows. With t = 2, d = 2 and data 1, 2, 3,
    // 4, row 1 starts at index 2, the sums are 4 and 6, and the result is 2, 3. Requiring t > 0
    // keeps the division valid; an empty or batched output ends in the shape error below.
    if (out.rank() == 3 && out.dim(0) == 1 && out.dim(1) > 0) {
      const std::size_t t = out.dim(1), d = out.dim(2);
      std::vector<float> mean(d, 0.0f);
      for (std::size_t i = 0; i < t; ++i) {
        for (std::size_t c = 0; c < d; ++c) mean[c] += out.data()[i * d + c];
      }
      for (float& v : mean) v /= static_cast<float>(t);
      return mean;
    }
    if (out.rank() == 2) return std::vector<float>(out.values().begin(), out.values().end());
    return make_errorf(ErrorKind::kInvalidInput, "Unexpected DINOv2 output shape: [{}]",
                       fmt::join(out.shape(), ", "));
  }
  if (!clip_model_) return make_error("CLIP model not loaded", ErrorKind::kUnavailable);
  ZARVO_ASSIGN_OR_RETURN(Tensor out, clip_model_->forward(input));
  return std::vector<float>(out.values().begin(), out.values().end());
}

}  // namespace zarvo::perception
