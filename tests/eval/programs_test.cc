// The built programs on tiny generated models: exit codes, output lines and
// the report written before a requested failure.
#include <map>
#include <regex>
#include <string_view>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eval/baseline_bench.h"
#include "eval/retrieval_eval.h"
#include "eval/transcription_eval.h"
#include "eval_test_support.h"
#include "platform/system/command_runner.h"

namespace zarvo::eval {
namespace {

using testing::ScratchDir;

platform::system::CommandOutput run_program(std::vector<std::string> argv) {
  platform::system::SystemCommandRunner runner;
  auto out = runner.run(argv, std::chrono::seconds(300));
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out ? *out : platform::system::CommandOutput{};
}

// Standard error without the engines' progress lines ("[Hardware] …",
// "[Whisper] …"), which share it with the programs' own verdict lines.
std::string without_engine_lines(const std::string& err) {
  std::string out;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err[start] != '[') out.append(err, start, end - start);
    start = end;
  }
  return out;
}

void run_script(const std::vector<std::string>& args) {
  platform::system::SystemCommandRunner runner;
  auto run = runner.run(args, std::chrono::seconds(300));
  ASSERT_TRUE(run && run->success()) << "fixture script failed (python3-numpy/onnx installed?): "
                                     << (run ? run->stderr_data : run.error().message());
}

TEST(TessavikProgram, RandomWhisperClipsFailTheirGates) {
  ScratchDir dir("tessavik-program");
  const auto model = dir.path() / "cache" / "whisper-tiny";
  std::filesystem::create_directories(model);
  run_script({ZARVO_FIXTURE_PYTHON, std::string(ZARVO_TEST_SOURCE_DIR) + "/perception/make_whisper_fixture.py",
              "model", model.string()});
  for (const char* f : {"vocab.json", "tokenizer_config.json", "preprocessor_config.json"}) {
    if (!std::filesystem::exists(model / f)) testing::write_file(model / f, "{}");
  }
  std::filesystem::copy_file(testing::fixture("fr_u8.wav"), dir.path() / "fr.wav");
  const auto manifest = dir.path() / "set.json";
  // Generated files are not the catalog's: without an override naming
  // their digests they are refused, each named, before any clip is read.
  testing::write_file(manifest, R"({"schemaVersion": 1, "clips": [{"id": "fr", "path": "fr.wav", "expectedText": "bonjour"}]})");
  auto unchecked = run_program({ZARVO_TESSAVIK, "--manifest", manifest.string(), "--model-cache",
                                (dir.path() / "cache").string(), "--output-json", (dir.path() / "r.json").string(),
                                "--model-id", "whisper-tiny"});
  EXPECT_EQ(unchecked.status.code(), 1);
  EXPECT_THAT(unchecked.stderr_data,
              ::testing::StartsWith("6 model files in " + (dir.path() / "cache").string() +
                                    " do not match the model catalog, so the run did not start:\n"
                                    "  whisper-tiny/model.safetensors (whisper-tiny): SHA-256 "));
  EXPECT_THAT(unchecked.stderr_data,
              ::testing::HasSubstr("\nTo use these files as they are, set ZARVO_MODEL_DIGEST_OVERRIDES to a JSON file "
                                   "holding {\"whisper-tiny/model.safetensors\": \""));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "r.json"));
  const testing::ScopedDigestOverrides digests(dir.path() / "cache", {"whisper-tiny"});
  testing::write_file(manifest, R"({"schemaVersion": 1, "qualityGates": {"maxCer": 0.0},
    "clips": [{"id": "fr", "path": "fr.wav", "language": "en", "expectedText": "bonjour"}]})");
  const auto report = dir.path() / "report.json";
  std::vector<std::string> argv{ZARVO_TESSAVIK, "--manifest", manifest.string(), "--", "--model-cache",
                                (dir.path() / "cache").string(), "--output-json", report.string(),
                                "--model-id", "whisper-tiny"};
  // The clip over its ceiling and the failed gate show on standard error,
  // though the exit status stays 0 without --fail-on-quality. What the
  // random model hears varies, so the clip line is matched up to it.
  auto expect_verdicts = [](const std::string& all, const std::string& last) {
    const std::string err = without_engine_lines(all);
    const std::size_t heard = err.find(" (heard \"");
    ASSERT_NE(heard, std::string::npos) << err;
    EXPECT_THAT(err.substr(0, heard), ::testing::StartsWith("tessavik: clip fr did not pass: CER "));
    EXPECT_THAT(err.substr(0, heard), ::testing::EndsWith(" above the limit 0"));
    EXPECT_THAT(err, ::testing::EndsWith("\")\ntessavik: quality gate failed: 1 of 1 clips did not pass\n" + last));
  };
  auto plain = run_program(argv);
  EXPECT_EQ(plain.status.code(), 0) << plain.stderr_data;
  // Standard output holds the result alone; the engine's lines go with the
  // verdicts to standard error.
  EXPECT_EQ(plain.stdout_data, "tessavik wrote " + report.string() + "\n");
  expect_verdicts(testing::without_override_warnings(plain.stderr_data), "");
  const auto written = nlohmann::json::parse(testing::read_file(report));
  EXPECT_EQ(written["clips"][0]["passed"], false) << written.dump(2);
  EXPECT_EQ(written["qualityGates"]["passed"], false);

  std::filesystem::remove(report);
  argv.push_back("--fail-on-quality");
  auto failing = run_program(argv);
  EXPECT_EQ(failing.status.code(), 1);
  EXPECT_EQ(failing.stdout_data, "tessavik wrote " + report.string() + "\n");
  expect_verdicts(testing::without_override_warnings(failing.stderr_data),
                  "One or more multilingual Whisper clips failed quality gates\n");
  EXPECT_TRUE(std::filesystem::exists(report));

  auto help = run_program({ZARVO_TESSAVIK, "--", "-h", "--bogus"});
  EXPECT_EQ(help.status.code(), 0);
  EXPECT_EQ(help.stdout_data,
            "Usage: tessavik --manifest <path> --model-cache <dir> --output-json <path> [--model-id id] "
            "[--fail-on-quality]\n");
  // A command line that cannot be used exits 2, a failed run 1.
  auto none = run_program({ZARVO_TESSAVIK});
  EXPECT_EQ(none.status.code(), 2);
  EXPECT_EQ(none.stderr_data, "Missing --manifest\n" + std::string(kTessavikUsage) + "\n");
}

}  // namespace
}  // namespace zarvo::eval

namespace zarvo::eval {
namespace {

TEST(RumbelowProgram, TinyBertBaselineAndItsOnnxExportAsCandidate) {
  ScratchDir dir("rumbelow-program");
  const auto model = dir.path() / "cache" / "minilm-l6-v2";
  std::filesystem::create_directories(model);
  run_script({ZARVO_FIXTURE_PYTHON, std::string(ZARVO_TEST_SOURCE_DIR) + "/ai/make_bert_fixture.py", model.string(),
              "--onnx"});
  const testing::ScopedDigestOverrides digests(dir.path() / "cache", {"minilm-l6-v2"});
  const auto manifest = dir.path() / "set.json";
  testing::write_file(manifest, R"({"schemaVersion": 2, "topK": 2,
    "gates": {"minMeanQueryVectorCosine": 0.999, "maxCandidateMrrDrop": 0.0},
    "documents": [{"id": "d1", "text": "the cat sat on the mat"}, {"id": "d2", "text": "a red car"},
                  {"id": "d3", "text": "quick brown fox"}],
    "queries": [{"id": "q1", "text": "cat on mat", "relevantDocumentIds": ["d1"]},
                {"id": "q2", "text": "blue car", "relevantDocumentIds": ["d2"]}]})");
  const auto report = dir.path() / "out" / "report.json";
  std::vector<std::string> argv{ZARVO_RUMBELOW, "--manifest", manifest.string(), "--model-cache",
                                (dir.path() / "cache").string(), "--output-json", report.string(),
                                "--candidate-onnx-file", "model.onnx", "--fail-on-gate"};
  auto run = run_program(argv);
  EXPECT_EQ(run.status.code(), 0) << run.stderr_data;
  EXPECT_EQ(run.stdout_data, "rumbelow wrote " + report.string() + "\n");
  const auto written = nlohmann::json::parse(testing::read_file(report));
  EXPECT_EQ(written["status"], "passed") << written.dump(2);
  EXPECT_EQ(written["candidate"]["id"], "minilm-onnx-candidate");
  EXPECT_EQ(written["comparison"]["top1MatchRate"], 1.0);
  EXPECT_EQ(written["gates"]["checks"].size(), 2u);

  // Require a candidate, give none: the report is written, then exit 1.
  // Each failed gate is named on standard error with its value and bound.
  testing::write_file(manifest, R"({"schemaVersion": 2, "gates": {"requireCandidate": true, "minBaselineMrr": 2},
    "documents": [["d1", "a red car"]], "queries": [["q1", "car", ["d1"]]]})");
  std::filesystem::remove(report);
  auto gated = run_program({ZARVO_RUMBELOW, "--manifest", manifest.string(), "--model-cache",
                            (dir.path() / "cache").string(), "--output-json", report.string(), "--fail-on-gate"});
  EXPECT_EQ(gated.status.code(), 1);
  EXPECT_EQ(gated.stdout_data, "rumbelow wrote " + report.string() + "\n");
  EXPECT_EQ(without_engine_lines(testing::without_override_warnings(gated.stderr_data)),
            "rumbelow: gate require_candidate failed: no candidate runtime was evaluated\n"
            "rumbelow: gate min_baseline_mrr failed: 1 (needs >= 2)\n"
            "rumbelow gates failed\n");
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(report))["status"], "failed");

  auto dash = run_program({ZARVO_RUMBELOW, "--", "--manifest", manifest.string()});
  EXPECT_EQ(dash.status.code(), 2);
  EXPECT_EQ(dash.stderr_data, "Unknown argument '--'\n" + std::string(kRumbelowUsage) + "\n");
  auto help = run_program({ZARVO_RUMBELOW, "--help"});
  EXPECT_EQ(help.status.code(), 0);
  EXPECT_EQ(help.stdout_data,
            "Usage: rumbelow --manifest <path> --model-cache <dir> --output-json <path> [--candidate-onnx-file file] "
            "[--fail-on-gate]\n");
}

// A model cache in `dir` holding the tiny MiniLM-shaped sentence model.
std::filesystem::path tiny_minilm_cache(const ScratchDir& dir) {
  const auto cache = dir.path() / "cache";
  std::filesystem::create_directories(cache / "minilm-l6-v2");
  run_script({ZARVO_FIXTURE_PYTHON, std::string(ZARVO_TEST_SOURCE_DIR) + "/ai/make_bert_fixture.py",
              (cache / "minilm-l6-v2").string(), "--onnx"});
  return cache;
}

TEST(KalimborProgram, TinyMiniLmProbesAndACacheLeftUntouched) {
  ScratchDir dir("kalimbor-program");
  const auto cache = tiny_minilm_cache(dir);
  std::map<std::string, std::string> before;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(cache)) {
    if (entry.is_regular_file()) before[entry.path().string()] = testing::read_file(entry.path());
  }
  const auto manifest = dir.path() / "manifest.json";
  testing::write_file(manifest, R"({"schemaVersion": 1, "defaultWarmIterations": 1, "probes": [
    {"id": "st", "modelId": "minilm-l6-v2", "runtime": "embedding", "warmIterations": 0},
    {"id": "onnx", "modelId": "minilm-l6-v2", "runtime": "embedding-onnx"},
    {"id": "asr", "modelId": "minilm-l6-v2", "runtime": "whisper"}]})");
  const auto report = dir.path() / "report.json";
  auto run = run_program({ZARVO_KALIMBOR, "--manifest", manifest.string(), "--model-cache", cache.string(),
                          "--output-json", report.string(), "--emit-vectors"});
  EXPECT_EQ(run.status.code(), 0) << run.stderr_data;
  EXPECT_EQ(run.stdout_data, "kalimbor wrote " + report.string() + "\n");
  const auto written = nlohmann::json::parse(testing::read_file(report));
  const auto& probes = written["probes"];
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_EQ(probes[0]["status"], "ok") << probes[0].dump(2);
  EXPECT_EQ(probes[0]["metrics"]["warmInferenceMs"].size(), 0u);
  EXPECT_EQ(probes[1]["status"], "ok") << probes[1].dump(2);
  EXPECT_EQ(probes[1]["metrics"]["warmInferenceMs"].size(), 1u);
  const auto& a = probes[0]["metrics"]["vectors"]["text"];
  const auto& b = probes[1]["metrics"]["vectors"]["text"];
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GT(a.size(), 0u);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i].get<double>(), b[i].get<double>(), 1e-5) << i;
  EXPECT_EQ(probes[2]["status"], "failed");
  EXPECT_THAT(probes[2]["error"].get<std::string>(), ::testing::StartsWith("Failed to load native engine: "));
  // Its failure shows on standard error too, though the exit status is 0.
  EXPECT_EQ(without_engine_lines(run.stderr_data),
            "kalimbor: probe asr (minilm-l6-v2) failed: " + probes[2]["error"].get<std::string>() + "\n");
  std::map<std::string, std::string> after;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(cache)) {
    if (entry.is_regular_file()) after[entry.path().string()] = testing::read_file(entry.path());
  }
  EXPECT_EQ(before, after);
}

// What kalimbor reads and finds wrong is said on standard error, each in one
// line, while the report and the exit status stay as they are: an
// `--include` name no probe has, vectors of another length than
// `expectedDim`, a model cache that does not exist (and which of its files
// are missing, not "missing, empty or wrong digest"); a digest override is
// said only of a file that is checked against it.
TEST(KalimborProgram, ChecksItReadsAreSaidOnStandardError) {
  ScratchDir dir("kalimbor-checks");
  const auto cache = tiny_minilm_cache(dir);
  const auto manifest = dir.path() / "manifest.json";
  testing::write_file(manifest, R"({"schemaVersion": 1, "probes": [
    {"id": "sentence", "modelId": "minilm-l6-v2", "runtime": "embedding", "warmIterations": 0, "expectedDim": 1},
    {"id": "asr", "modelId": "whisper-tiny", "runtime": "whisper"}]})");
  // The digests of the sentence model's files, which the run checks
  // (--verify-sha), and one of a model the run never opens.
  const auto overrides = dir.path() / "overrides.json";
  const ai::ModelConfig minilm = *ai::ModelCatalog::built_in().find_by_id("minilm-l6-v2");
  std::vector<std::string> files{minilm.filename};
  for (const ai::AdditionalFile& extra : minilm.additional_files) files.push_back(extra.path);
  std::string entries;
  for (const std::string& file : files) {
    entries += "\"" + file + "\": \"" + base::sha256_hex(testing::read_file(cache / file)) + "\", ";
  }
  testing::write_file(overrides, "{" + entries + "\"whisper-tiny/model.safetensors\": \"" + std::string(64, 'a') + "\"}");
  const auto report = dir.path() / "report.json";
  auto run = run_program({"env", "ZARVO_MODEL_DIGEST_OVERRIDES=" + overrides.string(), ZARVO_KALIMBOR, "--manifest",
                          manifest.string(), "--model-cache", cache.string(), "--output-json", report.string(),
                          "--include", "sentence, sentense", "--fail-on-missing", "--verify-sha"});
  EXPECT_EQ(run.status.code(), 0) << run.stderr_data;
  const auto written = nlohmann::json::parse(testing::read_file(report));
  const auto& probe = written["probes"][0];
  ASSERT_EQ(probe["status"], "ok") << probe.dump(2);
  const auto& dim = probe["metrics"]["vector"]["dim"];
  EXPECT_EQ(dim["dimensionMatches"], false);
  EXPECT_EQ(written["probes"][1]["status"], "skipped_disabled");
  const std::string err = without_engine_lines(run.stderr_data);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < err.size();) {
    const std::size_t end = err.find('\n', start);
    lines.push_back(err.substr(start, end - start));
    start = end == std::string::npos ? err.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), files.size() + 2) << err;
  EXPECT_EQ(lines[0],
            "kalimbor: --include sentense names no probe of the manifest (the manifest's probes, by id (model id): "
            "sentence (minilm-l6-v2), asr (whisper-tiny))");
  // Each file checked against an override once, and none of the model that
  // is not probed.
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_THAT(lines[1 + i], ::testing::HasSubstr("Model file " + files[i] + " is verified against an overriding "
                                                   "digest "));
  }
  EXPECT_EQ(lines.back(), "kalimbor: probe sentence (minilm-l6-v2) ok, but its vector has " +
                          std::to_string(dim["actualDim"].get<std::uint64_t>()) + " values, not the expectedDim of 1");

  // A cache folder that does not exist: said once, and each file as missing;
  // no file is checked, so no override is said.
  const auto nowhere = dir.path() / "no-such-cache";
  auto missing = run_program({"env", "ZARVO_MODEL_DIGEST_OVERRIDES=" + overrides.string(), ZARVO_KALIMBOR,
                              "--manifest", manifest.string(), "--model-cache", nowhere.string(), "--output-json",
                              report.string(), "--include", "asr", "--verify-sha"});
  EXPECT_EQ(missing.status.code(), 0) << missing.stderr_data;
  EXPECT_EQ(without_engine_lines(missing.stderr_data),
            "kalimbor: the model cache " + nowhere.string() +
                " does not exist; every file of the probes' models is missing from it\n"
                "kalimbor: probe asr (whisper-tiny) missing_bundle: Model bundle is incomplete or failed checksum "
                "validation (missing: whisper-tiny/model.safetensors, whisper-tiny/tokenizer.json, whisper-tiny/config.json, "
                "whisper-tiny/vocab.json, whisper-tiny/tokenizer_config.json, whisper-tiny/preprocessor_config.json)\n");
}

}  // namespace
}  // namespace zarvo::eval

namespace zarvo::eval {
namespace {

// Each program prints "<name> <version>" for --version, before anything on
// the command line is checked, and refuses an unknown option or a missing
// one with exit 2 and its usage line after the error.
TEST(EvaluationPrograms, VersionAndUnknownOptions) {
  const std::tuple<const char*, const char*, std::string_view> programs[] = {
      {ZARVO_KALIMBOR, "kalimbor", kKalimborUsage},
      {ZARVO_TESSAVIK, "tessavik", kTessavikUsage},
      {ZARVO_RUMBELOW, "rumbelow", kRumbelowUsage}};
  for (const auto& [path, name, usage] : programs) {
    auto version = run_program({path, "--manifest", "/missing.json", "--version"});
    EXPECT_EQ(version.status.code(), 0) << name;
    EXPECT_TRUE(std::regex_match(version.stdout_data, std::regex(std::string(name) + " [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.stdout_data;
    EXPECT_EQ(version.stderr_data, "") << name;
    auto unknown = run_program({path, "--manifest=/missing.json", "--verbose"});
    EXPECT_EQ(unknown.status.code(), 2) << name;
    EXPECT_EQ(unknown.stdout_data, "") << name;
    EXPECT_EQ(unknown.stderr_data, "Unknown argument '--verbose'\n" + std::string(usage) + "\n") << name;
    auto none = run_program({path});
    EXPECT_EQ(none.status.code(), 2) << name;
    EXPECT_EQ(none.stdout_data, "") << name;
    EXPECT_EQ(none.stderr_data, "Missing --manifest\n" + std::string(usage) + "\n") << name;
  }
}

// A key the manifest does not know (a misspelt gate, ceiling or setting) is
// refused in one line that lists the known keys, before any model is read:
// skipped, it would let a gate pass unread.
TEST(ManifestPrograms, AnUnknownKeyIsRefusedInOneLineListingTheKnownOnes) {
  ScratchDir dir("unknown-keys");
  const auto cache = dir.path() / "cache";
  std::filesystem::create_directories(cache);
  const auto manifest = dir.path() / "set.json";
  const auto report = dir.path() / "report.json";
  struct Case {
    const char* program;
    std::string manifest;
    std::vector<std::string> extra;
    std::string line;
  } cases[] = {
      {ZARVO_TESSAVIK,
       R"({"schemaVersion": 1, "qualityGates": {"maxCER": 0.5}, "clips": [{"id": "a", "path": "a.wav", "expectedText": "x"}]})",
       {"--fail-on-quality"},
       "Failed to parse manifest " + manifest.string() +
           ": unknown field `maxCER`, expected `maxCer` or `maxWer` at line 1 column 46\n"},
      {ZARVO_RUMBELOW,
       R"({"schemaVersion": 1, "gates": {"min_baseline_mrr": 0.99}, "documents": [["d1", "t"]], "queries": [["q1", "t", ["d1"]]]})",
       {"--fail-on-gate"},
       "Failed to parse manifest " + manifest.string() +
           ": unknown field `min_baseline_mrr`, expected one of `requireCandidate`, `minBaselineMrr`, "
           "`minCandidateMrr`, `minCandidateRecallAtK`, `maxCandidateMrrDrop`, `maxCandidateRecallAtKDrop`, "
           "`minMeanTopKOverlap`, `minMeanQueryVectorCosine` at line 1 column 49\n"},
      {ZARVO_KALIMBOR,
       R"({"schemaVersion": 1, "probes": [{"id": "s", "modelId": "minilm-l6-v2", "runtime": "embedding", "expectedDimension": 384}]})",
       {},
       "Failed to parse manifest " + manifest.string() +
           ": unknown field `expectedDimension`, expected one of `id`, `modelId`, `runtime`, `enabled`, "
           "`expectedDim`, `sampleText`, `warmIterations`, `audioSeconds`, `onnxFile`, `notes` at line 1 column "
           "114\n"},
  };
  for (const Case& c : cases) {
    testing::write_file(manifest, c.manifest);
    std::vector<std::string> argv{c.program, "--manifest", manifest.string(), "--model-cache", cache.string(),
                                  "--output-json", report.string()};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    auto run = run_program(argv);
    EXPECT_EQ(run.status.code(), 1) << c.program;
    EXPECT_EQ(run.stdout_data, "") << c.program;
    EXPECT_EQ(run.stderr_data, c.line) << c.program;
    EXPECT_FALSE(std::filesystem::exists(report)) << c.program;
  }
}

}  // namespace
}  // namespace zarvo::eval
