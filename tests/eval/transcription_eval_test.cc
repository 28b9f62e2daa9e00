/*
 * Checks the transcription evaluation from manifest text to JSON report: parsing, the pass rule,
 * transcript clean-up, path resolution, arguments, aggregation and rendering, then whole runs of
 * run_tessavik. The runs use real WAV files in a scratch folder, but a scripted transcriber hands
 * out planted texts, so the error rates can be worked out by hand. The run owns only a forwarding
 * handle, which leaves the scripted object and its records with the test. Model files and their
 * digest overrides must be in place before a run can reach the transcriber.
 */
#include "eval/transcription_eval.h"

#include <cmath>
#include <deque>
#include <limits>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/model_config.h"
#include "base/console.h"
#include "eval_test_support.h"

namespace zarvo::eval {
namespace {

using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::fixture;

// The positional form lists values in a fixed order: version, description, gates, clips; and for a
// clip id, path, language, expectedText, translate, maxCer, maxWer. The version used is the
// largest 32-bit unsigned value, and null reads the same as an absent key.
TEST(EvalManifest, KeyedAndPositionalFormsReadTheSame) {
  auto keyed = parse_eval_manifest(R"({"clips": [
      {"maxWer": 0.5, "id": "c1", "path": "a.wav", "expectedText": "hi", "translate": null}],
      "qualityGates": {"maxCer": 1e-1}, "schemaVersion": 4294967295})");
  ASSERT_TRUE(keyed.has_value()) << keyed.error().message();
  auto positional = parse_eval_manifest(
      R"([4294967295, null, [0.1, null], [["c1", "a.wav", null, "hi", null, null, 0.5]]])");
  ASSERT_TRUE(positional.has_value()) << positional.error().message();
  for (const EvalManifest* m : {&*keyed, &*positional}) {
    EXPECT_EQ(m->schema_version, 4294967295u);
    EXPECT_EQ(m->description, std::nullopt);
    ASSERT_TRUE(m->quality_gates.has_value());
    EXPECT_EQ(m->quality_gates->max_cer, 0.1);
    EXPECT_EQ(m->quality_gates->max_wer, std::nullopt);
    ASSERT_EQ(m->clips.size(), 1u);
    EXPECT_EQ(m->clips[0].id, "c1");
    EXPECT_EQ(m->clips[0].max_cer, std::nullopt);
    EXPECT_EQ(m->clips[0].max_wer, 0.5);
    EXPECT_EQ(m->clips[0].translate, std::nullopt);
  }
}

TEST(EvalManifest, ErrorsNameTheFaultAndPosition) {
  // A missing field is reported at the brace that closes its object: column 13 is the end of
  // {"clips": []}, and column 33 closes the empty clip. The version must be a plain integer from 0
  // to 4294967295, so 1.0, -1 and 4294967296 are refused.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"clips": []})", "missing field `schemaVersion` at line 1 column 13"},
      {R"({"schemaVersion": 1, "clips": [{}]})", "missing field `id` at line 1 column 33"},
      {R"({"schemaVersion": 1, "clips": [{"id": "a", "expectedText": "x"}]})", "missing field `path` at line 1 column"},
      {R"({"schemaVersion": 1, "schemaVersion": 1, "clips": []})", "duplicate field `schemaVersion` at line 1 column"},
      {R"({"schemaVersion": 1.0, "clips": []})", "at line 1 column"},
      {R"({"schemaVersion": -1, "clips": []})", "at line 1 column"},
      {R"({"schemaVersion": 4294967296, "clips": []})", "at line 1 column"},
      {R"({"schemaVersion": 1, "clips": null})", "at line 1 column"},
      {"{\"schemaVersion\": 1,\n \"clips\": [{\"id\": 5}]}", "invalid type: integer `5`, expected a string at line 2 column"},
      {R"([1, null, null])", "invalid length 3, expected struct EvalManifest with 4 elements at line 1 column"},
      {R"({"schemaVersion": 1, "clips": []} x)", "at line 1 column"},
      {R"("manifest")", "at line 1 column"},
  };
  for (const auto& c : cases) {
    auto m = parse_eval_manifest(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    // A substring match lets a case leave out the column where only the kind of error matters.
    EXPECT_THAT(m.error().message(), HasSubstr(c.message)) << c.text;
  }
}

TEST(EvalManifest, UnknownKeysAreRefusedNamingTheKnownOnes) {
  // A misspelt ceiling would otherwise be skipped and its clips pass ungated.
  std::string deep = R"({"schemaVersion": 1, "deep": )";
  // The value nests 100000 arrays, deep enough to exhaust the stack of a reader that recursed into
  // it.
  deep += std::string(100000, '[') + std::string(100000, ']') + R"(, "clips": []})";
  // Keys are case-sensitive, and the position is the closing quote of the key: the quote after
  // maxCER is character 46 of its line.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {R"({"schemaVersion": 1, "qualityGates": {"maxCER": 0.5}, "clips": []})",
       "unknown field `maxCER`, expected `maxCer` or `maxWer` at line 1 column 46"},
      {R"({"schemaVersion": 1, "clips": [{"id": "a", "path": "a.wav", "expectedText": "x", "MaxCer": 3}]})",
       "unknown field `MaxCer`, expected one of `id`, `path`, `language`, `expectedText`, `translate`, `maxCer`, "
       "`maxWer` at line 1 column "},
      {R"({"schemaVersion": 1, "notes": {"a": [1, 2]}, "clips": []})",
       "unknown field `notes`, expected one of `schemaVersion`, `description`, `qualityGates`, `clips` at line 1 "
       "column "},
      // Refused at the key, before a value of any depth is read.
      {deep, "unknown field `deep`"},
  };
  for (const auto& c : cases) {
    auto m = parse_eval_manifest(c.text);
    // The deep case is over 200000 characters long, so only its start goes into a failure message.
    ASSERT_FALSE(m.has_value()) << c.text.substr(0, 200);
    EXPECT_THAT(m.error().message(), HasSubstr(c.message)) << c.text.substr(0, 200);
  }
}

// A clip's own ceiling replaces the manifest's for that metric only; the other metric still falls
// back to the manifest. A metric with no ceiling, or a WER that has no value, does not count
// against the clip.
TEST(PassRule, ClipLimitsWinAndNaNFails) {
  ClipSpec own;
  own.max_cer = 0.3;
  const std::optional<QualityGates> gates = QualityGates{0.1, 0.2};
  // A CER of 0.25 is over the manifest's 0.1 but under the clip's own 0.3. The same value fails
  // further down for a clip without limits of its own.
  EXPECT_TRUE(clip_passes(own, gates, 0.25, std::nullopt));
  EXPECT_TRUE(clip_passes(own, gates, 0.3, 0.2));   // equal passes
  EXPECT_FALSE(clip_passes(own, gates, 0.3, 0.21)); // the manifest's WER ceiling applies
  EXPECT_FALSE(clip_passes(ClipSpec{}, gates, 0.25, std::nullopt));
  EXPECT_TRUE(clip_passes(ClipSpec{}, std::nullopt, 7.0, 9.0));
  EXPECT_TRUE(clip_passes(ClipSpec{}, QualityGates{}, 7.0, 9.0));
  // Every ordered comparison with NaN is false, so the rule has to require that the value is at or
  // below the ceiling. Asking whether it is above would let a NaN rate or a NaN ceiling pass.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(clip_passes(ClipSpec{}, gates, nan, std::nullopt));
  EXPECT_FALSE(clip_passes(ClipSpec{}, gates, 0.0, nan));
  ClipSpec nan_limit;
  nan_limit.max_cer = nan;
  EXPECT_FALSE(clip_passes(nan_limit, std::nullopt, 0.0, std::nullopt));
}

TEST(TranscriptText, AnIncompleteCharacterAtTheEndIsDroppedOtherBadBytesReplaced) {
  // Only a valid beginning of a character that runs up to the end of the text is dropped. Other
  // bad bytes become U+FFFD, which is EF BF BD in UTF-8, and the text around them is kept, such as
  // the "(" after a broken lead.
  struct Case {
    std::string raw;
    std::string text;
  } cases[] = {
      {"caf\xc3", "caf"},                       // two-byte character cut after its lead
      {"\xe2\x82", ""},                        // three-byte character cut after two bytes
      {"ok \xf0\x9f\x98", "ok "},             // four-byte character cut after three bytes
      {"caf\xc3\xa9", "caf\xc3\xa9"},          // whole: kept
      {"a\xc3 b", "a\xef\xbf\xbd b"},          // cut inside the text: replaced
      {"a\xff", "a\xef\xbf\xbd"},              // no character starts with 0xFF
      {"a\x80", "a\xef\xbf\xbd"},              // a lone continuation byte
      {"a\xc0", "a\xef\xbf\xbd"},              // an over-long lead never completes
      {"a\xe2\x28", "a\xef\xbf\xbd("},         // a lead followed by a non-continuation
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(transcript_text(c.raw), c.text) << ::testing::PrintToString(c.raw);
}

// The folder and the path are joined without tidying, so ".." stays in the result. An absolute
// path is used alone, and a manifest without a folder adds no "./" in front.
TEST(ClipPaths, RelativeToTheManifestFolderAsTyped) {
  EXPECT_EQ(resolve_clip_path("evals/set.json", "clips/a.wav"), "evals/clips/a.wav");
  EXPECT_EQ(resolve_clip_path("evals/set.json", "../a.wav"), "evals/../a.wav");
  EXPECT_EQ(resolve_clip_path("evals/set.json", "/data/a.wav"), "/data/a.wav");
  EXPECT_EQ(resolve_clip_path("set.json", "clips/a.wav"), "clips/a.wav");
}

TEST(TessavikArgs, CommandLine) {
  using Args = std::vector<std::string>;
  // When several options are missing, --manifest is named first. Names are case-sensitive, and an
  // unknown argument ahead of -h is still an error.
  struct Case {
    Args args;
    const char* error;
  } errors[] = {
      {{}, "Missing --manifest"},
      {{"--model-cache", "c", "--output-json", "o"}, "Missing --manifest"},
      {{"--manifest", "m", "--output-json", "o"}, "Missing --model-cache"},
      {{"--manifest", "m", "--model-cache", "c"}, "Missing --output-json"},
      {{"--manifest", "m", "--output-json"}, "Missing value for --output-json"},
      {{"--bogus", "-h"}, "Unknown argument '--bogus'"},
      {{"--Manifest", "m"}, "Unknown argument '--Manifest'"},
  };
  for (const auto& c : errors) {
    auto parsed = parse_tessavik_args(c.args);
    ASSERT_FALSE(parsed.has_value()) << c.error;
    EXPECT_EQ(parsed.error().message(), c.error);
  }
  // Parsing stops at -h, so the unknown argument after it is not looked at; the result is a
  // success holding an empty optional.
  auto help = parse_tessavik_args(Args{"-h", "--bogus"});
  ASSERT_TRUE(help.has_value());
  EXPECT_FALSE(help->has_value());

  // Here a bare "--" is skipped, whereas parse_rumbelow_args refuses it. The later --manifest
  // wins, and --model-id takes "--fail-on-quality" as its value, which leaves the flag off.
  auto full = parse_tessavik_args(Args{"--", "--manifest", "a", "--manifest", "b", "--model-cache", "c", "--",
                                       "--output-json", "o", "--model-id", "--fail-on-quality"});
  ASSERT_TRUE(full.has_value() && full->has_value());
  const TessavikArgs& a = **full;
  EXPECT_EQ(a.manifest, "b");
  EXPECT_EQ(a.model_cache, "c");
  EXPECT_EQ(a.output_json, "o");
  EXPECT_EQ(a.model_id, "--fail-on-quality");
  EXPECT_FALSE(a.fail_on_quality);
  auto defaults = parse_tessavik_args(Args{"--manifest", "m", "--model-cache", "c", "--output-json", "o",
                                           "--fail-on-quality"});
  ASSERT_TRUE(defaults.has_value() && defaults->has_value());
  EXPECT_EQ((*defaults)->model_id, "whisper-large-v3-turbo");
  EXPECT_TRUE((*defaults)->fail_on_quality);
}

// Fills only the fields that the aggregate test needs. A default ClipReport, by contrast, counts
// as a failed clip.
ClipReport ok_clip(double cer_value, std::optional<double> wer_value, bool passed, std::uint64_t ms) {
  ClipReport c;
  c.status = ClipStatus::kOk;
  c.cer = cer_value;
  c.wer = wer_value;
  c.passed = passed;
  c.transcribe_ms = ms;
  return c;
}

TEST(Aggregate, CountsMaximaAndMeans) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Four clips: three transcribed, one failed. The failed one adds nothing to the rates or the
  // time, so the total is 5 + 7 + 1 = 13 ms. Only one clip has a WER, so its mean is 0.25 / 1 and
  // not 0.25 / 3.
  std::vector<ClipReport> clips = {ok_clip(0.0, std::nullopt, true, 5), ok_clip(0.5, 0.25, false, 7),
                                   ClipReport{}, ok_clip(nan, std::nullopt, false, 1)};
  const AggregateReport a = aggregate(clips);
  EXPECT_EQ(a.total_clips, 4u);
  EXPECT_EQ(a.ok_clips, 3u);
  EXPECT_EQ(a.failed_clips, 1u);
  EXPECT_EQ(a.passed_clips, 1u);
  EXPECT_EQ(a.max_cer, 0.5);  // NaN never wins the maximum
  ASSERT_TRUE(a.mean_cer.has_value());
  // The maximum skips NaN but the mean does not: one NaN in the sum makes the whole mean NaN.
  EXPECT_TRUE(std::isnan(*a.mean_cer));
  EXPECT_EQ(a.max_wer, 0.25);
  EXPECT_EQ(a.mean_wer, 0.25);
  EXPECT_EQ(a.total_transcribe_ms, 13u);

  const AggregateReport two = aggregate(std::vector<ClipReport>{ok_clip(0.0, {}, true, 0), ok_clip(0.5, {}, true, 0)});
  EXPECT_EQ(two.mean_cer, 0.25);
  // With no transcribed clip the maxima and means have no value, while the total time is a plain
  // 0.
  const AggregateReport none = aggregate(std::vector<ClipReport>{ClipReport{}});
  EXPECT_EQ(none.max_cer, std::nullopt);
  EXPECT_EQ(none.mean_wer, std::nullopt);
  EXPECT_EQ(none.total_transcribe_ms, 0u);
}

// Compares the whole text, so it pins key order, two-space indentation, null for absent values,
// the fraction in 1.0 and the lack of a final newline. Any change to the report layout has to be
// made here too.
TEST(EvalReportJson, GoldenText) {
  EvalReport r;
  r.schema_version = 2;
  r.generated_at_unix_ms = 1700000000123;
  r.zarvo_models_revision = "0123456789abcdef0123456789abcdef01234567";
  r.manifest_path = "evals/set.json";
  r.model_cache = "cache";
  r.model_id = "whisper-tiny";
  r.model_path = "cache/whisper-tiny";
  // The other probe fields keep their defaults, which is where "HAL not probed yet" and the
  // degraded CPU lane in the expected text come from.
  r.hal_probe_status.cpu_thread_limit = 2;
  r.quality_gates = QualityGatesReport{0.1, std::nullopt, false};
  ClipReport ok = ok_clip(0.0, std::nullopt, true, 12);
  ok.id = "a";
  ok.path = "evals/a.wav";
  ok.language = "en";
  ok.audio_seconds = 1.0;
  ok.expected_text = "Hi!";
  ok.actual_text = " hi";
  ok.normalized_expected = "hi";
  ok.normalized_actual = "hi";
  ok.segment_count = 1;
  ok.exact_match = true;
  // Status and passed are left at their defaults and come out as "failed" and false; the unset
  // measurements come out as null.
  ClipReport failed;
  failed.id = "b";
  failed.path = "evals/b.wav";
  failed.expected_text = "x \"y\"";
  failed.normalized_expected = "x y";
  failed.error = "Audio data is empty";
  r.clips = {ok, failed};
  r.aggregate = aggregate(r.clips);
  const std::string want = R"({
  "schemaVersion": 2,
  "generatedAtUnixMs": 1700000000123,
  "zarvoModelsRevision": "0123456789abcdef0123456789abcdef01234567",
  "manifestPath": "evals/set.json",
  "modelCache": "cache",
  "modelId": "whisper-tiny",
  "modelPath": "cache/whisper-tiny",
  "halProbeStatus": {
    "activeLane": "cpu_limited",
    "fallbackChain": [
      "npu_or_dedicated_gpu",
      "integrated_gpu",
      "cpu_limited"
    ],
    "degraded": true,
    "cpuThreadLimit": 2,
    "lastError": "HAL not probed yet",
    "probedAtUnixMs": 0
  },
  "qualityGates": {
    "maxCer": 0.1,
    "maxWer": null,
    "passed": false
  },
  "description": null,
  "clips": [
    {
      "id": "a",
      "path": "evals/a.wav",
      "language": "en",
      "translate": false,
      "status": "ok",
      "audioSeconds": 1.0,
      "transcribeMs": 12,
      "expectedText": "Hi!",
      "actualText": " hi",
      "normalizedExpected": "hi",
      "normalizedActual": "hi",
      "segmentCount": 1,
      "cer": 0.0,
      "wer": null,
      "exactMatch": true,
      "passed": true,
      "error": null
    },
    {
      "id": "b",
      "path": "evals/b.wav",
      "language": null,
      "translate": false,
      "status": "failed",
      "audioSeconds": null,
      "transcribeMs": null,
      "expectedText": "x \"y\"",
      "actualText": null,
      "normalizedExpected": "x y",
      "normalizedActual": null,
      "segmentCount": null,
      "cer": null,
      "wer": null,
      "exactMatch": null,
      "passed": false,
      "error": "Audio data is empty"
    }
  ],
  "aggregate": {
    "totalClips": 2,
    "okClips": 1,
    "failedClips": 1,
    "passedClips": 1,
    "maxCer": 0.0,
    "meanCer": 0.0,
    "maxWer": null,
    "meanWer": null,
    "totalTranscribeMs": 12
  }
})";
  EXPECT_EQ(render_eval_report(r), want);
}

// Returns planted texts in clip order and records what it was given.
class ScriptedTranscriber final : public ClipTranscriber {
 public:
  // One text is needed for every call with samples, because transcribe() takes the front without
  // checking and front() on an empty deque is undefined.
  explicit ScriptedTranscriber(std::deque<std::string> texts) : texts_(std::move(texts)) {}
  Result<ClipTranscript> transcribe(std::span<const float> samples, const std::optional<std::string>& language,
                                    bool translate) override {
    // Refused before a text is taken, so an empty clip does not shift the planted texts of the
    // clips after it.
    if (samples.empty()) return make_error("Audio data is empty");
    sample_counts.push_back(samples.size());
    languages.push_back(language);
    translates.push_back(translate);
    std::string text = texts_.front();
    texts_.pop_front();
    // The 2 is the segment count, which the run test finds again in the report.
    return ClipTranscript{text, 2};
  }
  std::vector<std::size_t> sample_counts;
  std::vector<std::optional<std::string>> languages;
  std::vector<bool> translates;

 private:
  std::deque<std::string> texts_;
};

// Lets the test keep the scripted transcriber the run owns a handle to.
class Forwarding final : public ClipTranscriber {
 public:
  explicit Forwarding(ClipTranscriber& target) : target_(target) {}
  Result<ClipTranscript> transcribe(std::span<const float> samples, const std::optional<std::string>& language,
                                    bool translate) override {
    return target_.transcribe(samples, language, translate);
  }

 private:
  // Not owned: the target must outlive the run that holds this handle.
  ClipTranscriber& target_;
};

// A model cache holding the catalog's whisper-tiny files (contents unused).
void make_whisper_tiny_cache(const std::filesystem::path& cache) {
  // Call this before building ScopedDigestOverrides for the same cache, as the tests below do, so
  // that the files are there when the overrides are made.
  for (const char* f : {"model.safetensors", "tokenizer.json", "config.json", "vocab.json", "tokenizer_config.json",
                        "preprocessor_config.json"}) {
    testing::write_file(cache / "whisper-tiny" / f, "{}");
  }
}

// Six clips in one run: three are transcribed and pass, three fail in different ways. One bad clip
// does not stop the run, and each keeps its place in the report.
TEST(TessavikRun, EspeakClipsWithPlantedEdits) {
  ScratchDir dir("tessavik-run");
  const auto cache = dir.path() / "cache";
  make_whisper_tiny_cache(cache);
  const testing::ScopedDigestOverrides digests(cache, {"whisper-tiny"});
  std::filesystem::copy_file(fixture("en_48k.wav"), dir.path() / "en.wav");
  // A WAV without samples is read without error and fails only in the transcriber, whereas a
  // sample rate of 0 is refused before that.
  testing::write_file(dir.path() / "empty.wav", testing::wav_bytes(1, 1, 16000, 16, ""));
  testing::write_file(dir.path() / "zero.wav", testing::wav_bytes(1, 1, 0, 16, testing::pcm16({1, 2})));
  const std::string manifest = (dir.path() / "set.json").string();
  testing::write_file(manifest, nlohmann::json{
      {"schemaVersion", 3},
      {"description", "planted"},
      {"qualityGates", {{"maxCer", 0.1}, {"maxWer", 0.5}}},
      {"clips", nlohmann::json::array({
           {{"id", "en"}, {"path", "en.wav"}, {"language", "en"}, {"expectedText", "Hello, world!"}},
           {{"id", "de"}, {"path", fixture("de_44k.wav").string()}, {"language", "de"},
            {"expectedText", "Guten Tag"}, {"translate", true}, {"maxCer", 0.3}},
           {{"id", "el"}, {"path", fixture("el_8k.wav").string()}, {"expectedText", "Καλημέρα"}},
           {{"id", "missing"}, {"path", "nope.wav"}, {"expectedText", "x"}},
           {{"id", "empty"}, {"path", "empty.wav"}, {"expectedText", "x"}},
           {{"id", "zero"}, {"path", "zero.wav"}, {"expectedText", "x"}},
       })}}.dump());
  TessavikArgs args;
  args.manifest = manifest;
  args.model_cache = cache.string();
  args.model_id = "whisper-tiny";
  // Neither "out" nor "deeper" exists yet, so the run has to create both levels.
  args.output_json = (dir.path() / "out" / "deeper" / "report.json").string();
  args.fail_on_quality = true;
  // Three texts serve six clips, because the missing, empty and zero-rate files never take one.
  // The first text ends in two bytes of a three-byte character, which are dropped; the last ends
  // in 0xFF, which is replaced.
  ScriptedTranscriber scripted({"Hello word.\xe2\x80", "guten tab", "καλημέρα\xff"});
  std::string seen_dir;
  base::ScopedConsoleCapture console;
  // "hello word": one deletion in 11 code points; "guten tab": 1 in 9;
  // the Greek transcript is invalid UTF-8 and is kept lossily.
  Status status = run_tessavik(args, [&](const std::string& model_dir, const std::string& model_id) {
    seen_dir = model_dir;
    EXPECT_EQ(model_id, "whisper-tiny");
    return std::make_unique<Forwarding>(scripted);
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "One or more multilingual Whisper clips failed quality gates");
  // The report is written and announced although the run returns an error.
  EXPECT_EQ(console.out(), "tessavik wrote " + args.output_json + "\n");
  // One line per clip that failed or did not pass, with its reason, then the gate.
  const std::vector<std::string> err_lines = [&] {
    std::vector<std::string> lines;
    std::istringstream in(console.err());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }();
  // Three failed clips and the gate line; clips that pass are not mentioned.
  ASSERT_EQ(err_lines.size(), 4u) << console.err();
  EXPECT_THAT(err_lines[0], ::testing::StartsWith("tessavik: clip missing failed: Failed to read " +
                                                  (dir.path() / "nope.wav").string() + ": "));
  EXPECT_EQ(err_lines[1], "tessavik: clip empty failed: Audio data is empty");
  EXPECT_EQ(err_lines[2], "tessavik: clip zero failed: Invalid WAV sample rate 0 in " + (dir.path() / "zero.wav").string());
  EXPECT_EQ(err_lines[3], "tessavik: quality gate failed: 3 of 6 clips did not pass");
  EXPECT_EQ(seen_dir, (cache / "whisper-tiny").string());
  // Three entries, as the other clips never get past the empty check. The counts are at 16000
  // samples per second, the rate that audioSeconds divides by: 12605 / 16000 is about 0.788 s.
  EXPECT_EQ(scripted.sample_counts, (std::vector<std::size_t>{12605, 12136, 9942}));
  EXPECT_EQ(scripted.languages, (std::vector<std::optional<std::string>>{"en", "de", std::nullopt}));
  EXPECT_EQ(scripted.translates, (std::vector<bool>{false, true, false}));

  const auto report = nlohmann::json::parse(testing::read_file(args.output_json));
  EXPECT_EQ(report["schemaVersion"], 3);
  EXPECT_EQ(report["modelPath"], (cache / "whisper-tiny").string());
  // This runtime has no accelerator provider and there is no Metal device.
  EXPECT_EQ(report["halProbeStatus"]["lastError"], "GPU probe failed; forcing CPU-limited lane");
  EXPECT_EQ(report["halProbeStatus"]["activeLane"], "cpu_limited");
  const auto& clips = report["clips"];
  ASSERT_EQ(clips.size(), 6u);
  EXPECT_EQ(clips[0]["path"], (dir.path() / "en.wav").string());
  EXPECT_EQ(clips[0]["audioSeconds"], 12605 / 16000.0);
  EXPECT_EQ(clips[0]["actualText"], "Hello word.");  // the cut-off character is dropped
  // 1/11 is about 0.091, under the manifest's 0.1. One of two words is wrong, so the WER is 0.5,
  // which equals its ceiling and still passes.
  EXPECT_EQ(clips[0]["cer"], 1.0 / 11.0);
  EXPECT_EQ(clips[0]["wer"], 0.5);
  EXPECT_EQ(clips[0]["passed"], true);
  EXPECT_EQ(clips[0]["segmentCount"], 2);
  // 1/9 is about 0.111, over the manifest's 0.1 but under this clip's 0.3. Its WER of 1/2 is still
  // measured against the manifest's 0.5.
  EXPECT_EQ(clips[1]["cer"], 1.0 / 9.0);
  EXPECT_EQ(clips[1]["translate"], true);
  EXPECT_EQ(clips[1]["passed"], true);  // its own looser ceiling
  EXPECT_EQ(clips[2]["actualText"], "καλημέρα\xef\xbf\xbd");
  // The replacement character is neither letter nor digit, so normalizing removes it and the match
  // is exact even though actualText keeps it. The WER is null because the reference is a single
  // word.
  EXPECT_EQ(clips[2]["cer"], 0.0);
  EXPECT_EQ(clips[2]["exactMatch"], true);
  EXPECT_EQ(clips[2]["wer"], nullptr);
  EXPECT_EQ(clips[3]["status"], "failed");
  EXPECT_THAT(clips[3]["error"].get<std::string>(),
              ::testing::StartsWith("Failed to read " + (dir.path() / "nope.wav").string() + ": "));
  // The expected text is normalized even when the audio could not be read.
  EXPECT_EQ(clips[3]["normalizedExpected"], "x");
  EXPECT_EQ(clips[4]["error"], "Audio data is empty");
  EXPECT_EQ(clips[4]["audioSeconds"], nullptr);
  EXPECT_EQ(clips[5]["error"], "Invalid WAV sample rate 0 in " + (dir.path() / "zero.wav").string());
  // All three transcribed clips pass, yet the gate fails, because a failed clip also counts as not
  // passed.
  EXPECT_EQ(report["qualityGates"]["passed"], false);
  EXPECT_EQ(report["aggregate"]["okClips"], 3);
  EXPECT_EQ(report["aggregate"]["passedClips"], 3);
  EXPECT_EQ(report["aggregate"]["failedClips"], 3);
}

// Walks through the checks in the order the run makes them: each step cures the previous error and
// so exposes the next. The order of the steps therefore matters.
TEST(TessavikRun, StopsBeforeTheReportOnRunErrors) {
  ScratchDir dir("tessavik-errors");
  const auto cache = dir.path() / "cache";
  const auto manifest = dir.path() / "m.json";
  const std::string clip = R"({"schemaVersion": 1, "clips": [{"id": "a", "path": "a.wav", "expectedText": "x"}]})";
  TessavikArgs args;
  args.manifest = manifest.string();
  args.model_cache = cache.string();
  args.output_json = (dir.path() / "r.json").string();
  // args is captured by reference, so later changes to model_id take effect. The factory reports a
  // test failure if called, which proves that each error comes before a transcriber is made.
  auto run = [&] {
    return run_tessavik(args, [](const std::string&, const std::string&) -> std::unique_ptr<ClipTranscriber> {
      ADD_FAILURE() << "no transcriber expected";
      return nullptr;
    });
  };
  // ASSERT_FALSE returns from this lambda only, so the later steps still run after a failed one.
  auto expect_error = [&](const std::string& want) {
    Status s = run();
    ASSERT_FALSE(s.has_value()) << want;
    EXPECT_THAT(s.error().message(), ::testing::StartsWith(want));
    EXPECT_FALSE(std::filesystem::exists(args.output_json));
  };
  // The manifest has not been written yet at this point.
  expect_error("Failed to read manifest " + manifest.string() + ": ");
  testing::write_file(manifest, "{");
  expect_error("Failed to parse manifest " + manifest.string() + ": ");
  testing::write_file(manifest, R"({"schemaVersion": 1, "clips": []})");
  expect_error("tessavik manifest has no clips");
  testing::write_file(manifest, clip);
  // The cache folder does not exist yet either, so the id is checked against the catalog before
  // any model file is looked for.
  args.model_id = "no-such-model";
  expect_error("Model id not found in catalog: no-such-model; the catalog's ids are: ");
  {
    // Every id of the catalog is named, so a folder name given instead is easy to correct.
    Status s = run();
    ASSERT_FALSE(s.has_value());
    for (const ai::ModelConfig& m : ai::ModelConfig::default_models()) {
      // A catalog entry may have no id; such entries are passed over.
      if (m.id) {
        EXPECT_THAT(s.error().message(), ::testing::HasSubstr(*m.id));
      }
    }
    EXPECT_THAT(s.error().message(), ::testing::HasSubstr("whisper-tiny, "));
  }
  args.model_id = "whisper-large-v3-turbo";
  expect_error("Model file missing: " + (cache / "whisper-large-v3-turbo/model.safetensors").string());
  // These contents are arbitrary and no digest override exists, yet the error is about vocab.json:
  // all files must be present before their contents matter.
  testing::write_file(cache / "whisper-large-v3-turbo/model.safetensors", "x");
  testing::write_file(cache / "whisper-large-v3-turbo/tokenizer.json", "x");
  testing::write_file(cache / "whisper-large-v3-turbo/config.json", "x");
  expect_error("Model companion file missing: " + (cache / "whisper-large-v3-turbo/vocab.json").string());
}

// A transcribed clip over its ceilings is named on standard error with the
// ceiling it broke and what was heard; a manifest without gates prints no
// gate line, and a passing run prints nothing there.
TEST(TessavikRun, ClipsOverTheirCeilingsAreNamedOnStandardError) {
  struct Case {
    std::string name;
    std::string gates;  // the manifest's "qualityGates", or empty for none
    // Pasted unchanged behind the clip's last key, so a non-empty value has to begin with a comma.
    std::string clip_limits;
    std::string heard;
    // The complete standard error text, so an empty string means that nothing may be printed.
    std::string want_err;
  };
  // All are measured against "hello world", 11 characters and 2 words. "hello word" lacks one
  // letter: CER 1/11 = 0.091, WER 1/2. "jello word" has two edits and both words wrong: 2/11 =
  // 0.182 and 1.000. Seventy letters "a" need 11 substitutions and 59 insertions: 70/11 = 6.364,
  // and the quoted text stops after 60.
  const std::vector<Case> cases = {
      {"cer over the manifest's gate", R"({"maxCer": 0.05})", "", "hello word",
       "tessavik: clip en did not pass: CER 0.091 above the limit 0.05 (heard \"hello word\")\n"
       "tessavik: quality gate failed: 1 of 1 clips did not pass\n"},
      {"wer over the clip's own limit", "", R"(, "maxWer": 0.4)", "hello word",
       "tessavik: clip en did not pass: WER 0.500 above the limit 0.4 (heard \"hello word\")\n"},
      {"both over, then the gate", R"({"maxCer": 0.05, "maxWer": 0.2})", "", "jello word",
       "tessavik: clip en did not pass: CER 0.182 above the limit 0.05, WER 1.000 above the limit 0.2 "
       "(heard \"jello word\")\ntessavik: quality gate failed: 1 of 1 clips did not pass\n"},
      {"a long transcript is cut", "", R"(, "maxCer": 0.5)", std::string(70, 'a'),
       "tessavik: clip en did not pass: CER 6.364 above the limit 0.5 (heard \"" + std::string(60, 'a') +
           "…\")\n"},
      {"a pass prints nothing", R"({"maxCer": 0.5})", "", "hello world", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own folder, cache and overrides, so no report or manifest carries over
    // from the previous one.
    ScratchDir dir("tessavik-verdicts");
    make_whisper_tiny_cache(dir.path() / "cache");
    const testing::ScopedDigestOverrides digests(dir.path() / "cache", {"whisper-tiny"});
    std::filesystem::copy_file(fixture("en_48k.wav"), dir.path() / "en.wav");
    const std::string manifest = (dir.path() / "set.json").string();
    // With no gates the "qualityGates" key is left out altogether. The clip can still miss its own
    // limit, but then no gate line follows.
    testing::write_file(manifest, R"({"schemaVersion": 1, )" +
                                      (c.gates.empty() ? std::string() : R"("qualityGates": )" + c.gates + ", ") +
                                      R"("clips": [{"id": "en", "path": "en.wav", "expectedText": "hello world")" +
                                      c.clip_limits + "}]}");
    TessavikArgs args;
    args.manifest = manifest;
    args.model_cache = (dir.path() / "cache").string();
    args.model_id = "whisper-tiny";
    args.output_json = (dir.path() / "report.json").string();
    ScriptedTranscriber scripted({c.heard});
    base::ScopedConsoleCapture console;
    // fail_on_quality is left off, so the run succeeds even where clips miss their ceilings; the
    // verdict shows only in the messages.
    ASSERT_TRUE(run_tessavik(args, [&](const std::string&, const std::string&) {
      return std::make_unique<Forwarding>(scripted);
    }));
    EXPECT_EQ(console.err(), c.want_err);
    EXPECT_EQ(console.out(), "tessavik wrote " + args.output_json + "\n");
  }
}

}  // namespace
}  // namespace zarvo::eval
