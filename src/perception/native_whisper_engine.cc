/*
 * Loads a Whisper speech model from a directory and turns audio samples into timed text segments.
 * Creation reads the config and tokenizer, checks token ids, repairs or converts the weight files
 * on disk, and only then loads the network. Transcription computes one mel spectrogram for the
 * whole input, cuts it into fixed windows and decodes them in order, sharing one language choice
 * and one rising progress figure across them. Results leave by two routes, the returned list and
 * the optional observer, which sees segments while decoding is still running.
 */
#include "perception/native_whisper_engine.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/tensor/safetensors.h"
#include "base/console.h"
#include "base/log.h"
#include "runtime/metrics.h"
#include "perception/whisper_audio.h"

namespace zarvo::perception {

namespace fs = std::filesystem;
namespace ts = ai::tensor;

// Each of these factories sets the kind and the one field belonging to it; the other fields keep
// their defaults, so a receiver must look at kind first.
TranscriptionEvent TranscriptionEvent::make_progress(std::uint32_t percent) {
  TranscriptionEvent event;
  event.kind = Kind::kProgress;
  event.progress = percent;
  return event;
}

TranscriptionEvent TranscriptionEvent::make_log(std::string line) {
  TranscriptionEvent event;
  event.kind = Kind::kLog;
  event.text = std::move(line);
  return event;
}

TranscriptionEvent TranscriptionEvent::make_segment(TranscriptionSegment segment) {
  TranscriptionEvent event;
  event.kind = Kind::kSegment;
  event.segment = std::move(segment);
  return event;
}

TranscriptionEvent TranscriptionEvent::make_text(std::string text) {
  TranscriptionEvent event;
  event.kind = Kind::kText;
  event.text = std::move(text);
  return event;
}

// Whole percent from 0 to 100. For example 45 of 60 seconds gives 0.75 and so 75, while 70 of 60
// is clamped to 100.
std::uint32_t progress_percent(double time, double total) {
  // Written as a negated comparison so that a NaN total is turned away together with zero and
  // negative ones.
  if (!(total > 0.0)) return 0;
  const double r = time / total;
  // A NaN time, or infinity over infinity, gets past the total check. Clamp would hand the NaN on,
  // and converting it to an integer is undefined.
  if (std::isnan(r)) return 0;
  return static_cast<std::uint32_t>(std::round(std::clamp(r, 0.0, 1.0) * 100.0));
}

namespace {

std::string quoted(const fs::path& path) { return fmt::format("\"{}\"", path.string()); }

// Whisper's own mark is the encoder's convolution stem (published or legacy
// naming). Prefixes alone are not enough: a BERT checkpoint without the
// "bert." prefix also has "encoder." names, and BART has "model.encoder.".
bool is_whisper_checkpoint(const ts::SafetensorsFile& file) {
  for (const std::string& name : file.names()) {
    for (const char* stem : {"model.encoder.conv1.", "model.encoder.conv2.", "encoder.conv1.", "encoder.conv2."}) {
      if (name.starts_with(stem)) return true;
    }
  }
  return false;
}

// A model.safetensors without a usable first convolution is a stale
// conversion; it is removed so the conversion or weights.safetensors takes
// over. Only a file that is a Whisper checkpoint is removed: another
// model's weights placed here by mistake are reported and kept.
Status check_model_file(const fs::path& model_file, const WhisperConfig& config, std::ostream& out) {
  auto file = ts::SafetensorsFile::open(model_file.string());
  if (!file) return ok();  // left for the final mapping to report
  // The expected order is output channels, input channels, kernel width. A legacy file has the 3
  // in the middle, so a failed fetch here covers both a missing tensor and an old layout.
  if ((*file)->fetch("model.encoder.conv1.weight", {config.d_model, config.num_mel_bins, 3})) return ok();
  if (!is_whisper_checkpoint(**file)) {
    return make_error(fmt::format(
        "{} is not a Whisper checkpoint (no encoder convolution tensors); it was left in place",
        quoted(model_file)));
  }
  // Lets go of the opened file before removing it, since some platforms refuse to delete a file
  // that is still open or mapped.
  file->reset();
  out << "Detected corrupted/legacy model.safetensors (shape mismatch). Deleting..." << std::endl;
  // The error_code overload reports a failed removal through ec instead of throwing, so the caller
  // gets an ordinary error.
  std::error_code ec;
  fs::remove(model_file, ec);
  if (ec) return make_error(fmt::format("failed to delete {}: {}", quoted(model_file), ec.message()));
  return ok();
}

// Legacy "encoder."/"decoder." names with (out, kernel, in) convolution
// kernels become the published layout. The new file is written beside the
// old one and renamed into place, so a crash leaves either nothing or a
// complete file.
Status convert_legacy_weights(const fs::path& weights_file, const fs::path& model_file, std::ostream& out) {
  out << fmt::format("Migration: checking weights format in {}", quoted(weights_file)) << std::endl;
  auto file = ts::SafetensorsFile::open(weights_file.string());
  if (!file) return std::unexpected(file.error());
  // All tensors are held in memory at once, because whether the file is legacy is known only after
  // every name has been seen.
  std::vector<std::pair<std::string, ts::Tensor>> tensors;
  bool legacy = false;
  for (const std::string& name : (*file)->names()) {
    auto tensor = (*file)->fetch(name);
    if (!tensor) return std::unexpected(tensor.error());
    legacy = legacy || name.starts_with("encoder.");
    tensors.emplace_back(name, std::move(*tensor));
  }
  // Nothing is written in this case. The caller then finds no model.safetensors and loads
  // weights.safetensors directly.
  if (!legacy) return ok();
  out << fmt::format("Migration: converting weights (keys & shapes) and saving to {}...", quoted(model_file))
      << std::endl;
  for (auto& [name, tensor] : tensors) {
    // The names are compared in their legacy form, so this has to run before the "model." prefix
    // is added below. A middle dimension of 3 marks the old kernel position; kernels already in
    // the published order are left alone.
    if ((name == "encoder.conv1.weight" || name == "encoder.conv2.weight") && tensor.rank() == 3 &&
        tensor.dim(1) == 3) {
      const std::size_t a = tensor.dim(0), b = tensor.dim(1), c = tensor.dim(2);
      out << fmt::format("Migration: Permuting {} [{}] -> [{}, {}, {}]", name, fmt::join(tensor.shape(), ", "), a,
                         c, b)
          << std::endl;
      ts::Tensor permuted({a, c, b});
      float* dst = permuted.mutable_data();
      for (std::size_t i = 0; i < a; ++i) {
        for (std::size_t j = 0; j < b; ++j) {
          // Swaps the last two axes. With shape {384, 3, 80}, the element i=0, j=2, k=5 is read
          // from (0*3+2)*80+5 = 165 and written to (0*80+5)*3+2 = 17.
          for (std::size_t k = 0; k < c; ++k) dst[(i * c + k) * b + j] = tensor[(i * b + j) * c + k];
        }
      }
      tensor = std::move(permuted);
    }
    // The binding is a reference, so the rename changes the list that is written out. Names with
    // any other prefix pass through unchanged.
    if (name.starts_with("encoder.") || name.starts_with("decoder.")) name = "model." + name;
  }
  if (Status written = ts::write_safetensors(model_file.string(), tensors); !written) return written;
  out << "Migration: Saved converted weights." << std::endl;
  return ok();
}

// Prompt and language ids index the embedding and logits tables; one past
// the vocabulary would read outside them.
Status check_token_ids(const ai::tokenizer::Tokenizer& tokenizer, const WhisperConfig& config) {
  auto check = [&](std::string_view text, std::uint32_t id) -> Status {
    if (id >= config.vocab_size) {
      return make_error(fmt::format("tokenizer token {} has id {}, outside the model's vocab_size {}", text, id,
                                    config.vocab_size));
    }
    return ok();
  };
  for (const char* text : {"<|startoftranscript|>", "<|endoftext|>", "<|transcribe|>", "<|translate|>",
                           "<|notimestamps|>", "<|nospeech|>", "<|startoflm|>", "<|startofprev|>"}) {
    // A token the tokenizer lacks is skipped here; only ids that exist are checked against the
    // vocabulary size.
    if (auto id = tokenizer.token_to_id(text)) {
      if (Status s = check(text, *id); !s) return s;
    }
  }
  for (const auto& [text, id] : tokenizer.vocabulary(true)) {
    // Language marks are two or three lowercase letters between the delimiters: "<|en|>" has 6
    // characters and "<|haw|>" has 7. The length test comes first, so the iterator offsets stay
    // inside the string.
    const bool language = (text.size() == 6 || text.size() == 7) && text.starts_with("<|") && text.ends_with("|>") &&
                          std::all_of(text.begin() + 2, text.end() - 2, [](char c) { return c >= 'a' && c <= 'z'; });
    if (language) {
      if (Status s = check(text, id); !s) return s;
    }
  }
  return ok();
}

}  // namespace

std::ostream& NativeWhisperEngine::out() const { return out_ != nullptr ? *out_ : base::console_out(); }

Result<std::unique_ptr<NativeWhisperEngine>> NativeWhisperEngine::create(const fs::path& dir,
                                                                         NativeWhisperOptions options) {
  std::ostream& out = options.out != nullptr ? *options.out : base::console_out();
  const ai::hardware::ComputeDevice device =
      options.device ? *options.device : ai::hardware::select_best_device();
  auto config = WhisperConfig::read_file((dir / "config.json").string());
  if (!config) return std::unexpected(config.error());
  auto tokenizer = ai::tokenizer::Tokenizer::from_file(dir / "tokenizer.json");
  if (!tokenizer) return make_error(fmt::format("Failed to load tokenizer: {}", tokenizer.error().message()));
  // Done before any weight file is touched, so a tokenizer that does not fit the config leaves the
  // directory as it was.
  if (Status s = check_token_ids(*tokenizer, *config); !s) return std::unexpected(s.error());

  const fs::path model_file = dir / "model.safetensors";
  const fs::path weights_file = dir / "weights.safetensors";
  if (fs::exists(model_file)) {
    if (Status s = check_model_file(model_file, *config, out); !s) return std::unexpected(s.error());
  }
  // Existence is asked again because the check above may have just deleted the file.
  if (!fs::exists(model_file) && fs::exists(weights_file)) {
    if (Status s = convert_legacy_weights(weights_file, model_file, out); !s) return std::unexpected(s.error());
  }
  fs::path chosen;
  // The third look picks up a file the conversion may have written. weights.safetensors is chosen
  // only when it needed no conversion.
  if (fs::exists(model_file)) {
    chosen = model_file;
  } else if (fs::exists(weights_file)) {
    chosen = weights_file;
  } else {
    return make_error(fmt::format("No model.safetensors or weights.safetensors found in {}", quoted(dir)));
  }
  auto weights = ts::SafetensorsFile::open(chosen.string());
  if (!weights) return std::unexpected(weights.error());
  auto model = WhisperModel::load(**weights, *config);
  if (!model) return std::unexpected(model.error());
  return std::unique_ptr<NativeWhisperEngine>(
      new NativeWhisperEngine(std::move(*model), std::move(*tokenizer), std::move(*config), device, options.out));
}

Result<std::vector<TranscriptionSegment>> NativeWhisperEngine::transcribe(
    std::span<const float> samples, const std::atomic<bool>* cancel, double total_duration, double time_offset,
    const TranscriptionObserver& observer, DecodingChoice decoding, const std::optional<std::string>& language,
    bool translate) const {
  return run_transcription(*model_, tokenizer_, config_.num_mel_bins, out(), samples, cancel, total_duration,
                           time_offset, observer, decoding, language, translate);
}

// Returns all segments or an error, never a partial list. On cancellation or a decoder failure the
// segments gathered so far are dropped, although the observer may already have received them.
Result<std::vector<TranscriptionSegment>> run_transcription(
    const WhisperNetwork& network, const ai::tokenizer::Tokenizer& tokenizer, std::size_t num_mel_bins,
    std::ostream& log, std::span<const float> samples, const std::atomic<bool>* cancel, double total_duration,
    double time_offset, const TranscriptionObserver& observer, DecodingChoice decoding,
    const std::optional<std::string>& language, bool translate) {
  auto log_line = [&](std::string line) {
    // The stream is written first because the next line moves the string into the event.
    log << line << std::endl;
    if (observer) observer(TranscriptionEvent::make_log(std::move(line)));
  };
  const AudioProcessor processor(num_mel_bins);
  auto mel = processor.compute_mel(samples);
  if (!mel) return std::unexpected(mel.error());
  const std::size_t n_mels = num_mel_bins;
  const std::size_t frames = mel->dim(2);
  // Rounds up so a partial last window is still decoded: if a window were 3000 frames, 7000 frames
  // would make 3. No frames means no windows and an empty result.
  const std::size_t windows = (frames + kWhisperWindowFrames - 1) / kWhisperWindowFrames;

  const auto [beam_width, mode] = decoding.value_or(std::pair{std::size_t{5}, DecodingMode::kFullContextGreedy});
  GreedyDecoder decoder(network, tokenizer, beam_width, mode, &log);

  // Empty means the language is still to be detected. That covers no request, "auto", and a code
  // the tokenizer has no language token for, which is not treated as an error.
  std::optional<LanguageToken> chosen_language;
  if (language && *language != "auto") {
    auto tokens = decoder.load_tokens();
    if (!tokens) return std::unexpected(tokens.error());
    for (const LanguageToken& candidate : tokens->languages) {
      if (candidate.code == *language) {
        chosen_language = candidate;
        break;
      }
    }
  }

  log_line(fmt::format("[Whisper] Starting transcription of {} frames ({} chunks, mode={})", frames, windows,
                       decoding_mode_name(mode)));

  std::vector<TranscriptionSegment> segments;
  DecodeDiagnostics totals;
  std::size_t windows_with_tokens = 0, timestamp_only_windows = 0;
  std::uint32_t progress = 0;
  SegmentCallback on_segment;
  if (observer) {
    on_segment = [&](const TranscriptionSegment& segment) -> Status {
      // The maximum keeps reported progress from going backwards when a segment ends earlier than
      // one already reported.
      progress = std::max(progress, progress_percent(segment.end, total_duration));
      if (progress > 0) observer(TranscriptionEvent::make_progress(progress));
      observer(TranscriptionEvent::make_segment(segment));
      observer(TranscriptionEvent::make_text(segment.text));
      return ok();
    };
  }

  for (std::size_t i = 1; i <= windows; ++i) {
    if (cancel != nullptr && cancel->load()) return make_error(kCanceledByUser);
    log_line(fmt::format("[Whisper] Processing chunk {}/{}", i, windows));
    const std::size_t start = kWhisperWindowFrames * (i - 1);
    // start is always below frames because of the rounded-up window count, so the subtraction
    // cannot wrap. Only the last window can be shorter.
    const std::size_t length = std::min(frames - start, kWhisperWindowFrames);
    ts::Tensor window({1, n_mels, kWhisperWindowFrames});
    float* dst = window.mutable_data();
    for (std::size_t m = 0; m < n_mels; ++m) {
      // Source rows are frames long but destination rows are a full window long, so each mel band
      // is copied separately with its own stride.
      const float* src = mel->data() + m * frames + start;
      std::copy(src, src + length, dst + m * kWhisperWindowFrames);
    }
    // Detection runs on the first window at most; its answer is kept for all later ones.
    if (!chosen_language) {
      auto detected = decoder.detect_language_from_mel(window, cancel);
      if (!detected) return std::unexpected(detected.error());
      chosen_language = *detected;
    }
    const double window_start = time_offset + static_cast<double>(start) * kWhisperSecondsPerFrame;
    auto decoded = decoder.decode_segments_with_diagnostics(window, chosen_language, translate, cancel, window_start,
                                                           on_segment);
    if (!decoded) return std::unexpected(decoded.error());
    segments.insert(segments.end(), decoded->segments.begin(), decoded->segments.end());
    const DecodeDiagnostics& d = decoded->diagnostics;
    totals.generated_tokens += d.generated_tokens;
    totals.text_tokens += d.text_tokens;
    totals.timestamp_tokens += d.timestamp_tokens;
    totals.special_tokens += d.special_tokens;
    totals.emitted_segments += d.emitted_segments;

    runtime::record_transcription_decode_tokens_per_chunk(static_cast<double>(d.generated_tokens));
    // Windows that generated nothing count neither for nor against the timestamp-only verdict
    // after the loop.
    if (d.generated_tokens > 0) {
      ++windows_with_tokens;
      if (d.text_tokens == 0 && d.emitted_segments == 0 && d.timestamp_tokens > 0) {
        ++timestamp_only_windows;
        runtime::increment_transcription_decode_timestamp_only();
      }
    }
    // Broader than the counter above: it also covers windows that produced no tokens at all.
    if (d.emitted_segments == 0) runtime::increment_transcription_decode_empty_output();
    if (observer) {
      // Uses the real length, so a short last window does not overstate the position. The end
      // includes time_offset, so total_duration has to be measured from the same origin.
      const double end = window_start + static_cast<double>(length) * kWhisperSecondsPerFrame;
      progress = std::max(progress, progress_percent(end, total_duration));
      observer(TranscriptionEvent::make_progress(progress));
    }
  }

  // Fails only if every window with tokens held nothing but timestamps. With three windows, one
  // silent and two timestamp-only, 2 equals 2 and this is an error; wholly silent audio gives 0
  // and returns an empty list.
  if (windows_with_tokens > 0 && timestamp_only_windows == windows_with_tokens && segments.empty()) {
    return make_error("Whisper decoder produced timestamp-only tokens with no text output");
  }
  // The decoder's counts are a trace for whoever debugs a model, not a line
  // for the user: the debug log and the observer's log events keep them.
  std::string diagnostics = fmt::format(
      "[Whisper] Decode diagnostics: generated_tokens={}, text_tokens={}, timestamp_tokens={}, "
      "special_tokens={}, emitted_segments={}",
      totals.generated_tokens, totals.text_tokens, totals.timestamp_tokens, totals.special_tokens,
      totals.emitted_segments);
  ZARVO_DEBUG("zarvo::perception::whisper", "{}", diagnostics);
  if (observer) observer(TranscriptionEvent::make_log(std::move(diagnostics)));
  return segments;
}

}  // namespace zarvo::perception
