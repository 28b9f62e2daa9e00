/*
 * Turns audio clips and text into normalised embeddings with two ONNX sessions, one for each kind
 * of input. Loading reads the settings, opens the sessions and tokenizer and builds the filter
 * arrays first, and only then replaces the slots of the shared State, each under its own mutex. An
 * audio batch copies the settings and array pointers, prepares the clip features without holding a
 * lock, and then runs the session under the audio mutex. Text is tokenized and run under the text
 * and tokenizer mutexes. Copies of an engine share one State, so a load or unload through one copy
 * affects them all.
 */
#include "perception/clap_engine.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/hardware/hal_status.h"
#include "ai/onnx/errors.h"
#include "ai/onnx/ort_session.h"
#include "ai/onnx/session_builder.h"
#include "ai/siglip_engine.h"
#include "ai/tokenizer/tokenizer.h"
#include "base/ascii.h"
#include "base/json/reader.h"
#include "concurrency/thread.h"
#include "storage/file_io.h"

namespace zarvo::perception {

namespace fs = std::filesystem;
using ai::onnx::FloatTensor;
using ai::onnx::InputTensor;
using ai::onnx::OnnxSession;

namespace {

// A filter bank or window with the settings it was built from, so that a
// batch that snapshots settings and arrays while a load replaces them one by
// one can tell arrays of the other load apart and rebuild them.
struct Prepared {
  ClapConfig built_for;
  std::vector<float> values;
};

constexpr std::size_t kMaxClipWorkers = 8;

}  // namespace

struct ClapEngine::State {
  // Lock order: audio, text, tokenizer, config, model_dir, htk, slaney, hann.
  // Nothing waits for a slot while holding a later one.
  mutable std::mutex audio_mutex;
  std::unique_ptr<OnnxSession> audio;  // guarded by audio_mutex
  mutable std::mutex text_mutex;
  std::unique_ptr<OnnxSession> text;  // guarded by text_mutex
  mutable std::mutex tokenizer_mutex;
  std::optional<ai::tokenizer::Tokenizer> tokenizer;  // guarded by tokenizer_mutex
  mutable std::mutex config_mutex;
  ClapConfig config;  // guarded by config_mutex
  mutable std::mutex model_dir_mutex;
  std::optional<std::string> model_dir;  // guarded by model_dir_mutex
  mutable std::mutex htk_mutex;
  // Shared rather than unique: a batch copies the pointer under the lock and can go on reading the
  // array after a load or unload has replaced the slot.
  std::shared_ptr<const Prepared> htk;  // guarded by htk_mutex
  mutable std::mutex slaney_mutex;
  std::shared_ptr<const Prepared> slaney;  // guarded by slaney_mutex
  mutable std::mutex hann_mutex;
  std::shared_ptr<const Prepared> hann;  // guarded by hann_mutex

  ClapEngineOptions options;

  // Started on the first batch of more than one clip when no pool was
  // given; stopped and joined by the destructor of the last engine copy.
  std::once_flag pool_once;
  std::unique_ptr<concurrency::ThreadPool> own_pool;

  // Returns the caller's pool if one was given, else a pool owned by this State.
  // hardware_concurrency may report 0, which the clamp raises to 1; 16 cores give 8 threads. If
  // creation fails the result is null, and since the once flag is then spent, later calls get null
  // too. The batch encoder answers null by preparing clips on its own thread.
  concurrency::ThreadPool* clip_pool() {
    if (options.clip_pool != nullptr) return options.clip_pool;
    std::call_once(pool_once, [this] {
      const std::size_t threads =
          std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxClipWorkers);
      auto pool = concurrency::ThreadPool::create(
          {"clap-clips", threads, 0, {}, concurrency::ThreadPriority::kNormal});
      if (pool) own_pool = std::move(*pool);
    });
    return own_pool.get();
  }
};

namespace {

// The default session factory, used when the options bring none. The builder is configured before
// it is moved into the session, so further settings belong above the return.
Result<std::unique_ptr<OnnxSession>> open_ort_session(const fs::path& path, std::string_view label) {
  ZARVO_ASSIGN_OR_RETURN(ai::onnx::SessionBuilder builder, ai::onnx::SessionBuilder::create());
  ZARVO_TRY(builder.set_optimization_level(ai::onnx::GraphOptimization::kLevel3));
  ZARVO_TRY(builder.set_intra_op_threads(static_cast<std::size_t>(ai::hardware::optimal_onnx_threads())));
  return ai::onnx::create_onnx_session_with_error_handling(std::move(builder), path, label);
}

// The first name equal to `exact` ignoring ASCII case, else the first whose
// lower-cased form contains one of `fragments`.
std::optional<std::string> find_input(const std::vector<ai::onnx::TensorInfo>& inputs,
                                      std::string_view exact,
                                      std::initializer_list<std::string_view> fragments) {
  for (const auto& input : inputs) {
    if (base::eq_ignore_ascii_case(input.name, exact)) return input.name;
  }
  // A separate second pass, so that an exact match late in the list beats a partial match early in
  // it. The model's own spelling is returned, not the lower-cased copy.
  for (const auto& input : inputs) {
    const std::string lower = base::to_ascii_lower(input.name);
    for (std::string_view fragment : fragments) {
      if (lower.find(fragment) != std::string::npos) return input.name;
    }
  }
  return std::nullopt;
}

// The order of `preferred` decides, not the order of the model's outputs: with outputs
// "pooler_output" and "audio_embeds", the audio encoder picks "audio_embeds". If no name matches,
// the first output is taken; the result is empty only for a model without outputs.
std::optional<std::string> choose_output(const OnnxSession& session,
                                         std::initializer_list<std::string_view> preferred) {
  const auto& outputs = session.outputs();
  for (std::string_view name : preferred) {
    for (const auto& output : outputs) {
      if (output.name == name) return output.name;
    }
  }
  if (outputs.empty()) return std::nullopt;
  return outputs.front().name;
}

// An optional settings file that cannot be read (missing, not a regular
// file, too large) is ignored like a malformed one.
std::optional<std::string> read_file(const fs::path& path) {
  auto text = storage::read_regular_file_bounded(path.native(), storage::kMaxModelTextFileBytes);
  if (!text) return std::nullopt;
  return *std::move(text);
}

// Fields left empty were absent from the file, and the matching ClapConfig values then keep their
// defaults.
struct TokenizerSettings {
  std::optional<std::uint64_t> model_max_length;
  std::optional<std::uint32_t> pad_token_id;
};

struct PreprocessorSettings {
  std::optional<std::uint64_t> feature_size;
  std::optional<std::uint32_t> sampling_rate;
  std::optional<std::uint64_t> hop_length;
  std::optional<std::uint64_t> max_length_s;
  std::optional<std::uint64_t> fft_window_size;
  std::optional<double> frequency_min;
  std::optional<double> frequency_max;
  std::optional<std::string> truncation;
  std::optional<std::string> padding;
};

// The optional settings files are read strictly (types, ranges, repeated
// keys) and ignored as a whole on any fault.
void apply_tokenizer_settings(const fs::path& path, ClapConfig& config) {
  const std::optional<std::string> text = read_file(path);
  if (!text) return;
  auto settings = json::read_record<TokenizerSettings>(
      *text, "TokenizerConfig", [](json::ObjectReader& r, TokenizerSettings& s) {
        r.optional("model_max_length", s.model_max_length);
        r.optional("pad_token_id", s.pad_token_id);
      });
  if (!settings) return;
  if (settings->model_max_length) {
    // Clamped while still 64 bits wide, before the cast: 0 becomes 1 and 100000 becomes 256. At
    // least one token position therefore remains for encode_text.
    config.text_max_length = static_cast<std::size_t>(std::clamp<std::uint64_t>(*settings->model_max_length, 1, 256));
  }
  if (settings->pad_token_id) config.pad_token_id = *settings->pad_token_id;
}

void apply_preprocessor_settings(const fs::path& path, ClapConfig& config) {
  const std::optional<std::string> text = read_file(path);
  if (!text) return;
  auto settings = json::read_record<PreprocessorSettings>(
      *text, "ClapPreprocessorConfig", [](json::ObjectReader& r, PreprocessorSettings& s) {
        r.optional("feature_size", s.feature_size);
        r.optional("sampling_rate", s.sampling_rate);
        r.optional("hop_length", s.hop_length);
        r.optional("max_length_s", s.max_length_s);
        r.optional("fft_window_size", s.fft_window_size);
        r.optional("frequency_min", s.frequency_min);
        r.optional("frequency_max", s.frequency_max);
        r.optional("truncation", s.truncation);
        r.optional("padding", s.padding);
      });
  if (!settings) return;
  // Raises small values to a floor instead of rejecting the file, so a zero hop length or sampling
  // rate in the JSON ends up as 1. Upper limits are checked separately in load_model.
  const auto at_least = [](std::uint64_t v, std::uint64_t floor) {
    return static_cast<std::size_t>(std::max(v, floor));
  };
  if (settings->feature_size) config.n_mels = at_least(*settings->feature_size, 1);
  if (settings->sampling_rate) config.sample_rate = std::max<std::uint32_t>(*settings->sampling_rate, 1);
  if (settings->hop_length) config.hop_length = at_least(*settings->hop_length, 1);
  if (settings->max_length_s) config.max_length_s = at_least(*settings->max_length_s, 1);
  if (settings->fft_window_size) config.n_fft = at_least(*settings->fft_window_size, 2);
  if (settings->frequency_min) config.f_min = std::max(*settings->frequency_min, 0.0);
  // Relies on f_min having been updated one line earlier. With a minimum of 50 and a maximum of 20
  // in the file, f_max becomes 51, which keeps the band at least 1 Hz wide.
  if (settings->frequency_max) config.f_max = std::max(*settings->frequency_max, config.f_min + 1.0);
  if (settings->truncation) config.truncation = *settings->truncation;
  if (settings->padding) config.padding = *settings->padding;
}

// Prepared arrays are used only when built from exactly these settings.
std::span<const float> usable(const std::shared_ptr<const Prepared>& prepared, const ClapConfig& config) {
  if (!prepared || prepared->built_for != config) return {};
  return prepared->values;
}

std::string shape_text(const ClipTensor& t) {
  return fmt::format("[1, {}, {}, {}]", t.channels, t.frames, t.n_mels);
}

}  // namespace

std::vector<float> normalize_embedding(std::vector<float> values) {
  ai::normalize_embedding(values);
  return values;
}

Result<std::vector<std::size_t>> tensor_dims(std::span<const std::int64_t> shape) {
  return ai::onnx::tensor_sizes(shape);
}

// Reads the embedding of a single item. Shapes [w], [1, w] and [1, 1, w] are accepted, while [2,
// w] is refused because it would hold two items.
Result<std::vector<float>> extract_embedding_value(const FloatTensor& output) {
  ZARVO_ASSIGN_OR_RETURN(std::vector<std::size_t> dims, tensor_dims(output.shape));
  if (dims.empty()) {
    return make_errorf(ErrorKind::kInvalidInput, "Unexpected CLAP output shape: [{}]", fmt::join(dims, ", "));
  }
  const bool one_row = dims.size() <= 3 && std::all_of(dims.begin(), dims.end() - 1,
                                                       [](std::size_t d) { return d == 1; });
  if (!one_row) {
    return make_errorf(ErrorKind::kInvalidInput, "Unexpected CLAP batch size: {}", dims.front());
  }
  const std::size_t width = dims.back();
  // The shape and the data arrive separately, so the length is checked before w values are copied
  // from the front.
  if (output.data.size() < width) {
    return make_errorf(ErrorKind::kInvalidInput, "CLAP output holds {} values, expected {}",
                       output.data.size(), width);
  }
  return std::vector<float>(output.data.begin(), output.data.begin() + static_cast<std::ptrdiff_t>(width));
}

// Averages the embeddings component by component and normalises the mean: [1, 0] and [0, 1]
// average to [0.5, 0.5] before that last step. The result is empty for no embeddings, for zero
// width, or as soon as one embedding's width differs from the first.
std::optional<std::vector<float>> pooled_audio_centroid(std::span<const std::vector<float>> embeddings) {
  if (embeddings.empty()) return std::nullopt;
  const std::size_t width = embeddings.front().size();
  if (width == 0) return std::nullopt;
  std::vector<float> mean(width, 0.0f);
  for (const auto& e : embeddings) {
    if (e.size() != width) return std::nullopt;
    for (std::size_t i = 0; i < width; ++i) mean[i] += e[i];
  }
  const float count = static_cast<float>(embeddings.size());
  for (float& v : mean) v /= count;
  return normalize_embedding(std::move(mean));
}

bool is_near_silent(std::span<const float> samples) {
  if (samples.empty()) return true;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size())) < 0.003f;
}

// Cuts the clip, or each given range of it, into overlapping or adjacent windows in seconds. A
// duration of 12 with window 5, hop 5 and min_length 3 gives 0–5 and 5–10; the tail 10–12 is only
// 2 long and is dropped. An empty range list is treated like no list and covers the whole clip.
std::vector<AudioWindow> build_audio_windows(double duration, double window, double hop,
                                             double min_length,
                                             std::optional<std::span<const std::pair<double, double>>> ranges) {
  std::vector<AudioWindow> windows;
  // A hop that never moves t forward would loop for ever.
  if (!(duration > 0.0) || !std::isfinite(hop) || !(hop > 0.0) || !std::isfinite(window)) return windows;
  std::vector<std::pair<double, double>> spans;
  if (ranges && !ranges->empty()) {
    for (const auto& [start, end] : *ranges) {
      // Trims each range to the clip. A NaN end means the end of the clip, while a NaN start
      // passes through max unchanged and fails the e > a test below, which drops the range.
      spans.emplace_back(std::max(start, 0.0), std::isnan(end) ? duration : std::min(end, duration));
    }
  } else {
    spans.emplace_back(0.0, duration);
  }
  for (const auto& [a, e] : spans) {
    // Written as a negation so that NaN bounds are skipped along with empty and reversed ranges.
    if (!(e > a)) continue;
    double t = a;
    while (true) {
      const double end = std::min(e, t + window);
      if (end - t >= min_length) windows.push_back({t, end});
      // Stepping stops at the first window that reaches the end of the span, because later ones
      // would lie wholly inside it. For 0–25 with window 10 and hop 5 the last window is 15–25,
      // not 20–25.
      const double next = t + hop;
      // Past the precision of t a hop no longer advances it.
      if (!(end < e) || !(next < e) || !(next > t)) break;
      t = next;
    }
  }
  return windows;
}

ClapEngine::ClapEngine(ClapEngineOptions options) : state_(std::make_shared<State>()) {
  if (!options.session_factory) options.session_factory = open_ort_session;
  state_->options = std::move(options);
}

ClapConfig ClapEngine::config() const {
  std::lock_guard lock(state_->config_mutex);
  return state_->config;
}

// Loads the model set found in the audio model's folder. Every step that returns an error comes
// before the first slot is replaced, so a failed load leaves the previous model usable. Sessions
// are opened outside the locks, so encoders can keep working meanwhile, at the price of old and
// new sessions being in memory together until the swap.
Status ClapEngine::load_model(const std::string& audio_model_path) const {
  const fs::path audio_path(audio_model_path);
  // With an error code, exists reports a path it cannot examine as false instead of throwing, and
  // the load ends with a not-found error.
  std::error_code ec;
  if (!fs::exists(audio_path, ec)) {
    return make_errorf(ErrorKind::kNotFound, "CLAP audio model path does not exist: {}", audio_model_path);
  }
  // Only a root (or empty) path has no parent; a bare file name lives in the
  // current folder, named by the empty path.
  if (!audio_path.has_relative_path()) {
    return make_error("CLAP model directory not found", ErrorKind::kNotFound);
  }
  const fs::path directory = audio_path.parent_path();
  const std::string model_key = directory.string();
  std::optional<std::string> loaded_dir;
  {
    // Copied out and unlocked before is_loaded is called below: that method takes the audio, text
    // and tokenizer mutexes, which come earlier in the lock order than this one.
    std::lock_guard lock(state_->model_dir_mutex);
    loaded_dir = state_->model_dir;
  }
  // An empty loaded_dir equals no key, so a first load goes on. The key is the folder, since the
  // companion files are found through it.
  if (loaded_dir == model_key && is_loaded()) return ok();

  fs::path text_path = directory / "text_model.onnx";
  if (!fs::exists(text_path, ec)) {
    text_path = directory / "text_model_fp16.onnx";
    if (!fs::exists(text_path, ec)) {
      return make_errorf(ErrorKind::kNotFound, "Required CLAP companion file missing from {}: expected one of {}",
                         directory.string(), "text_model.onnx, text_model_fp16.onnx");
    }
  }
  const fs::path tokenizer_path = directory / "tokenizer.json";
  if (!fs::exists(tokenizer_path, ec)) {
    return make_errorf(ErrorKind::kNotFound, "CLAP tokenizer not found: {}", tokenizer_path.string());
  }

  ClapConfig config;
  apply_tokenizer_settings(directory / "tokenizer_config.json", config);
  apply_preprocessor_settings(directory / "preprocessor_config.json", config);
  // Oversized settings are refused here, before the sessions are opened and the arrays built from
  // them.
  if (config.n_fft > kMaxClapFftSize) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "CLAP fft_window_size {} in preprocessor_config.json is above the limit of {}",
                       config.n_fft, kMaxClapFftSize);
  }
  if (config.max_length_s > kMaxClapClipSeconds) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "CLAP max_length_s {} in preprocessor_config.json is above the limit of {} s",
                       config.max_length_s, kMaxClapClipSeconds);
  }

  ZARVO_ASSIGN_OR_RETURN(auto audio, state_->options.session_factory(audio_path, "CLAP Audio"));
  ZARVO_ASSIGN_OR_RETURN(auto text, state_->options.session_factory(text_path, "CLAP Text"));
  ZARVO_ASSIGN_OR_RETURN(ai::tokenizer::Tokenizer tok, ai::tokenizer::Tokenizer::from_file(tokenizer_path));
  // The tokenizer's own "<pad>" entry has the last word on the padding id, over both the default
  // and the value from tokenizer_config.json.
  if (std::optional<std::uint32_t> pad = tok.token_to_id("<pad>")) config.pad_token_id = *pad;

  // The arrays are built after the final change to `config`. `usable` compares built_for with the
  // stored settings, so changing `config` between here and the swap could make fresh arrays look
  // foreign and go unused.
  auto htk = std::make_shared<const Prepared>(Prepared{config, build_mel_filter_bank(config, false)});
  auto slaney = std::make_shared<const Prepared>(Prepared{config, build_mel_filter_bank(config, true)});
  auto hann = std::make_shared<const Prepared>(Prepared{config, hann_window_periodic(config.n_fft)});

  {
    // From here on the slots are replaced one by one, with no two locks held together. Taking the
    // audio or text mutex waits for an encode that is running on the old session, which is
    // destroyed by the assignment.
    std::lock_guard lock(state_->audio_mutex);
    state_->audio = std::move(audio);
  }
  {
    std::lock_guard lock(state_->text_mutex);
    state_->text = std::move(text);
  }
  {
    std::lock_guard lock(state_->tokenizer_mutex);
    state_->tokenizer = std::move(tok);
  }
  {
    std::lock_guard lock(state_->config_mutex);
    state_->config = config;
  }
  {
    std::lock_guard lock(state_->model_dir_mutex);
    state_->model_dir = model_key;
  }
  {
    std::lock_guard lock(state_->htk_mutex);
    state_->htk = std::move(htk);
  }
  {
    std::lock_guard lock(state_->slaney_mutex);
    state_->slaney = std::move(slaney);
  }
  {
    std::lock_guard lock(state_->hann_mutex);
    state_->hann = std::move(hann);
  }
  return ok();
}

// Checks the three slots in lock order, releasing each before the next, so the answer is a
// snapshot; the encoders test their slots again under the lock. The call can block for as long as
// a running inference, because encoders hold these mutexes while the session runs.
bool ClapEngine::is_loaded() const {
  {
    std::lock_guard lock(state_->audio_mutex);
    if (!state_->audio) return false;
  }
  {
    std::lock_guard lock(state_->text_mutex);
    if (!state_->text) return false;
  }
  std::lock_guard lock(state_->tokenizer_mutex);
  return state_->tokenizer.has_value();
}

void ClapEngine::unload_model() const {
  // scoped_lock acquires the whole set without deadlocking against encoders that hold some of it,
  // and waits until they finish. The settings are not among the slots cleared: config() goes on
  // returning those of the last load.
  std::scoped_lock locks(state_->audio_mutex, state_->text_mutex, state_->tokenizer_mutex,
                         state_->model_dir_mutex, state_->htk_mutex, state_->slaney_mutex,
                         state_->hann_mutex);
  if (!state_->audio && !state_->text) return;
  state_->audio.reset();
  state_->text.reset();
  state_->tokenizer.reset();
  state_->model_dir.reset();
  state_->htk.reset();
  state_->slaney.reset();
  state_->hann.reset();
}

// Returns one embedding for each clip, in input order. The batch succeeds or fails as a whole,
// with the error of the first failing clip. An empty batch returns an empty list even when no
// model is loaded.
Result<std::vector<std::vector<float>>> ClapEngine::encode_audio_batch(
    std::span<const std::vector<float>> clips, std::uint32_t sample_rate) const {
  if (clips.empty()) return std::vector<std::vector<float>>{};
  // One copy of the settings serves the entire batch. The local shared_ptrs below keep the arrays
  // alive while worker threads read them through spans.
  const ClapConfig config = this->config();
  std::shared_ptr<const Prepared> htk, slaney, hann;
  {
    std::lock_guard lock(state_->htk_mutex);
    htk = state_->htk;
  }
  {
    std::lock_guard lock(state_->slaney_mutex);
    slaney = state_->slaney;
  }
  {
    std::lock_guard lock(state_->hann_mutex);
    hann = state_->hann;
  }
  const std::span<const float> htk_bank = usable(htk, config);
  const std::span<const float> slaney_bank = usable(slaney, config);
  const std::span<const float> window = usable(hann, config);
  auto prepare = [&](std::size_t i) {
    return prepare_clip_features(clips[i], sample_rate, config, htk_bank, slaney_bank, window);
  };

  std::vector<Result<ClipFeatures>> prepared;
  prepared.reserve(clips.size());
  // A single clip is prepared on the calling thread, so encoding one clip at a time does not start
  // the engine's own pool.
  concurrency::ThreadPool* pool = clips.size() > 1 ? state_->clip_pool() : nullptr;
  if (pool == nullptr) {
    for (std::size_t i = 0; i < clips.size(); ++i) prepared.push_back(prepare(i));
  } else {
    std::vector<concurrency::TaskHandle<Result<ClipFeatures>>> tasks;
    tasks.reserve(clips.size());
    for (std::size_t i = 0; i < clips.size(); ++i) tasks.push_back(pool->submit([&prepare, i] { return prepare(i); }));
    // Every task is waited for before returning: they borrow the clips.
    for (auto& task : tasks) {
      // The outer result tells whether the task ran, the inner one whether the features could be
      // prepared. Both kinds of failure are flattened into one error for the clip.
      Result<Result<ClipFeatures>> outcome = task.wait();
      prepared.push_back(outcome ? std::move(*outcome) : Result<ClipFeatures>(std::unexpected(outcome.error())));
    }
  }
  for (const auto& clip : prepared) {
    if (!clip) return std::unexpected(clip.error());
  }

  // Taken only after the features are ready, so several callers can prepare clips at the same
  // time. It is held until the return because `session` refers into the slot, which a load or
  // unload would otherwise destroy during the run.
  std::lock_guard audio_lock(state_->audio_mutex);
  if (!state_->audio) return make_error("CLAP audio model not loaded", ErrorKind::kUnavailable);
  const OnnxSession& session = *state_->audio;
  const auto& inputs = session.inputs();
  if (inputs.empty()) return make_error("CLAP audio model has no inputs", ErrorKind::kInvalidInput);
  const std::string feature_name =
      find_input(inputs, "input_features", {"input_features"}).value_or(inputs.front().name);
  std::optional<std::string> longer_name = find_input(inputs, "is_longer", {"is_longer", "longer"});
  // Without a recognisable name, the first input other than the features is taken as the flag:
  // inputs "x" and "y" give features "x" and flag "y". A model with a single input gets no flag
  // tensor.
  if (!longer_name || *longer_name == feature_name) {
    longer_name.reset();
    for (const auto& input : inputs) {
      if (input.name != feature_name) {
        longer_name = input.name;
        break;
      }
    }
  }

  const std::size_t n = prepared.size();
  const ClipTensor& first = prepared.front()->tensor;
  const std::size_t per_clip = first.data.size();
  // One clip's features are the batch as they are (a megabyte for a 10 s
  // fusion input); several are laid end to end.
  std::vector<float> features;
  if (n > 1) features.reserve(n * per_clip);
  // A plain bool array, because vector<bool> packs its bits and cannot be viewed as a span of
  // bool.
  auto longer = std::make_unique<bool[]>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ClipTensor& t = prepared[i]->tensor;
    // The clips become one tensor, so they must agree in each dimension; the first clip sets the
    // shape.
    if (t.channels != first.channels || t.frames != first.frames || t.n_mels != first.n_mels) {
      return make_errorf(ErrorKind::kInvalidInput, "CLAP clip features differ in shape within a batch: {} and {}",
                         shape_text(first), shape_text(t));
    }
    if (n > 1) features.insert(features.end(), t.data.begin(), t.data.end());
    longer[i] = prepared[i]->longer;
  }
  std::vector<InputTensor> run_inputs;
  // The tensor is laid out as [n, channels, frames, n_mels]. `features`, or the first clip's data
  // when n is 1, has to outlive the run below.
  run_inputs.push_back(InputTensor::floats(
      feature_name,
      {static_cast<std::int64_t>(n), static_cast<std::int64_t>(first.channels),
       static_cast<std::int64_t>(first.frames), static_cast<std::int64_t>(first.n_mels)},
      n > 1 ? std::span<const float>(features) : std::span<const float>(first.data)));
  if (longer_name) {
    run_inputs.push_back(InputTensor::booleans(*longer_name, {static_cast<std::int64_t>(n), 1},
                                               std::span<const bool>(longer.get(), n)));
  }

  const std::optional<std::string> output_name =
      choose_output(session, {"audio_embeds", "embeds", "audio_features", "pooler_output"});
  if (!output_name) return make_error("No output found in CLAP results", ErrorKind::kInvalidInput);
  ZARVO_ASSIGN_OR_RETURN(std::vector<FloatTensor> outputs, session.run(run_inputs, std::span(&*output_name, 1)));
  if (outputs.empty()) return make_error("No output found in CLAP results", ErrorKind::kInvalidInput);
  const FloatTensor& output = outputs.front();
  ZARVO_ASSIGN_OR_RETURN(std::vector<std::size_t> dims, tensor_dims(output.shape));
  std::size_t width = 0;
  // Accepts [n, w] and [n, 1, w]; for other shapes width stays 0 and the check below fails. Three
  // clips of width 512 must bring exactly 1536 values, which keeps the row slicing further down
  // within the data.
  if (dims.size() == 3 && dims[0] == n && dims[1] == 1) width = dims[2];
  if (dims.size() == 2 && dims[0] == n) width = dims[1];
  if (width == 0 || output.data.size() != n * width) {
    return make_errorf(ErrorKind::kInvalidInput, "Unexpected CLAP batch output shape: [{}]", fmt::join(dims, ", "));
  }
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = output.data.begin() + static_cast<std::ptrdiff_t>(i * width);
    embeddings.push_back(normalize_embedding(std::vector<float>(row, row + static_cast<std::ptrdiff_t>(width))));
  }
  return embeddings;
}

// Encodes a batch of one. The samples are copied because the batch interface takes vectors.
Result<std::vector<float>> ClapEngine::encode_audio_samples(std::span<const float> samples,
                                                            std::uint32_t sample_rate) const {
  const std::vector<std::vector<float>> clips{std::vector<float>(samples.begin(), samples.end())};
  ZARVO_ASSIGN_OR_RETURN(auto embeddings, encode_audio_batch(clips, sample_rate));
  return ai::first_embedding(std::move(embeddings));
}

// Runs the encoder on a thread of its own, with the name and stack size set for search, and blocks
// the caller until it is done. A pool task starts that thread and joins it. Errors from the
// encoder come back unchanged, while a failure of the task or the thread gets its own message.
Result<std::vector<float>> ClapEngine::encode_audio_safe_for_search(std::vector<float> samples,
                                                                    std::uint32_t sample_rate) const {
  // The worker's value wraps the encoder's result, so a failure of the worker
  // itself stays apart from an encoder error.
  struct Encoded {
    Result<std::vector<float>> value;
  };
  concurrency::BlockingPool& pool = state_->options.blocking_pool != nullptr
                                        ? *state_->options.blocking_pool
                                        : concurrency::default_blocking_pool();
  // Capturing a copy of the engine shares ownership of the State, and the samples are moved in, so
  // the task does not borrow from this call.
  auto task = pool.submit([engine = *this, samples = std::move(samples), sample_rate]() -> Encoded {
    std::optional<Result<std::vector<float>>> outcome;
    bool panicked = false;
    auto thread = concurrency::start_thread(
        concurrency::ThreadOptions{std::string(kClapSearchThreadName), kClapSearchThreadStack}, [&] {
          // An exception is turned into a flag instead of leaving the thread's function. `outcome`
          // and `panicked` need no lock, since they are read only after join.
          try {
            outcome = engine.encode_audio_samples(samples, sample_rate);
          } catch (...) {
            panicked = true;
          }
        });
    if (!thread) {
      return {make_errorf(ErrorKind::kUnavailable, "Failed to spawn CLAP search audio encoder thread: {}",
                          thread.error().message())};
    }
    thread->join();
    if (panicked || !outcome) {
      return {make_error("CLAP search audio encoder thread panicked", ErrorKind::kInternal)};
    }
    return {std::move(*outcome)};
  });
  Result<Encoded> encoded = task.wait();
  if (!encoded) {
    return make_errorf(ErrorKind::kInternal, "CLAP search audio encoder task failed: {}",
                       encoded.error().message());
  }
  return std::move(encoded->value);
}

// Encodes one text. The text and tokenizer mutexes are taken in lock order and held through the
// run, so text encodes on one State run one at a time, and a load or unload cannot remove the
// session midway.
Result<std::vector<float>> ClapEngine::encode_text(std::string_view text) const {
  std::lock_guard text_lock(state_->text_mutex);
  if (!state_->text) return make_error("CLAP text model not loaded", ErrorKind::kUnavailable);
  std::lock_guard tokenizer_lock(state_->tokenizer_mutex);
  if (!state_->tokenizer) return make_error("CLAP tokenizer not loaded", ErrorKind::kUnavailable);
  const ClapConfig config = this->config();
  const OnnxSession& session = *state_->text;
  const auto& inputs = session.inputs();
  if (inputs.empty()) return make_error("CLAP text model has no inputs", ErrorKind::kInvalidInput);
  const std::string ids_name = find_input(inputs, "input_ids", {"input_ids"}).value_or(inputs.front().name);
  std::optional<std::string> mask_name = find_input(inputs, "attention_mask", {"attention_mask", "mask"});
  // One input cannot serve as both ids and mask; if both searches end at the same name, it is used
  // for the ids and no mask is passed.
  if (mask_name == ids_name) mask_name.reset();

  const std::size_t max_length = config.text_max_length;
  // Only the first `max_length` tokens are used, so no more of the text is tokenized.
  ZARVO_ASSIGN_OR_RETURN(ai::tokenizer::Tokenizer::Prefix prefix,
                         state_->tokenizer->encode_prefix(text, true, max_length));
  std::vector<std::uint32_t> ids = std::move(prefix.encoding.ids);
  std::vector<std::uint32_t> mask = std::move(prefix.encoding.attention_mask);
  if (ids.size() > max_length) ids.resize(max_length);
  if (mask.size() > max_length) mask.resize(max_length);
  // The mask follows the ids position by position.
  mask.resize(ids.size(), 0);
  // Text that yields no tokens still needs a tensor of nonzero length: one padding token with mask
  // 0.
  if (ids.empty()) {
    ids.push_back(config.pad_token_id);
    mask.push_back(0);
  }
  // Padding is added only when a mask can mark it as such; a model without a mask input receives
  // the bare tokens. With max_length 8, five tokens gain three padding ids whose mask is 0.
  if (mask_name && ids.size() < max_length) {
    ids.resize(max_length, config.pad_token_id);
    mask.resize(max_length, 0);
  }
  const std::vector<std::int64_t> wide_ids(ids.begin(), ids.end());
  const std::vector<std::int64_t> wide_mask(mask.begin(), mask.end());
  const std::vector<std::int64_t> shape{1, static_cast<std::int64_t>(wide_ids.size())};
  std::vector<InputTensor> run_inputs{InputTensor::int64s(ids_name, shape, wide_ids)};
  if (mask_name) run_inputs.push_back(InputTensor::int64s(*mask_name, shape, wide_mask));

  const std::optional<std::string> output_name =
      choose_output(session, {"text_embeds", "embeds", "text_features", "pooler_output"});
  if (!output_name) return make_error("CLAP output missing", ErrorKind::kInvalidInput);
  ZARVO_ASSIGN_OR_RETURN(std::vector<FloatTensor> outputs, session.run(run_inputs, std::span(&*output_name, 1)));
  if (outputs.empty()) return make_error("CLAP output missing", ErrorKind::kInvalidInput);
  // Checks that the output describes a single item before its row is normalised.
  ZARVO_ASSIGN_OR_RETURN(std::vector<float> embedding, extract_embedding_value(outputs.front()));
  return normalize_embedding(std::move(embedding));
}

}  // namespace zarvo::perception
