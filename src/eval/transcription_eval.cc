/*
 * Runs a set of audio clips through a speech model, scores each transcript against its expected
 * text and writes a JSON report. run_tessavik drives it: it reads the manifest, checks the model
 * files and the output path, and only then builds the transcriber and hands each clip to run_clip.
 * run_clip decodes, resamples, transcribes and scores one clip, and turns a failure into a failed
 * entry so that the other clips still run. aggregate sums the entries up and to_json fixes the
 * layout of the report. Limits can be set for the whole manifest or per clip, and clip_limits
 * decides which one holds.
 */
#include "eval/transcription_eval.h"

#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/model_catalog.h"
#include "ai/model_config.h"
#include "base/console.h"
#include "base/json/dump.h"
#include "base/json/reader.h"
#include "base/unicode.h"
#include "eval/model_digests.h"
#include "eval/report_file.h"
#include "eval/startup_probe.h"
#include "eval/text_metrics.h"
#include "eval/wav.h"
#include "model_store/digest_overrides.h"
#include "perception/transcription_engine.h"

namespace zarvo::eval {
namespace {

// An absent value becomes JSON null, not a left-out key, so a failed clip's entry has the same
// keys as a good one. Overload resolution prefers this plain function to the template below for
// doubles.
nlohmann::ordered_json opt(const std::optional<double>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
template <typename T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// No limit means a pass, whatever the value. The limit itself is still allowed: 0.10 against a
// limit of 0.10 passes.
bool within(double value, std::optional<double> limit) {
  // A NaN compares false either way, so it fails the check.
  return !limit || value <= *limit;
}

// A NaN gives way to the other operand; the result is NaN only when both are. std::max alone would
// give a result that depends on the order of the operands.
double max_num(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// With no values both outputs stay absent and show up as null in the report, not as a perfect 0.
// For 0.1 and 0.3 the maximum is 0.3 and the mean 0.2. A NaN is passed over for the maximum but
// carries through to the mean.
void fold(const std::vector<double>& values, std::optional<double>& max, std::optional<double>& mean) {
  if (values.empty()) return;
  double m = values.front();
  double sum = -0.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) m = max_num(m, values[i]);
    sum += values[i];
  }
  max = m;
  mean = sum / static_cast<double>(values.size());
}

// The error_code overload does not throw for a file system error; a path that cannot be examined
// counts as missing.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// What one clip yields before any scoring; run_clip adds the normal forms, error rates and
// verdict.
struct ClipOutcome {
  std::string text;
  double audio_seconds = 0;
  std::uint64_t segment_count = 0;
  std::uint64_t transcribe_ms = 0;
};

// Does the part of a clip that can fail, so that run_clip has a single result to test. Each step
// returns its error at once: decoding, the rate check, then the engine. A file without samples
// skips the rate check and goes on with an empty buffer.
Result<ClipOutcome> run_clip_inner(const std::filesystem::path& path, const ClipSpec& clip, bool translate,
                                   ClipTranscriber& transcriber) {
  ZARVO_ASSIGN_OR_RETURN(DecodedWav wav, decode_wav(path));
  // The resampler divides by the source rate and scales the length by
  // 16000 / rate: a rate outside the range would divide by zero or ask for
  // a buffer far beyond the file.
  if (!wav.samples.empty() && (wav.sample_rate < kMinWavSampleRate || wav.sample_rate > kMaxWavSampleRate)) {
    return make_error(fmt::format("Invalid WAV sample rate {} in {}", wav.sample_rate, path_text(path)));
  }
  std::vector<float> samples = resample_linear(wav.samples, wav.sample_rate, kTranscriptionSampleRate);
  wav.samples = {};
  ClipOutcome outcome;
  // Taken from the resampled buffer, so it is the length the engine hears: 32000 samples are 2.0
  // seconds. The divisor has to agree with kTranscriptionSampleRate.
  outcome.audio_seconds = static_cast<double>(samples.size()) / 16000.0;
  // The clock starts after decoding and resampling, so the time covers the transcribe call alone.
  // With WhisperTranscriber the first clip's time also includes loading the model. A steady clock
  // keeps the difference from going negative when the system time is changed.
  const auto start = std::chrono::steady_clock::now();
  ZARVO_ASSIGN_OR_RETURN(ClipTranscript transcript, transcriber.transcribe(samples, clip.language, translate));
  outcome.transcribe_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  // The engine's text is not guaranteed UTF-8; the report must stay writable.
  outcome.text = transcript_text(transcript.text);
  outcome.segment_count = transcript.segment_count;
  return outcome;
}

// Only the address of the stream is stored, so the stream must outlive whatever keeps these
// options.
perception::TranscriptionEngineOptions console_options(std::ostream& out) {
  perception::TranscriptionEngineOptions options;
  options.out = &out;
  return options;
}

// Adapts the transcription engine to the ClipTranscriber interface, so run_clip does not depend on
// the engine. One instance serves all the clips of a run, which lets them share one engine.
class WhisperTranscriber final : public ClipTranscriber {
 public:
  WhisperTranscriber(const std::string& model_dir, const std::string& model_id)
      : engine_(perception::TranscriptionEngine::new_for_tests(console_options(console_))) {
    // Recording the model cannot fail; the load happens at the first clip.
    auto recorded = engine_->load_model_with_id(model_dir, model_id);
    (void)recorded.has_value();
  }

  // Samples must already be at 16000 per second, as the length passed to the engine is worked out
  // from their count: 48000 samples are given as 3 seconds. An engine error is returned and ends
  // up as that clip's error text.
  Result<ClipTranscript> transcribe(std::span<const float> samples, const std::optional<std::string>& language,
                                    bool translate) override {
    const double seconds = static_cast<double>(samples.size()) / 16000.0;
    ZARVO_ASSIGN_OR_RETURN(auto result,
                           engine_->transcribe(samples, language, seconds, 0.0, nullptr, nullptr, nullptr, translate));
    return ClipTranscript{std::move(result.text), static_cast<std::uint64_t>(result.segments.size())};
  }

 private:
  // The engine's load and timing lines are console lines; one clip at a time
  // writes to this stream.
  base::ConsoleOstream console_{base::ConsoleStream::kOut};
  // Must stay declared after console_. Members are built in declaration order and destroyed in
  // reverse, so the stream exists before the engine is given its address and is still there when
  // this reference to the engine is dropped.
  std::shared_ptr<perception::TranscriptionEngine> engine_;
};

// A misspelt ceiling would otherwise be skipped and the clips it was to gate
// would pass unchecked: every key must be one the record knows.
constexpr json::RecordOptions kStrictRecord{.deny_unknown_fields = true};

}  // namespace

// Both limits may be left out. An empty object sets no limit, yet it still counts as having gates:
// run_tessavik then reports a gate verdict and writes the qualityGates section.
json::ReadStatus read_json(json::ValueReader& reader, QualityGates& out) {
  return reader.read_record("QualityGates", out, [](json::ObjectReader& r, QualityGates& g) {
    r.optional("maxCer", g.max_cer);
    r.optional("maxWer", g.max_wer);
  }, kStrictRecord);
}

// Id, path and expected text are required. A maxCer or maxWer given here replaces the
// manifest-wide one for this clip, and a missing translate is read as false by run_clip.
json::ReadStatus read_json(json::ValueReader& reader, ClipSpec& out) {
  return reader.read_record("ClipSpec", out, [](json::ObjectReader& r, ClipSpec& c) {
    r.field("id", c.id);
    r.field("path", c.path);
    r.optional("language", c.language);
    r.field("expectedText", c.expected_text);
    r.optional("translate", c.translate);
    r.optional("maxCer", c.max_cer);
    r.optional("maxWer", c.max_wer);
  }, kStrictRecord);
}

// Checks the shape only. An empty clips array parses without error and is refused later by
// run_tessavik, while the schema version is carried on into the report.
Result<EvalManifest> parse_eval_manifest(std::string_view text) {
  return json::read_record<EvalManifest>(text, "EvalManifest", [](json::ObjectReader& r, EvalManifest& m) {
    r.field("schemaVersion", m.schema_version);
    r.optional("description", m.description);
    r.optional("qualityGates", m.quality_gates);
    r.field("clips", m.clips);
  }, kStrictRecord);
}

// Sums up the finished clips. Error rates are averaged over the clips that have one, so a failed
// clip does not pull the mean down and a one-word reference, which has no WER, is left out of the
// WER figures only. With three clips, one failed and one with a one-word reference, the CER mean
// covers two clips and the WER mean one.
AggregateReport aggregate(std::span<const ClipReport> clips) {
  AggregateReport a;
  a.total_clips = clips.size();
  std::vector<double> cers;
  std::vector<double> wers;
  for (const ClipReport& c : clips) {
    if (c.status == ClipStatus::kOk) ++a.ok_clips;
    if (c.passed) ++a.passed_clips;
    if (c.cer) cers.push_back(*c.cer);
    if (c.wer) wers.push_back(*c.wer);
    a.total_transcribe_ms += c.transcribe_ms.value_or(0);
  }
  // Failed here means that no transcript came back. A clip that was transcribed but went over its
  // limit is an ok clip that is missing from the passed count.
  a.failed_clips = a.total_clips - a.ok_clips;
  fold(cers, a.max_cer, a.mean_cer);
  fold(wers, a.max_wer, a.mean_wer);
  return a;
}

// ordered_json keeps the order of insertion, so the order of these lines is the order in the
// report.
nlohmann::ordered_json to_json(const ClipReport& c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["path"] = c.path;
  j["language"] = opt(c.language);
  j["translate"] = c.translate;
  j["status"] = c.status == ClipStatus::kOk ? "ok" : "failed";
  j["audioSeconds"] = opt(c.audio_seconds);
  j["transcribeMs"] = opt(c.transcribe_ms);
  j["expectedText"] = c.expected_text;
  j["actualText"] = opt(c.actual_text);
  j["normalizedExpected"] = c.normalized_expected;
  j["normalizedActual"] = opt(c.normalized_actual);
  j["segmentCount"] = opt(c.segment_count);
  j["cer"] = opt(c.cer);
  j["wer"] = opt(c.wer);
  j["exactMatch"] = opt(c.exact_match);
  j["passed"] = c.passed;
  j["error"] = opt(c.error);
  return j;
}

// is_transcription_report_text recognises a report by some of these keys and their JSON types.
// Renaming one or changing its type here has to be matched there, or new reports will no longer be
// recognised.
nlohmann::ordered_json to_json(const EvalReport& r) {
  nlohmann::ordered_json j;
  j["schemaVersion"] = r.schema_version;
  j["generatedAtUnixMs"] = r.generated_at_unix_ms;
  j["zarvoModelsRevision"] = r.zarvo_models_revision;
  j["manifestPath"] = r.manifest_path;
  j["modelCache"] = r.model_cache;
  j["modelId"] = r.model_id;
  j["modelPath"] = r.model_path;
  j["halProbeStatus"] = r.hal_probe_status.to_json();
  // Null stands for a manifest without gates; an object with two null limits stands for gates that
  // set none.
  if (r.quality_gates) {
    nlohmann::ordered_json g;
    g["maxCer"] = opt(r.quality_gates->max_cer);
    g["maxWer"] = opt(r.quality_gates->max_wer);
    g["passed"] = r.quality_gates->passed;
    j["qualityGates"] = std::move(g);
  } else {
    j["qualityGates"] = nullptr;
  }
  j["description"] = opt(r.description);
  j["clips"] = nlohmann::ordered_json::array();
  for (const ClipReport& c : r.clips) j["clips"].push_back(to_json(c));
  const AggregateReport& a = r.aggregate;
  nlohmann::ordered_json agg;
  agg["totalClips"] = a.total_clips;
  agg["okClips"] = a.ok_clips;
  agg["failedClips"] = a.failed_clips;
  agg["passedClips"] = a.passed_clips;
  agg["maxCer"] = opt(a.max_cer);
  agg["meanCer"] = opt(a.mean_cer);
  agg["maxWer"] = opt(a.max_wer);
  agg["meanWer"] = opt(a.mean_wer);
  agg["totalTranscribeMs"] = a.total_transcribe_ms;
  j["aggregate"] = std::move(agg);
  return j;
}

std::string render_eval_report(const EvalReport& report) { return json::dump(to_json(report), 2); }

namespace {

// The limits that hold for one clip once both sources are merged; an absent member means no limit.
struct ClipLimits {
  std::optional<double> cer;
  std::optional<double> wer;
};

// Each measure is settled separately, and the clip's own value wins even when it is the looser
// one. A clip with maxCer 0.2 under gates of maxCer 0.1 and maxWer 0.3 gets 0.2 and 0.3.
ClipLimits clip_limits(const ClipSpec& clip, const std::optional<QualityGates>& gates) {
  ClipLimits limits{clip.max_cer, clip.max_wer};
  if (!limits.cer && gates) limits.cer = gates->max_cer;
  if (!limits.wer && gates) limits.wer = gates->max_wer;
  return limits;
}

// The standard-error line of a clip that failed or did not pass, with its
// reason, so the verdict shows without opening the report; none for a pass.
std::optional<std::string> clip_verdict_line(const ClipSpec& clip, const std::optional<QualityGates>& gates,
                                             const ClipReport& report) {
  if (report.passed) return std::nullopt;
  if (report.status == ClipStatus::kFailed) {
    return fmt::format("tessavik: clip {} failed: {}", clip.id, report.error.value_or("unknown error"));
  }
  // Uses the same limits and the same test as clip_passes, so a clip refused there has at least
  // one reason listed here.
  const ClipLimits limits = clip_limits(clip, gates);
  std::vector<std::string> over;
  // within returns true when there is no limit, so reaching the body means that the limit is
  // present and can be dereferenced.
  if (report.cer && !within(*report.cer, limits.cer)) {
    over.push_back(fmt::format("CER {:.3f} above the limit {}", *report.cer, *limits.cer));
  }
  if (report.wer && !within(*report.wer, limits.wer)) {
    over.push_back(fmt::format("WER {:.3f} above the limit {}", *report.wer, *limits.wer));
  }
  // A noisy model can return a long transcript; the start is enough to see what it heard.
  constexpr std::size_t kShownChars = 60;
  // A named string, not a temporary, because shown is a view of its characters and is used further
  // down. The two sizes then differ only when something was cut off, which is when the ellipsis is
  // added.
  const std::string heard = report.normalized_actual.value_or("");
  const std::string_view shown = base::prefix_chars(heard, kShownChars);
  return fmt::format("tessavik: clip {} did not pass: {} (heard \"{}{}\")", clip.id, fmt::join(over, ", "), shown,
                     shown.size() < heard.size() ? "…" : "");
}

}  // namespace

// Both measures must hold. An absent WER cannot fail a clip, so a one-word reference is judged by
// CER alone. With limits of 0.10 and 0.30, a CER of 0.08 and a WER of 0.35 do not pass.
bool clip_passes(const ClipSpec& clip, const std::optional<QualityGates>& gates, double cer,
                 std::optional<double> wer) {
  const ClipLimits limits = clip_limits(clip, gates);
  const bool cer_ok = within(cer, limits.cer);
  const bool wer_ok = !wer || within(*wer, limits.wer);
  return cer_ok && wer_ok;
}

// The cut-off end is removed first, on the raw bytes. After the lossy conversion the text is valid
// UTF-8 and an unfinished last character could no longer be told apart.
std::string transcript_text(std::string_view raw) {
  return base::from_utf8_lossy(base::without_cut_off_end(raw));
}

// Clip paths are relative to the manifest, not to the working directory: a.wav in
// sets/fr/manifest.json is sets/fr/a.wav. When the manifest path is a bare file name, the two are
// the same place. run_tessavik uses this function for its list of inputs too, so the list names
// the files that run_clip opens.
std::filesystem::path resolve_clip_path(const std::filesystem::path& manifest_path, const std::string& clip_path) {
  std::filesystem::path path(clip_path);
  if (path.is_absolute()) return path;
  const std::filesystem::path parent = manifest_path.parent_path();
  if (parent.empty()) return path;
  return parent / path;
}

// Returns a report in every case, with no error result for the caller to handle. What is known
// before the audio is opened is filled in first, so a failed entry still shows the path, the
// expected text and its normal form.
ClipReport run_clip(const ClipSpec& clip, const std::optional<QualityGates>& gates, ClipTranscriber& transcriber,
                    const std::filesystem::path& manifest_path) {
  const std::filesystem::path path = resolve_clip_path(manifest_path, clip.path);
  const bool translate = clip.translate.value_or(false);
  ClipReport report;
  report.id = clip.id;
  report.path = path_text(path);
  report.language = clip.language;
  report.translate = translate;
  report.expected_text = clip.expected_text;
  report.normalized_expected = normalize_text(clip.expected_text);
  auto outcome = run_clip_inner(path, clip, translate, transcriber);
  // Returns before any scoring, so the rates and the transcript stay absent and aggregate leaves
  // them out of its means.
  if (!outcome) {
    report.status = ClipStatus::kFailed;
    report.passed = false;
    report.error = outcome.error().message();
    return report;
  }
  report.status = ClipStatus::kOk;
  report.audio_seconds = outcome->audio_seconds;
  report.transcribe_ms = outcome->transcribe_ms;
  // Must come before the next line, which moves the text away.
  report.normalized_actual = normalize_text(outcome->text);
  report.actual_text = std::move(outcome->text);
  report.segment_count = outcome->segment_count;
  // Scored on the normal forms, so case and punctuation cost nothing: "Hello, world!" against
  // "hello world" has a CER of 0 and counts as an exact match.
  report.cer = cer(report.normalized_expected, *report.normalized_actual);
  report.wer = wer(report.normalized_expected, *report.normalized_actual);
  report.exact_match = report.normalized_expected == *report.normalized_actual;
  report.passed = clip_passes(clip, gates, *report.cer, report.wer);
  return report;
}

// Has three kinds of result: an error, nullopt for a help request, and filled arguments. With
// version set, the other members keep their defaults.
Result<std::optional<TessavikArgs>> parse_tessavik_args(std::span<const std::string> args) {
  if (args.empty()) return make_error("Missing --manifest");
  static constexpr CliOption kOptions[] = {{"--manifest", true},   {"--model-cache", true},
                                           {"--output-json", true}, {"--model-id", true},
                                           {"--fail-on-quality", false}};
  ZARVO_ASSIGN_OR_RETURN(CliWalk walk, walk_command_line(args, kOptions, /*skip_double_dash=*/true));
  // Help and version are handled before the required options are looked up, so either works
  // without a manifest, a cache or an output path.
  if (walk.help) return std::optional<TessavikArgs>();
  TessavikArgs out;
  if (walk.version) {
    out.version = true;
    return std::optional<TessavikArgs>(std::move(out));
  }
  auto manifest = walk.value("--manifest");
  if (!manifest) return make_error("Missing --manifest");
  auto cache = walk.value("--model-cache");
  if (!cache) return make_error("Missing --model-cache");
  auto output = walk.value("--output-json");
  if (!output) return make_error("Missing --output-json");
  out.manifest = *manifest;
  out.model_cache = *cache;
  out.output_json = *output;
  // Without the option, the model id keeps the default that TessavikArgs gives it.
  if (auto id = walk.value("--model-id")) out.model_id = *id;
  out.fail_on_quality = walk.flag("--fail-on-quality");
  return std::optional<TessavikArgs>(std::move(out));
}

std::unique_ptr<ClipTranscriber> make_whisper_transcriber(const std::string& model_dir, const std::string& model_id) {
  return std::make_unique<WhisperTranscriber>(model_dir, model_id);
}

// Tells a report of this program from other content, for the output check in run_tessavik. It
// looks at a selection of the keys written by to_json, with their types, and not at their values.
bool is_transcription_report_text(std::string_view text) {
  static constexpr std::pair<std::string_view, JsonKind> kMembers[] = {
      {"schemaVersion", JsonKind::kNumber}, {"zarvoModelsRevision", JsonKind::kString},
      {"manifestPath", JsonKind::kString},  {"modelCache", JsonKind::kString},
      {"modelId", JsonKind::kString},       {"modelPath", JsonKind::kString},
      {"clips", JsonKind::kArray},          {"aggregate", JsonKind::kObject},
  };
  return is_json_object_with(text, kMembers);
}

// Carries out a whole run. The checks that need no audio come first, so a wrong model id, a
// missing file or an unusable output path ends the run before the first clip. Clip failures do not
// end it; they are gathered in the report. Without --fail-on-quality the result is ok even when
// clips did not pass.
Status run_tessavik(const TessavikArgs& args, const TranscriberFactory& factory) {
  const std::filesystem::path manifest_path(args.manifest);
  const storage::ReportKind report_kind{"a tessavik report", is_transcription_report_text};
  auto text = read_manifest_text(manifest_path, args.manifest);
  if (!text) return std::unexpected(std::move(text.error()));
  auto manifest = parse_eval_manifest(*text);
  if (!manifest) return std::unexpected(std::move(manifest.error()).with_context(fmt::format("Failed to parse manifest {}", args.manifest)));
  // With no clips nothing could fall short, so the run would otherwise count as fully passed.
  if (manifest->clips.empty()) return make_error("tessavik manifest has no clips");

  std::optional<ai::ModelConfig> record;
  const std::vector<ai::ModelConfig> catalog = ai::ModelConfig::default_models();
  for (const ai::ModelConfig& m : catalog) {
    // Catalog entries without an id cannot be chosen, and the first match wins.
    if (m.id && *m.id == args.model_id) {
      record = m;
      break;
    }
  }
  if (!record) {
    return make_error(fmt::format("Model id not found in catalog: {}{}", args.model_id, catalog_ids_suffix(catalog)));
  }
  const std::filesystem::path cache(args.model_cache);
  // The report never replaces what the run reads: the manifest, the set's
  // clips and the model's files.
  ReportInputs inputs;
  inputs.files.push_back({manifest_path, "the manifest"});
  for (const ClipSpec& clip : manifest->clips) {
    inputs.files.push_back({resolve_clip_path(manifest_path, clip.path), fmt::format("the clip {}", clip.id)});
  }
  inputs.add_model(cache, *record);
  // Done before the digests and the clips, so a refused output path does not cost a full run. The
  // target obtained here is the one written to at the end.
  ZARVO_ASSIGN_OR_RETURN(const storage::ReportTarget target, check_report_output(args.output_json, inputs, report_kind));
  const std::filesystem::path model_path = cache / record->filename;
  if (!path_exists(model_path)) return make_error(fmt::format("Model file missing: {}", path_text(model_path)));
  for (const ai::AdditionalFile& extra : record->additional_files) {
    const std::filesystem::path companion = cache / extra.path;
    if (!path_exists(companion)) return make_error(fmt::format("Model companion file missing: {}", path_text(companion)));
  }
  // As the ingestion does: no file that is not the one its digest names.
  auto digests = model_store::model_store_catalog();
  if (!digests) return std::unexpected(std::move(digests.error()));
  ZARVO_TRY(check_model_digests(cache, *record, **digests));
  // The transcriber is given a folder. When the catalog names a file, such as cache/m.bin, that is
  // the file's parent, cache; when it names a directory, that directory is used as it is.
  std::filesystem::path model_dir = model_path;
  std::error_code ec;
  if (std::filesystem::is_regular_file(model_path, ec)) {
    if (!model_path.has_parent_path()) return make_error("Whisper model file has no parent directory");
    model_dir = model_path.parent_path();
  }

  (void)run_startup_probe();
  // Read back from the process-wide status, because the value returned by run_startup_probe has
  // its probe time left at 0.
  const ai::hardware::HalProbeStatus hal = ai::hardware::get_hal_probe_status();
  std::unique_ptr<ClipTranscriber> transcriber = factory(path_text(model_dir), args.model_id);

  EvalReport report;
  report.clips.reserve(manifest->clips.size());
  for (const ClipSpec& clip : manifest->clips) {
    report.clips.push_back(run_clip(clip, manifest->quality_gates, *transcriber, manifest_path));
    // Printed as soon as the clip is done, so a long run shows its problems while it is still
    // going.
    if (auto line = clip_verdict_line(clip, manifest->quality_gates, report.clips.back())) {
      base::print_console_error_line(*line);
    }
  }
  report.aggregate = aggregate(report.clips);
  // Cannot wrap below zero, since aggregate counts a clip as passed at most once. Clips that
  // failed to run are included, as run_clip marks them as not passed.
  const std::uint64_t not_passed = report.aggregate.total_clips - report.aggregate.passed_clips;
  const bool all_passed = not_passed == 0;
  // This message depends on the manifest's gates. Without them a clip can still fall short,
  // through its own limit or by failing, and that counts for --fail-on-quality below.
  if (manifest->quality_gates && !all_passed) {
    base::print_console_error_line(fmt::format("tessavik: quality gate failed: {} of {} clips did not pass",
                                               not_passed, report.aggregate.total_clips));
  }
  report.schema_version = manifest->schema_version;
  report.generated_at_unix_ms = unix_millis_now();
  report.zarvo_models_revision = ai::ModelCatalog::built_in().source().revision;
  report.manifest_path = args.manifest;
  report.model_cache = args.model_cache;
  report.model_id = args.model_id;
  report.model_path = path_text(model_dir);
  report.hal_probe_status = hal;
  if (manifest->quality_gates) {
    // The verdict covers the whole set, including clips judged by their own limits, so it can be
    // false although every clip keeps to the two values shown beside it.
    report.quality_gates = QualityGatesReport{manifest->quality_gates->max_cer, manifest->quality_gates->max_wer, all_passed};
  }
  report.description = manifest->description;

  // Written before the quality verdict is returned, so a run that ends in an error because of its
  // clips still leaves its report behind.
  ZARVO_TRY(write_report_file(target, render_eval_report(report)));
  base::print_result_line(fmt::format("tessavik wrote {}", args.output_json));
  if (args.fail_on_quality && !all_passed) {
    return make_error("One or more multilingual Whisper clips failed quality gates");
  }
  return ok();
}

// The parse result is passed on whole, so help requests and argument errors are left to
// finish_program; the lambda sees only parsed arguments.
int tessavik_main(std::span<const std::string> args) {
  return finish_program<TessavikArgs>("tessavik", parse_tessavik_args(args), kTessavikUsage,
                                      [](const TessavikArgs& parsed) { return run_tessavik(parsed); });
}

}  // namespace zarvo::eval
