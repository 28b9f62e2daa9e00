// SiglipEngine: embeds pictures and short texts into one vector space with a
// SigLIP model split into a vision graph and a text graph (ONNX). Frames go
// through encode_image_batch, search phrases through encode_text (callers
// reach it via encode_text_safe_for_search). Copies of an engine share every
// cell: sessions, tokenizer, settings, loaded folder and resizer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/onnx/session.h"
#include "ai/unloadable_engine.h"
#include "base/result.h"
#include "concurrency/blocking_pool.h"
#include "image/image.h"
#include "image/resize.h"

namespace zarvo::ai {

struct SiglipSettings {
  // Every text is fed to the text graph as exactly this many token ids.
  std::uint64_t max_text_tokens = 64;
  // Side of the square input picture of the vision graph.
  std::uint32_t image_size = 224;
  std::uint32_t pad_token_id = 0;
  friend bool operator==(const SiglipSettings&, const SiglipSettings&) = default;
};

// Largest picture side accepted from preprocessor_config.json: a batch is
// [N, 3, S, S] floats, so a stray huge value would allocate gigabytes.
inline constexpr std::uint64_t kMaxSiglipImageSize = 4096;

// Stretches whole pictures to S x S with area-aware bilinear resampling. One
// lives as long as the engine and is used under its cell's lock.
class SiglipResizer {
 public:
  Result<image::Image> resize(const image::Image& rgb, std::uint32_t size) const {
    return image::resize_exact(rgb, size, size, image::FilterType::kTriangle);
  }
};

// Opens one graph; the label names it in diagnostics ("SigLIP Vision").
using SiglipSessionFactory = std::function<Result<std::unique_ptr<onnx::OnnxSession>>(
    const std::filesystem::path& model_path, std::string_view label)>;

// Seams for tests; the defaults are the real ones.
struct SiglipEngineOptions {
  // Where the "[SigLIP] ..." load lines go; null means standard output.
  std::ostream* out = nullptr;
  // Runs encode_text_safe_for_search's worker; null means the process-wide pool.
  concurrency::BlockingPool* pool = nullptr;
  // Null means ONNX Runtime sessions at optimisation level 3, threads chosen by
  // the runtime.
  SiglipSessionFactory session_factory;
};

class SiglipEngine final : public UnloadableEngine {
 public:
  // Nothing loaded; settings 64, 224, 0. Cannot fail.
  explicit SiglipEngine(SiglipEngineOptions options = {});

  // Loads both graphs, the tokenizer and the settings from the folder of
  // `vision_model_path`; a no-op when that folder is loaded already. A failure
  // leaves the engine serving whatever it served before.
  Status load_model(const std::string& vision_model_path) const;

  // Whether a vision session is held (waits while an image batch runs).
  bool is_loaded() const override;

  // Drops sessions, tokenizer and loaded folder; settings stay. Always succeeds.
  Status unload_model() const;
  Status unload() override { return unload_model(); }

  // One unit-length (or all-zero) vector for `text`.
  Result<std::vector<float>> encode_text(std::string_view text) const;

  // One vector per image, in order, from one inference run; a failed batch of
  // more than one image is retried image by image. Empty in, empty out.
  Result<std::vector<std::vector<float>>> encode_image_batch(
      std::span<const image::Image> images) const;

  // encode_image_batch of one picture; "No embedding returned" when it yields none.
  Result<std::vector<float>> encode_image(const image::Image& picture) const;

  // encode_text on a thread of its own with an 8 MiB stack, started from a
  // blocking worker; blocks the caller until the text is encoded.
  Result<std::vector<float>> encode_text_safe_for_search(std::string text) const;

  SiglipSettings settings() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The name and stack of encode_text_safe_for_search's thread.
inline constexpr std::string_view kSiglipSearchThreadName = "siglip-search-text";
inline constexpr std::size_t kSiglipSearchThreadStack = 8 * 1024 * 1024;

// The image size from a preprocessor_config.json text: "size.shortest_edge",
// else "size.height" (non-negative integers only), else 224. `line` receives
// the progress line to print, if any. Out-of-range sizes are an error.
Result<std::uint32_t> siglip_image_size_from_config(std::string_view json, std::string& line);

// One inference run over `images` (no retry): [N, 3, S, S] input, [N, D] or
// [N, 1, D] output, each row normalised.
Result<std::vector<std::vector<float>>> encode_image_batch_without_retry(
    const onnx::OnnxSession& session, const SiglipSettings& settings, const SiglipResizer& resizer,
    std::span<const image::Image> images);

// Writes the normalised batch tensor [N, 3, S, S] for `images` into `out`.
Status write_siglip_batch(const SiglipResizer& resizer, std::uint32_t size,
                          std::span<const image::Image> images, std::span<float> out);

// The first embedding of a text-graph output ([D], [1, D] or [1, 1, D]), unnormalised.
Result<std::vector<float>> extract_embedding_value(const onnx::FloatTensor& output);

// The first of a batch's embeddings; "No embedding returned" when there is none.
Result<std::vector<float>> first_embedding(std::vector<std::vector<float>> embeddings);

// Scales to unit Euclidean length unless every value is zero.
void normalize_embedding(std::span<float> values);

}  // namespace zarvo::ai
