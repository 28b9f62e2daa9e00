// ClapEngine: embeds audio clips (and, for probing, texts) into CLAP's joint
// audio-text space with an ONNX audio encoder and text encoder. Copies of an
// engine share every slot; each slot has its own lock so a load can replace
// them one by one while encodes keep running on what they already hold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/onnx/session.h"
#include "ai/unloadable_engine.h"
#include "base/result.h"
#include "concurrency/blocking_pool.h"
#include "concurrency/thread_pool.h"
#include "perception/clap_features.h"

namespace zarvo::perception {

// Opens one graph; the label names it in diagnostics ("CLAP Audio").
using ClapSessionFactory = std::function<Result<std::unique_ptr<ai::onnx::OnnxSession>>(
    const std::filesystem::path& model_path, std::string_view label)>;

// Seams for tests; the defaults are the real ones.
struct ClapEngineOptions {
  // Null: ONNX Runtime CPU sessions at level 3 with optimal_onnx_threads().
  ClapSessionFactory session_factory;
  // Runs encode_audio_safe_for_search's waiting task; null: the process-wide pool.
  concurrency::BlockingPool* blocking_pool = nullptr;
  // Prepares a batch's clips; null: a pool the engine starts on first use.
  concurrency::ThreadPool* clip_pool = nullptr;
};

// Limits on settings read from a model folder: beyond them one clip would
// need gigabytes, so the load fails instead.
inline constexpr std::size_t kMaxClapFftSize = 65536;
inline constexpr std::size_t kMaxClapClipSeconds = 600;

// The name and stack of encode_audio_safe_for_search's thread.
inline constexpr std::string_view kClapSearchThreadName = "clap-search-audio";
inline constexpr std::size_t kClapSearchThreadStack = 24 * 1024 * 1024;

class ClapEngine final : public ai::UnloadableEngine {
 public:
  // Nothing loaded, default settings. Cannot fail.
  explicit ClapEngine(ClapEngineOptions options = {});

  // Loads the audio encoder at `audio_model_path` and, from its folder, the
  // text encoder, tokenizer and settings; a no-op when that folder is loaded.
  // A failure leaves every slot as it was.
  Status load_model(const std::string& audio_model_path) const;

  // Audio session, text session and tokenizer all present.
  bool is_loaded() const override;

  // Empties every slot but the settings.
  void unload_model() const;
  Status unload() override {
    unload_model();
    return ok();
  }

  // One unit-length (or zero) embedding per clip, in order, from one run.
  // All clips are at `sample_rate` Hz. Empty in, empty out.
  Result<std::vector<std::vector<float>>> encode_audio_batch(
      std::span<const std::vector<float>> clips, std::uint32_t sample_rate) const;
  Result<std::vector<float>> encode_audio_samples(std::span<const float> samples,
                                                  std::uint32_t sample_rate) const;
  // encode_audio_samples on a thread of its own (24 MiB stack) started from
  // a blocking worker; blocks the caller until done.
  Result<std::vector<float>> encode_audio_safe_for_search(std::vector<float> samples,
                                                          std::uint32_t sample_rate) const;

  // The unit-length embedding of one text from the text encoder.
  Result<std::vector<float>> encode_text(std::string_view text) const;

  ClapConfig config() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Scales to unit Euclidean length when the squared norm (f32, in order) is
// positive; otherwise unchanged.
std::vector<float> normalize_embedding(std::vector<float> values);

// Dimensions as sizes; "Invalid tensor dimension: {d}" for the first negative.
Result<std::vector<std::size_t>> tensor_dims(std::span<const std::int64_t> shape);

// The embedding in a text-encoder output of shape [d], [1, d] or [1, 1, d],
// not normalised.
Result<std::vector<float>> extract_embedding_value(const ai::onnx::FloatTensor& output);

// The unit-length mean of same-length embeddings; none when the list is
// empty, the width is 0 or the widths differ.
std::optional<std::vector<float>> pooled_audio_centroid(std::span<const std::vector<float>> embeddings);

// RMS below 0.003 (an empty clip counts as silent).
bool is_near_silent(std::span<const float> samples);

struct AudioWindow {
  double start = 0.0;
  double end = 0.0;
  friend bool operator==(const AudioWindow&, const AudioWindow&) = default;
};

// Windows of `window` s every `hop` s over [0, duration] or over each of
// `ranges` clipped to it; the last window of a span is the first that
// reaches its end, and a tail shorter than `min_length` is dropped. A hop that
// is not a positive finite number, or a non-finite window, gives none.
std::vector<AudioWindow> build_audio_windows(
    double duration, double window, double hop, double min_length,
    std::optional<std::span<const std::pair<double, double>>> ranges = std::nullopt);

}  // namespace zarvo::perception
