/*
 * Runs one manifest probe against a model on disk and returns its measurements as JSON metrics.
 * run_runtime_probe picks the probe by the entry's runtime string; that probe creates its own
 * engine or session, loads the model, feeds it sample text, a sine tone or a generated picture,
 * and times the calls. Errors travel back as values: the first failing step ends the probe and the
 * metrics gathered so far are dropped. Embedding vectors must pass require_finite before
 * vector_health describes them, and warm repeats add timings only, their results being discarded.
 */
#include "eval/baseline_probes.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "ai/embedding_engine.h"
#include "ai/model_lock.h"
#include "ai/onnx/ort_session.h"
#include "ai/onnx/session_builder.h"
#include "ai/siglip_engine.h"
#include "ai/tokenizer/tokenizer.h"
#include "eval/minilm_onnx.h"
#include "eval/report_file.h"
#include "image/image.h"
#include "model_store/relative_path.h"
#include "perception/clap_engine.h"
#include "perception/face_detector.h"
#include "perception/transcription_engine.h"

namespace zarvo::eval {
namespace {

using Clock = std::chrono::steady_clock;

// Beyond this a synthetic tone is a manifest mistake, not a benchmark: the
// sample count would overflow or the buffer exhaust memory.
constexpr double kMaxAudioSeconds = 600.0;

// Sums in single precision, so {3, 4} gives 5, but large elements can overflow the sum to infinity
// even when each is finite; f32_number then reports the norm as null.
float f32_norm(std::span<const float> v) {
  float sum = -0.0f;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

// Drops the sign bit and compares with the bit pattern of infinity: infinities equal it and NaNs
// lie above it. Working on the bits keeps the answer right even where floating-point optimisation
// assumes that NaN never occurs.
bool f32_finite(float x) {
  return (std::bit_cast<std::uint32_t>(x) & 0x7fffffffu) < 0x7f800000u;
}

// Gives null instead of a number when the vectors cannot be compared: different lengths, no
// elements, or a norm product that is not positive. For {1, 0} and {1, 1} the dot product is 1 and
// the norms are 1 and about 1.414, giving about 0.707.
Metrics cosine(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return nullptr;
  float dot = -0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
  const float product = f32_norm(a) * f32_norm(b);
  // Written as a negated comparison so that a NaN product is caught together with zero; "product
  // <= 0" would let NaN through.
  if (!(product > 0.0f)) return nullptr;
  return f32_number(dot / product);
}

// A sine of amplitude 0.2 at `rate`, at least 0.1 s long. Lengths above the
// cap are refused rather than allocated.
Result<std::vector<float>> synthetic_tone(double seconds, double rate, float angular) {
  // NaN needs its own case because std::max(NaN, 0.1) returns NaN, which would slip past the cap
  // below and make the cast to a sample count undefined. Negative and very short lengths become
  // 0.1.
  double length = std::isnan(seconds) ? 0.1 : std::max(seconds, 0.1);
  if (length > kMaxAudioSeconds) {
    return make_error(fmt::format("audioSeconds {} exceeds the probe limit of {} seconds", seconds, kMaxAudioSeconds));
  }
  // The length is now between 0.1 and 600 seconds, so the cast is in range: 2 seconds at 16000
  // gives 32000 samples, and the largest clip at 48000 has 28,800,000.
  const auto count = static_cast<std::size_t>(length * rate);
  std::vector<float> samples(count);
  const auto frate = static_cast<float>(rate);
  for (std::size_t i = 0; i < count; ++i) {
    // t is in seconds, so `angular` is in radians per second: 2764.6 divided by two pi is a tone
    // of about 440 Hz, and 1382.3 one of about 220 Hz.
    const float t = static_cast<float>(i) / frate;
    samples[i] = std::sin(t * angular) * 0.2f;
  }
  return samples;
}

// A vector holding NaN or infinite values is no embedding: the probe fails
// instead of reporting "ok" over it (its vector health would show it only as
// a low "finiteCount").
Status require_finite(std::span<const float> vector, std::string_view role) {
  // Counts to the end rather than stopping at the first bad value, because the error text reports
  // the count. An empty vector passes, as 0 equals 0.
  std::size_t finite = 0;
  for (float x : vector) finite += f32_finite(x) ? 1 : 0;
  if (finite == vector.size()) return ok();
  return make_errorf(ErrorKind::kInvalidInput, "The {} vector holds non-finite values ({} of {} finite)", role,
                     finite, vector.size());
}

// Stores the elapsed time whether or not the call succeeded. The probes reuse one `ms` variable,
// so each must check the result and copy `ms` into its metrics before the next timed call
// overwrites it.
template <typename F>
auto timed(std::uint64_t& ms, F&& call) {
  const auto start = Clock::now();
  auto result = call();
  ms = whole_millis(Clock::now() - start);
  return result;
}

}  // namespace

// Rounds down, so 1999 microseconds count as 1 ms and a call faster than a millisecond reports 0.
// Negative durations are cut to 0 because the unsigned cast would turn them into huge values.
std::uint64_t whole_millis(std::chrono::steady_clock::duration elapsed) {
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// JSON has no NaN or infinity, so those become null. Widening to double is exact, which is why
// 0.1f shows up as about 0.100000001 in a report.
Metrics f32_number(float value) {
  if (!f32_finite(value)) return nullptr;
  return static_cast<double>(value);
}

// A non-finite element becomes null in its place, so positions and length still match the vector.
Metrics f32_array(std::span<const float> values) {
  Metrics out = Metrics::array();
  for (float v : values) out.push_back(f32_number(v));
  return out;
}

// "dimensionMatches" has three states: 384 expected and 768 found gives false, equal values give
// true, and no expectation gives null, so that an unchecked size is not mistaken for a mismatch.
Metrics dim_status(std::optional<std::uint64_t> expected, std::uint64_t actual) {
  Metrics out = Metrics::object();
  out["expectedDim"] = expected ? Metrics(*expected) : Metrics(nullptr);
  out["actualDim"] = actual;
  out["dimensionMatches"] = expected ? Metrics(*expected == actual) : Metrics(nullptr);
  return out;
}

// Only an absent sampleText falls back to the default; one that is present but empty is used as it
// is.
std::string sample_text(const ProbeSpec& entry) {
  return entry.sample_text ? *entry.sample_text : std::string(kDefaultSampleText);
}

// Describes and does not judge: a wrong dimension is recorded in "dim" without failing the probe.
Metrics vector_health(std::span<const float> vector, std::optional<std::uint64_t> expected_dim) {
  Metrics out = Metrics::object();
  out["dim"] = dim_status(expected_dim, vector.size());
  out["norm"] = f32_number(f32_norm(vector));
  std::uint64_t finite = 0;
  for (float x : vector) finite += f32_finite(x) ? 1 : 0;
  out["finiteCount"] = finite;
  return out;
}

// There are three outcomes: an error, metrics, or success with no metrics. The runtime must match
// exactly, case included. Settings a probe is not handed have no effect, so emit_vectors changes
// nothing for whisper or the face probes.
ProbeOutcome run_runtime_probe(const ProbeSpec& entry, const BaselineManifest& manifest,
                               const std::filesystem::path& model_path, bool emit_vectors) {
  // Lifts a probe's result into the outcome type. A successful probe thus always yields a filled
  // optional, leaving the empty one to mean that there was nothing to run.
  auto wrap = [](Result<Metrics> r) -> ProbeOutcome {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<Metrics>(std::move(*r));
  };
  const std::string& runtime = entry.runtime;
  const auto warm = manifest.default_warm_iterations;
  if (runtime == "embedding") return wrap(probe_embedding(entry, manifest, model_path, emit_vectors));
  if (runtime == "embedding-onnx") return wrap(probe_embedding_onnx(warm, entry, model_path, emit_vectors));
  if (runtime == "whisper") return wrap(probe_whisper(entry, model_path));
  if (runtime == "face-detection") return wrap(probe_face_detection(model_path));
  if (runtime == "face-recognition") return wrap(probe_face_recognition(entry, model_path));
  if (runtime == "siglip") return wrap(probe_siglip(warm, entry, model_path, emit_vectors));
  if (runtime == "clap") return wrap(probe_clap(warm, entry, model_path, emit_vectors));
  // Bundle entries have no inference step here, so they succeed with an empty optional and
  // model_path is not touched.
  if (runtime == "bundle" || runtime == "gguf-bundle") return std::optional<Metrics>();
  return make_error(fmt::format("Unsupported runtime '{}'", runtime));
}

// Times one text and one image encoding, then repeats only the image encoding for the warm
// figures. The vectors reported and compared are those of the first runs.
Result<Metrics> probe_siglip(std::optional<std::uint64_t> default_warm_iterations, const ProbeSpec& entry,
                             const std::filesystem::path& model_path, bool emit_vectors) {
  ai::SiglipEngine engine;
  Metrics m = Metrics::object();
  std::uint64_t ms = 0;
  if (Status s = timed(ms, [&] { return engine.load_model(path_text(model_path)); }); !s) return std::unexpected(s.error());
  m["loadMs"] = ms;
  std::vector<std::uint8_t> pixels(256 * 256 * 3);
  for (std::uint32_t y = 0; y < 256; ++y) {
    for (std::uint32_t x = 0; x < 256; ++x) {
      std::uint8_t* p = pixels.data() + (y * 256 + x) * 3;
      // A fixed gradient keeps the input identical from run to run. The products are computed in
      // 32 bits and divided before narrowing, so they fit a byte: x = 255 gives 65025 / 256 = 254,
      // and x + y = 510 gives 130050 / 512 = 254.
      p[0] = static_cast<std::uint8_t>(255 * x / 256);
      p[1] = static_cast<std::uint8_t>(255 * y / 256);
      p[2] = static_cast<std::uint8_t>(255 * (x + y) / 512);
    }
  }
  auto picture = image::Image::from_bytes(256, 256, image::PixelFormat::kRgb8, std::move(pixels));
  if (!picture) return std::unexpected(picture.error());
  const std::string text = sample_text(entry);
  auto text_vector = timed(ms, [&] { return engine.encode_text(text); });
  if (!text_vector) return std::unexpected(text_vector.error());
  m["textInferenceMs"] = ms;
  auto image_vector = timed(ms, [&] { return engine.encode_image(*picture); });
  if (!image_vector) return std::unexpected(image_vector.error());
  m["imageInferenceMs"] = ms;
  // Checked before the warm loop, so a model producing NaN fails without spending time on the
  // repeats.
  ZARVO_TRY(require_finite(*text_vector, "text"));
  ZARVO_TRY(require_finite(*image_vector, "image"));
  Metrics warm = Metrics::array();
  // A count of 0 skips the loop and leaves an empty array in the report, not a missing member.
  const std::uint64_t runs = warm_iteration_count(entry, default_warm_iterations);
  for (std::uint64_t i = 0; i < runs; ++i) {
    auto again = timed(ms, [&] { return engine.encode_image(*picture); });
    if (!again) return std::unexpected(again.error());
    warm.push_back(ms);
  }
  m["warmImageInferenceMs"] = std::move(warm);
  m["textVector"] = vector_health(*text_vector, entry.expected_dim);
  m["imageVector"] = vector_health(*image_vector, entry.expected_dim);
  m["textImageCosine"] = cosine(*text_vector, *image_vector);
  if (emit_vectors) m["vectors"] = {{"text", f32_array(*text_vector)}, {"image", f32_array(*image_vector)}};
  return m;
}

// Follows the same course as probe_siglip with a tone in place of the picture: the audio encoding
// is the one repeated. The clip is built outside the timed calls, so generating it does not count
// as inference time.
Result<Metrics> probe_clap(std::optional<std::uint64_t> default_warm_iterations, const ProbeSpec& entry,
                           const std::filesystem::path& model_path, bool emit_vectors) {
  perception::ClapEngine engine;
  Metrics m = Metrics::object();
  std::uint64_t ms = 0;
  if (Status s = timed(ms, [&] { return engine.load_model(path_text(model_path)); }); !s) return std::unexpected(s.error());
  m["loadMs"] = ms;
  const std::string text = sample_text(entry);
  const double seconds = entry.audio_seconds.value_or(2.0);
  // The rate here must agree with the 48000 passed to encode_audio_samples. The default of 2
  // seconds makes 96000 samples.
  auto clip = synthetic_tone(seconds, 48000.0, 2764.6015625f);
  if (!clip) return std::unexpected(clip.error());
  auto text_vector = timed(ms, [&] { return engine.encode_text(text); });
  if (!text_vector) return std::unexpected(text_vector.error());
  m["textInferenceMs"] = ms;
  auto audio_vector = timed(ms, [&] { return engine.encode_audio_samples(*clip, 48000); });
  if (!audio_vector) return std::unexpected(audio_vector.error());
  m["audioInferenceMs"] = ms;
  ZARVO_TRY(require_finite(*text_vector, "text"));
  ZARVO_TRY(require_finite(*audio_vector, "audio"));
  Metrics warm = Metrics::array();
  const std::uint64_t runs = warm_iteration_count(entry, default_warm_iterations);
  for (std::uint64_t i = 0; i < runs; ++i) {
    auto again = timed(ms, [&] { return engine.encode_audio_samples(*clip, 48000); });
    if (!again) return std::unexpected(again.error());
    warm.push_back(ms);
  }
  m["warmAudioInferenceMs"] = std::move(warm);
  // Reports the requested length, not the clip's: 0.05 stays 0.05 although the tone lasts 0.1 s.
  // NaN, which also gets a 0.1 s tone, is written as null; infinity has already been refused by
  // synthetic_tone.
  m["audioSeconds"] = std::isfinite(seconds) ? Metrics(seconds) : Metrics(nullptr);
  m["textVector"] = vector_health(*text_vector, entry.expected_dim);
  m["audioVector"] = vector_health(*audio_vector, entry.expected_dim);
  m["textAudioCosine"] = cosine(*text_vector, *audio_vector);
  if (emit_vectors) m["vectors"] = {{"text", f32_array(*text_vector)}, {"audio", f32_array(*audio_vector)}};
  return m;
}

// The first call after loading is reported apart as "coldInferenceMs", so that one-time start-up
// costs do not blur the warm timings. Its vector is the one checked, described and emitted.
Result<Metrics> probe_embedding(const ProbeSpec& entry, const BaselineManifest& manifest,
                                const std::filesystem::path& model_path, bool emit_vectors) {
  ai::EmbeddingEngine engine{ai::ModelLock()};
  Metrics m = Metrics::object();
  std::uint64_t ms = 0;
  if (Status s = timed(ms, [&] { return engine.load_model(path_text(model_path)); }); !s) return std::unexpected(s.error());
  m["loadMs"] = ms;
  const std::string text = sample_text(entry);
  auto cold = timed(ms, [&] { return engine.generate_embedding(text); });
  if (!cold) return std::unexpected(cold.error());
  m["coldInferenceMs"] = ms;
  ZARVO_TRY(require_finite(*cold, "text"));
  Metrics warm = Metrics::array();
  const std::uint64_t runs = warm_iteration_count(entry, manifest.default_warm_iterations);
  for (std::uint64_t i = 0; i < runs; ++i) {
    auto again = timed(ms, [&] { return engine.generate_embedding(text); });
    if (!again) return std::unexpected(again.error());
    warm.push_back(ms);
  }
  m["warmInferenceMs"] = std::move(warm);
  m["vector"] = vector_health(*cold, entry.expected_dim);
  if (emit_vectors) m["vectors"] = {{"text", f32_array(*cold)}};
  return m;
}

Result<Metrics> probe_embedding_onnx(std::optional<std::uint64_t> default_warm_iterations, const ProbeSpec& entry,
                                     const std::filesystem::path& model_path, bool emit_vectors) {
  // A bare file name has no parent, and a root path such as "/" is its own parent; neither gives a
  // model folder to look in.
  if (!model_path.has_parent_path() || model_path.parent_path() == model_path) {
    return make_error("MiniLM model directory not found");
  }
  // Only the folder of model_path is used from here on. The ONNX file comes from onnxFile or the
  // default name, and the tokenizer must lie directly in the same folder.
  const std::filesystem::path folder = model_path.parent_path();
  // The manifest names a file of the model's folder; it may not reach out of it.
  ZARVO_ASSIGN_OR_RETURN(const std::filesystem::path onnx_path,
                         model_store::join_relative(folder, entry.onnx_file.value_or("model.onnx")));
  const std::filesystem::path tokenizer_path = folder / "tokenizer.json";
  // With an error code, exists returns false on a file system error instead of throwing, so an
  // unreadable path is reported as not found.
  std::error_code ec;
  if (!std::filesystem::exists(onnx_path, ec)) {
    return make_error(fmt::format("MiniLM ONNX model not found: {}", path_text(onnx_path)));
  }
  if (!std::filesystem::exists(tokenizer_path, ec)) {
    return make_error(fmt::format("MiniLM tokenizer not found: {}", path_text(tokenizer_path)));
  }
  Metrics m = Metrics::object();
  // Timed by hand because the macros below return from the function on failure, which they could
  // not do from inside a lambda passed to timed. The span covers the builder, the session and the
  // tokenizer, but not the file checks above.
  const auto load_start = Clock::now();
  ZARVO_ASSIGN_OR_RETURN(ai::onnx::SessionBuilder builder, ai::onnx::SessionBuilder::create());
  ZARVO_TRY(builder.set_optimization_level(ai::onnx::GraphOptimization::kLevel3));
  ZARVO_TRY(builder.set_intra_op_threads(0));
  ZARVO_ASSIGN_OR_RETURN(std::unique_ptr<ai::onnx::OnnxSession> session,
                         ai::onnx::create_onnx_session_with_error_handling(std::move(builder), onnx_path,
                                                                           "MiniLM ONNX"));
  ZARVO_ASSIGN_OR_RETURN(ai::tokenizer::Tokenizer tokenizer, ai::tokenizer::Tokenizer::from_file(tokenizer_path));
  m["loadMs"] = whole_millis(Clock::now() - load_start);
  const std::string text = sample_text(entry);
  std::uint64_t ms = 0;
  auto cold = timed(ms, [&] { return run_minilm_onnx(*session, tokenizer, text, EmptyPooling::kZeroVector); });
  if (!cold) return std::unexpected(cold.error());
  m["coldInferenceMs"] = ms;
  ZARVO_TRY(require_finite(*cold, "text"));
  Metrics warm = Metrics::array();
  const std::uint64_t runs = warm_iteration_count(entry, default_warm_iterations);
  for (std::uint64_t i = 0; i < runs; ++i) {
    // Repeats the cold call with the same text and pooling choice, tokenizer included, so the two
    // timings cover the same work.
    auto again = timed(ms, [&] { return run_minilm_onnx(*session, tokenizer, text, EmptyPooling::kZeroVector); });
    if (!again) return std::unexpected(again.error());
    warm.push_back(ms);
  }
  m["warmInferenceMs"] = std::move(warm);
  m["vector"] = vector_health(*cold, entry.expected_dim);
  if (emit_vectors) m["vectors"] = {{"text", f32_array(*cold)}};
  return m;
}

Result<Metrics> probe_whisper(const ProbeSpec& entry, const std::filesystem::path& model_path) {
  auto engine = perception::TranscriptionEngine::new_for_tests();
  std::filesystem::path folder = model_path;
  std::error_code ec;
  // The engine is given a folder, so a path to a file is replaced by its parent. A path that is no
  // regular file, or cannot be examined, is passed on unchanged and left for the load call to
  // judge.
  if (std::filesystem::is_regular_file(model_path, ec)) {
    if (!model_path.has_parent_path()) {
      return make_error(fmt::format("Whisper model file has no parent directory: {}", path_text(model_path)));
    }
    folder = model_path.parent_path();
  }
  Metrics m = Metrics::object();
  std::uint64_t ms = 0;
  if (Status s = timed(ms, [&] { return engine->load_model_with_id(path_text(folder), entry.model_id); }); !s) {
    return std::unexpected(s.error());
  }
  // The load call's time is stored as "configureMs" here, where the other probes use "loadMs".
  m["configureMs"] = ms;
  const double seconds = entry.audio_seconds.value_or(2.0);
  auto tone = synthetic_tone(seconds, 16000.0, 1382.30078125f);
  if (!tone) return std::unexpected(tone.error());
  auto result = timed(ms, [&] { return engine->transcribe(*tone, std::string("en"), seconds, 0.0, nullptr); });
  if (!result) return std::unexpected(result.error());
  m["coldTranscribeMs"] = ms;
  m["audioSeconds"] = std::isfinite(seconds) ? Metrics(seconds) : Metrics(nullptr);
  // Only sizes go into the report, not the transcript. They are not judged: a tone holds no
  // speech, so zero segments are still a success.
  m["textLength"] = result->text.size();
  m["segmentCount"] = result->segments.size();
  return m;
}

Result<Metrics> probe_face_detection(const std::filesystem::path& model_path) {
  perception::FaceDetector detector{ai::ModelLock()};
  Metrics m = Metrics::object();
  std::uint64_t ms = 0;
  if (Status s = timed(ms, [&] { return detector.load_detection_model(path_text(model_path)); }); !s) {
    return std::unexpected(s.error());
  }
  m["loadMs"] = ms;
  // The buffer is zero-filled, so the picture is plain black, 320 * 240 * 3 = 230400 bytes. The
  // probe measures that detection runs and how long it takes; whatever count comes back is
  // recorded without being checked.
  auto picture = image::Image::from_bytes(320, 240, image::PixelFormat::kRgb8, std::vector<std::uint8_t>(320 * 240 * 3));
  if (!picture) return std::unexpected(picture.error());
  auto faces = timed(ms, [&] { return detector.detect_faces(*picture); });
  if (!faces) return std::unexpected(faces.error());
  m["detectMs"] = ms;
  m["detectionCount"] = faces->size();
  return m;
}

// Loads only the recognition model and hands it a generated picture as a ready face crop, so no
// detection step is involved. There is one timed run and no warm loop, so warmIterations has no
// effect.
Result<Metrics> probe_face_recognition(const ProbeSpec& entry, const std::filesystem::path& model_path) {
  perception::FaceDetector detector{ai::ModelLock()};
  Metrics m = Metrics::object();
  std::uint64_t ms = 0;
  if (Status s = timed(ms, [&] { return detector.load_recognition_model(path_text(model_path)); }); !s) {
    return std::unexpected(s.error());
  }
  m["loadMs"] = ms;
  std::vector<std::uint8_t> pixels(112 * 112 * 3);
  for (std::uint32_t y = 0; y < 112; ++y) {
    for (std::uint32_t x = 0; x < 112; ++x) {
      std::uint8_t* p = pixels.data() + (y * 112 + x) * 3;
      p[0] = static_cast<std::uint8_t>(255 * x / 112);
      p[1] = static_cast<std::uint8_t>(255 * y / 112);
      // x + y reaches at most 222, and 255 * 222 / 224 is 252, so the sum channel fits a byte just
      // as the other two do.
      p[2] = static_cast<std::uint8_t>(255 * (x + y) / 224);
    }
  }
  auto picture = image::Image::from_bytes(112, 112, image::PixelFormat::kRgb8, std::move(pixels));
  if (!picture) return std::unexpected(picture.error());
  auto vector = timed(ms, [&] { return detector.extract_embedding_from_face_crop(*picture); });
  if (!vector) return std::unexpected(vector.error());
  m["encodeMs"] = ms;
  ZARVO_TRY(require_finite(*vector, "face"));
  m["vector"] = vector_health(*vector, entry.expected_dim);
  return m;
}

}  // namespace zarvo::eval
