// The baseline bench without models: manifest reading, selection, the command
// line, bundle checks, the report's form and a run over an empty cache.
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/model_catalog.h"
#include "base/console.h"
#include "base/hash.h"
#include "base/json/dump.h"
#include "eval/baseline_bench.h"
#include "eval/baseline_manifest.h"
#include "eval/baseline_probes.h"
#include "eval/baseline_report.h"
#include "eval/startup_probe.h"
#include "eval_test_support.h"

namespace zarvo::eval {
namespace {

using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::read_file;
using testing::write_file;

// Sets the three required fields only. The optional ones stay unset, and an unset enabled counts
// as enabled in selected_probe.
ProbeSpec make_spec(std::string id, std::string model_id, std::string runtime) {
  ProbeSpec spec;
  spec.id = std::move(id);
  spec.model_id = std::move(model_id);
  spec.runtime = std::move(runtime);
  return spec;
}

// Builds balanced empty arrays: depth 2 gives [[]]. With 100000 levels, a reader that descended
// into the value could exhaust the stack.
std::string nested(int depth) {
  std::string open(static_cast<std::size_t>(depth), '[');
  std::string close(static_cast<std::size_t>(depth), ']');
  return open + close;
}

TEST(BaselineManifest, ReadsObjectAndArrayForms) {
  // The third probe is in array form, where position stands for the key, in the order id, modelId,
  // runtime, enabled, expectedDim, sampleText, warmIterations, audioSeconds, onnxFile, notes. So
  // 384 in the fifth place is the expected dimension and 2 in the seventh the warm iterations.
  auto m = parse_baseline_manifest(R"({"schemaVersion":1,"defaultWarmIterations":5,"probes":[
    {"id":"asr-tiny","modelId":"whisper-tiny","runtime":"whisper","warmIterations":0,"audioSeconds":3},
    {"id":"clap-general","modelId":"clap-larger-general","runtime":"clap","enabled":false,"notes":"slow on CPU"},
    ["minilm-text","minilm-l6-v2","embedding-onnx",null,384,null,2,null,null,null]]})");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->probes.size(), 3u);
  EXPECT_EQ(m->schema_version, 1u);
  EXPECT_EQ(m->probes[0].audio_seconds, 3.0);
  EXPECT_EQ(m->probes[1].notes, "slow on CPU");
  EXPECT_EQ(m->probes[2].expected_dim, 384u);
  EXPECT_FALSE(m->probes[2].enabled.has_value());
  // A probe's own count wins, even 0; without one the manifest default of 5 applies, and without
  // either the count is 3.
  EXPECT_EQ(warm_iteration_count(m->probes[0], m->default_warm_iterations), 0u);
  EXPECT_EQ(warm_iteration_count(m->probes[1], m->default_warm_iterations), 5u);
  EXPECT_EQ(warm_iteration_count(m->probes[2], m->default_warm_iterations), 2u);
  EXPECT_EQ(warm_iteration_count(m->probes[1], std::nullopt), 3u);

  // The manifest itself can be an array too: schema version, default warm iterations, probes.
  auto array = parse_baseline_manifest(R"([7, null, []])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->schema_version, 7u);
  EXPECT_TRUE(array->probes.empty());
  // The largest unsigned 32-bit number still fits; the refusal table below takes one more,
  // 4294967296, and gets an error.
  auto max = parse_baseline_manifest(R"({"schemaVersion":4294967295,"probes":[]})");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->schema_version, 4294967295u);
}

TEST(BaselineManifest, UnknownKeysAreRefusedNamingTheKnownOnes) {
  // A misspelt key would leave its setting unapplied without a word.
  struct Case {
    std::string text;
    std::string message;
  };
  // Column 40 of the first text is the closing quote of the key comment: everything up to the
  // comma before it takes 31 characters and the quoted key 9. The second message stops after the
  // word column, so the number there is left open.
  const std::vector<Case> cases = {
      {R"({"schemaVersion":1,"probes":[],"comment":"x"})",
       "unknown field `comment`, expected one of `schemaVersion`, `defaultWarmIterations`, `probes` at line 1 "
       "column 40"},
      {R"({"schemaVersion":1,"probes":[{"id":"a","modelId":"m","runtime":"r","expectedDimension":384}]})",
       "unknown field `expectedDimension`, expected one of `id`, `modelId`, `runtime`, `enabled`, `expectedDim`, "
       "`sampleText`, `warmIterations`, `audioSeconds`, `onnxFile`, `notes` at line 1 column "},
      // Refused at the key, before a value of any depth is read.
      {R"({"schemaVersion":1,"probes":[],"x":)" + nested(100000) + "}", "unknown field `x`, expected one of "},
  };
  for (const Case& c : cases) {
    auto m = parse_baseline_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_THAT(m.error().message(), HasSubstr(c.message)) << c.text;
  }
}

TEST(BaselineManifest, RefusalsNameTheProblemAndItsPosition) {
  // The required fields without braces, so that a case can append its own field and close the
  // object itself.
  const std::string probe = R"("id":"a","modelId":"m","runtime":"r")";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({})", "missing field `schemaVersion` at line 1 column 2"},
      {R"({"schemaVersion":1,"probes":[{"id":"a","model_id":"m","runtime":"r"}]})", "unknown field `model_id`"},
      {R"({"schemaVersion":1,"probes":[{)" + probe + R"(,"id":"b"}]})", "duplicate field `id`"},
      {R"({"schemaVersion":1,"probes":[{)" + probe + R"(,"enabled":null,"enabled":true}]})",
       "duplicate field `enabled`"},
      {R"({"schemaVersion":1,"probes":[["a","m","r",null,null,null,null,null,null]]})",
       "invalid length 9, expected struct ProbeSpec with 10 elements"},
      {R"({"schemaVersion":1,"probes":[["a","m"]]})", "invalid length 2, expected struct ProbeSpec with 10 elements"},
      {R"([1])", "invalid length 1, expected struct BaselineManifest with 3 elements"},
      {R"({"schemaVersion":1,"probes":[["a","m","r",null,null,null,null,null,null,null,1]]})", "trailing characters"},
      {R"({"schemaVersion":1,"probes":[]} x)", "trailing characters at line 1 column 33"},
      {R"({"schemaVersion":1,"probes":[],})", "trailing comma"},
      {R"({"schemaVersion":1,"probes":[{)" + probe + R"(},]})", "trailing comma"},
      {R"({"schemaVersion":4294967296,"probes":[]})", "invalid value"},
      {R"({"schemaVersion":-1,"probes":[]})", "invalid value"},
      {R"({"schemaVersion":1.0,"probes":[]})", "invalid type"},
      {R"({"schemaVersion":"1","probes":[]})", "invalid type"},
      {R"({"schemaVersion":1,"probes":[{"id":null,"modelId":"m","runtime":"r"}]})", "invalid type"},
      {R"({"schemaVersion":1,"probes":["a"]})", "struct ProbeSpec"},
      {R"({"schemaVersion":1,"probes":[{)" + probe + R"(,"expectedDim":384.0}]})", "invalid type"},
      {"\xEF\xBB\xBF{\"schemaVersion\":1,\"probes\":[]}", "at line 1 column"},
      {"{\"schemaVersion\":1,\n\"probes\":[{\"id\":\"a\"}]}", "missing field `modelId` at line 2 column 20"},
  };
  for (const Case& c : cases) {
    auto m = parse_baseline_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_THAT(m.error().message(), HasSubstr(c.message)) << c.text;
    EXPECT_THAT(m.error().message(), HasSubstr(" at line ")) << c.text;
  }
  // Null in an optional field reads as absent, unlike null in id, which the table refuses. A whole
  // number is fine for audioSeconds.
  auto nulls = parse_baseline_manifest(R"({"schemaVersion":1,"defaultWarmIterations":null,"probes":[{)" + probe +
                                       R"(,"notes":null,"audioSeconds":2}]})");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_FALSE(nulls->default_warm_iterations);
  EXPECT_FALSE(nulls->probes[0].notes);
  EXPECT_EQ(nulls->probes[0].audio_seconds, 2.0);
}

TEST(BaselineManifest, SelectionByEnabledOrIncludeSet) {
  ProbeSpec asr = make_spec("asr-tiny", "whisper-tiny", "whisper");
  ProbeSpec clap = make_spec("clap-general", "clap-larger-general", "clap");
  clap.enabled = false;
  ProbeSpec text = make_spec("minilm-text", "minilm-l6-v2", "embedding-onnx");
  text.enabled = true;
  struct Case {
    std::optional<IncludeSet> include;
    std::array<bool, 3> selected;
  };
  // Without a set, the enabled flag decides and unset means yes. With a set, the flag is ignored
  // and a probe is taken if its id or its model id is in it: the disabled clap is picked by id,
  // asr by its model id. The match minds case, and an empty set picks nothing, unlike no set.
  const std::vector<Case> cases = {
      {std::nullopt, {true, false, true}},
      {IncludeSet{"clap-general", "whisper-tiny"}, {true, true, false}},
      {IncludeSet{"MINILM-TEXT"}, {false, false, false}},
      {IncludeSet{}, {false, false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selected_probe(asr, c.include), c.selected[0]);
    EXPECT_EQ(selected_probe(clap, c.include), c.selected[1]);
    EXPECT_EQ(selected_probe(text, c.include), c.selected[2]);
  }
}

TEST(KalimborArgs, TableOfCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: parses; "help": asks for usage
  };
  // Arguments are read from left to right and the first problem ends the reading, so --bogus is
  // reported although -h follows. Required options are looked for after that, in the order
  // manifest, model cache, output. An option takes the next argument as its value even if it looks
  // like an option, so in the last case the manifest is named -h.
  const std::vector<Case> cases = {
      {{}, "Missing --manifest"},
      {{"--bogus", "-h"}, "Unknown argument '--bogus'"},
      {{"--manifest", "m", "-h"}, "help"},
      // "--name=value" is "--name value"; a flag takes none.
      {{"--manifest=m"}, "Missing --model-cache"},
      {{"--manifest=m", "--model-cache=c", "--output-json=o"}, ""},
      {{"--verify-sha=yes"}, "--verify-sha takes no value: '--verify-sha=yes'"},
      {{"--bogus=1"}, "Unknown argument '--bogus=1'"},
      {{""}, "Unknown argument ''"},
      {{"--manifest", "m", "--model-cache", "c", "--output-json"}, "Missing value for --output-json"},
      {{"--verify-sha", "true"}, "Unknown argument 'true'"},
      {{"--output-json", "o", "--model-cache", "c"}, "Missing --manifest"},
      {{"--manifest", "m", "--output-json", "o"}, "Missing --model-cache"},
      {{"--manifest", "m", "--model-cache", "c"}, "Missing --output-json"},
      {{"--manifest", "-h", "--model-cache", "c", "--output-json", "o"}, ""},
  };
  for (const Case& c : cases) {
    // The result has two layers: an error, or success that holds either the arguments or nothing
    // when usage was asked for.
    auto parsed = parse_kalimbor_args(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed && *parsed) << c.error;
    } else if (c.error == "help") {
      ASSERT_TRUE(parsed);
      EXPECT_FALSE(*parsed);
    } else {
      ASSERT_FALSE(parsed) << c.error;
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
  // A repeated option replaces the earlier one: b wins over a, and the include list x is dropped,
  // not merged. The list is split at commas, trimmed, and rid of blanks and repeats, so " one ,,
  // two,one , " gives one and two.
  auto full = parse_kalimbor_args(std::vector<std::string>{
      "--manifest", "a", "--manifest", "b", "--model-cache", "c", "--output-json", "o", "--include", "x", "--include",
      " one ,, two,one , ", "--verify-sha", "--verify-sha", "--catalog-only", "--fail-on-missing", "--emit-vectors"});
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->manifest_path, "b");
  EXPECT_EQ((*full)->include_ids, (IncludeSet{"one", "two"}));
  EXPECT_TRUE((*full)->verify_sha && (*full)->catalog_only && (*full)->fail_on_missing && (*full)->emit_vectors);
  // A list of nothing but commas and spaces gives an empty set, not an absent one; by the
  // selection rule such a run picks no probe.
  auto commas = parse_kalimbor_args(std::vector<std::string>{"--manifest", "a", "--model-cache", "c", "--output-json",
                                                             "o", "--include", " , ,"});
  ASSERT_TRUE(commas && *commas);
  ASSERT_TRUE((*commas)->include_ids);
  EXPECT_TRUE((*commas)->include_ids->empty());
  // "--version" where an option is asks for the version alone.
  auto version = parse_kalimbor_args(std::vector<std::string>{"--manifest", "m", "--version", "--bogus"});
  // Reading stops at --version: neither the unknown option after it nor the missing model cache is
  // reported.
  ASSERT_TRUE(version && *version);
  EXPECT_TRUE((*version)->version);
}

TEST(BundleChecks, FilesDirectoriesLinksAndDigests) {
  ScratchDir dir("bundle-checks");
  write_file(dir.path() / "m/model.bin", "weights");
  write_file(dir.path() / "m/empty.bin", "");
  std::filesystem::create_directories(dir.path() / "m/folder.bin");
  std::filesystem::create_symlink("model.bin", dir.path() / "m/link.bin");
  std::filesystem::create_symlink("nowhere.bin", dir.path() / "m/dangling.bin");
  const std::string digest = base::sha256_hex(std::string_view("weights"));
  std::string upper = digest;
  // toupper is undefined for negative values other than EOF, hence the detour through unsigned
  // char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // No value in matches means that nothing was compared; false also covers an expected digest
  // whose path turns out, on verifying, not to be a regular file.
  struct Case {
    std::string path;
    std::optional<std::string> expected;
    bool verify;
    bool exists, is_file;
    std::optional<std::string> actual;
    std::optional<bool> matches;
    bool passes;
  };
  // Without verify no file is hashed and even a wrong digest passes. With it, the digest is
  // compared without regard to case, a 63-digit one cannot match, and a file with no expected
  // digest is hashed but passes unjudged. A dangling link counts as missing, a directory exists
  // but is no file, and an empty file fails even though its digest is right.
  const std::vector<Case> cases = {
      {"m/model.bin", digest, false, true, true, std::nullopt, std::nullopt, true},
      {"m/model.bin", std::string(64, '0'), false, true, true, std::nullopt, std::nullopt, true},
      {"m/model.bin", upper, true, true, true, digest, true, true},
      {"m/model.bin", std::string(64, '0'), true, true, true, digest, false, false},
      {"m/model.bin", digest.substr(1), true, true, true, digest, false, false},
      {"m/model.bin", std::nullopt, true, true, true, digest, std::nullopt, true},
      {"m/link.bin", digest, true, true, true, digest, true, true},
      {"m/dangling.bin", digest, true, false, false, std::nullopt, false, false},
      {"m/missing.bin", std::nullopt, false, false, false, std::nullopt, std::nullopt, false},
      {"m/folder.bin", digest, true, true, false, std::nullopt, false, false},
      {"m/empty.bin", base::sha256_hex(std::string_view()), true, true, true, base::sha256_hex(std::string_view()),
       true, false},
  };
  for (const Case& c : cases) {
    FileCheck check = check_file(dir.path(), c.path, c.expected, c.verify);
    EXPECT_EQ(check.relative_path, c.path);
    EXPECT_EQ(check.exists, c.exists) << c.path;
    EXPECT_EQ(check.is_file, c.is_file) << c.path;
    // A size is reported for whatever exists, a directory included.
    EXPECT_EQ(check.size_bytes.has_value(), c.exists) << c.path;
    EXPECT_EQ(check.expected_sha256, c.expected) << c.path;
    EXPECT_EQ(check.actual_sha256, c.actual) << c.path;
    EXPECT_EQ(check.sha256_matches, c.matches) << c.path;
    EXPECT_EQ(check.passes(), c.passes) << c.path;
  }
  EXPECT_EQ(check_file(dir.path(), "m/model.bin", std::nullopt, false).size_bytes, 7u);
}

TEST(BundleChecks, ReadyOnlyWhenEveryFilePasses) {
  ScratchDir dir("bundle-ready");
  ai::ModelConfig record;
  record.id = "x";
  record.filename = "x/main.bin";
  record.additional_files = {{"x/a.json", "https://example.invalid/a"}, {"x/b.json", "https://example.invalid/b"}};
  const std::string main_digest = base::sha256_hex(std::string_view("main"));
  record.sha256 = main_digest;
  // Only x/a.json has a digest in the catalog's table, and the main file has its own in the
  // record; x/b.json has none, so for it being there with some content is enough.
  ai::ModelCatalog catalog({"https://example.invalid", "o/n", std::string(40, 'a')}, {record},
                           {{"x/a.json", base::sha256_hex(std::string_view("a"))}});
  write_file(dir.path() / "x/main.bin", "main");
  write_file(dir.path() / "x/a.json", "a");
  BundleReport missing = check_bundle(dir.path(), record, catalog, true);
  EXPECT_FALSE(missing.ready);
  ASSERT_EQ(missing.additional.size(), 2u);
  EXPECT_TRUE(missing.main.passes());
  EXPECT_EQ(missing.additional[0].sha256_matches, true);
  EXPECT_FALSE(missing.additional[1].exists);
  write_file(dir.path() / "x/b.json", "b");
  EXPECT_TRUE(check_bundle(dir.path(), record, catalog, true).ready);
  write_file(dir.path() / "x/a.json", "changed");
  EXPECT_FALSE(check_bundle(dir.path(), record, catalog, true).ready);
  EXPECT_TRUE(check_bundle(dir.path(), record, catalog, false).ready);
  // This empties the local record, not the copy in the catalog; check_bundle goes by the record it
  // is given. The list still shows as an empty array in the report, not as null.
  record.additional_files.clear();
  BundleReport alone = check_bundle(dir.path(), record, catalog, false);
  EXPECT_TRUE(alone.ready);
  EXPECT_EQ(alone.to_json()["additional"], nlohmann::ordered_json::array());
}

TEST(BaselineProbes, SharedHelpers) {
  EXPECT_EQ(json::dump(nlohmann::ordered_json::parse(dim_status(std::nullopt, 384).dump())),
            R"({"actualDim":384,"dimensionMatches":null,"expectedDim":null})");
  EXPECT_EQ(dim_status(512, 384)["dimensionMatches"], false);
  EXPECT_EQ(dim_status(384, 384)["dimensionMatches"], true);
  ProbeSpec spec;
  EXPECT_EQ(sample_text(spec), "A person walks through a doorway and places a bag on a table.");
  EXPECT_EQ(std::string(kDefaultSampleText).size(), 61u);
  // An empty text is a set value and is used as it is; only an unset one falls back to the
  // default.
  spec.sample_text = "";
  EXPECT_EQ(sample_text(spec), "");

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A NaN or an infinity makes the norm null, since JSON has no number for either; finiteCount
  // still tells that one value of the three was finite.
  const std::vector<float> with_nan = {1.0f, nan, inf};
  Metrics h = vector_health(with_nan, std::nullopt);
  EXPECT_TRUE(h["norm"].is_null());
  EXPECT_EQ(h["finiteCount"], 1u);
  // Both values are finite, but their norm would be about 4.2e38, beyond the float maximum of
  // about 3.4e38, and it is reported as null as well.
  const std::vector<float> huge = {3e38f, 3e38f};
  Metrics big = vector_health(huge, 2);
  EXPECT_TRUE(big["norm"].is_null());
  EXPECT_EQ(big["finiteCount"], 2u);
  Metrics empty = vector_health({}, std::nullopt);
  EXPECT_EQ(empty["dim"]["actualDim"], 0u);
  // Compared as text, because -0.0 equals 0.0 as a number and the sign would go unnoticed.
  EXPECT_EQ(json::dump(empty["norm"]), "-0.0");
  // The float nearest to 0.1 is widened to double and printed in full, not rounded back to 0.1.
  const std::vector<float> tenth = {0.1f};
  EXPECT_EQ(json::dump(f32_array(tenth)), "[0.10000000149011612]");

  using std::chrono::microseconds;
  // Cut, not rounded: 999 microseconds give 0 and 1500 give 1.
  EXPECT_EQ(whole_millis(microseconds(999)), 0u);
  EXPECT_EQ(whole_millis(microseconds(1500)), 1u);
}

TEST(BaselineProbes, DispatcherByRuntimeName) {
  BaselineManifest manifest;
  for (const char* runtime : {"bundle", "gguf-bundle"}) {
    ProbeSpec spec = make_spec("p", "m", runtime);
    // Success without a value says that these runtimes have nothing to run beyond the bundle
    // check; the path does not exist, and that is no error here.
    auto outcome = run_runtime_probe(spec, manifest, "/nonexistent/m/model.bin", false);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
  }
  for (const char* runtime : {"Embedding", " embedding", "embedding ", ""}) {
    ProbeSpec spec = make_spec("p", "m", runtime);
    auto outcome = run_runtime_probe(spec, manifest, "/nonexistent/m/model.bin", false);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), fmt::format("Unsupported runtime '{}'", runtime));
  }
  ProbeSpec onnx = make_spec("p", "m", "embedding-onnx");
  auto missing = run_runtime_probe(onnx, manifest, "/nonexistent/m/model.bin", false);
  ASSERT_FALSE(missing);
  // With no onnxFile in the spec, the probe looks for model.onnx beside the given model.bin.
  EXPECT_EQ(missing.error().message(), "MiniLM ONNX model not found: /nonexistent/m/model.onnx");
}

TEST(BaselineProbes, HugeAudioLengthIsAProbeFailureNotACrash) {
  ScratchDir dir("huge-audio");
  BaselineManifest manifest;
  // No model is written to the directory, yet the error is about length, so the limit is checked
  // before the model is needed. 601 is just above the limit; 1e300 and infinity would not fit an
  // integer sample count.
  for (double seconds : {1e300, std::numeric_limits<double>::infinity(), 601.0}) {
    ProbeSpec spec = make_spec("p", "whisper-tiny", "whisper");
    spec.audio_seconds = seconds;
    auto outcome = run_runtime_probe(spec, manifest, dir.path() / "whisper-tiny/model.bin", false);
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().message(), HasSubstr("exceeds the probe limit of 600 seconds"));
  }
}

// Gives each test paths for a manifest, a model cache and a report, none of which exist yet. A
// test writes what it needs, and the run has to create the report's directories out/nested itself.
class KalimborRun : public ::testing::Test {
 protected:
  ScratchDir dir_{"kalimbor-run"};
  std::filesystem::path manifest_ = dir_.path() / "manifest.json";
  std::filesystem::path cache_ = dir_.path() / "cache";
  std::filesystem::path output_ = dir_.path() / "out/nested/report.json";

  CliArgs args() const {
    CliArgs a;
    a.manifest_path = manifest_;
    a.model_cache = cache_;
    a.output_json = output_;
    return a;
  }
  nlohmann::ordered_json report() const { return nlohmann::ordered_json::parse(read_file(output_)); }
};

TEST_F(KalimborRun, EmptyCacheReportsEveryCatalogEntryMissing) {
  const ai::ModelCatalog& catalog = ai::ModelCatalog::built_in();
  nlohmann::ordered_json probes = nlohmann::ordered_json::array();
  // One probe for each record that has an id, in catalog order. The later loops skip the same
  // records, so that index stays in step with the report's entries.
  for (const ai::ModelConfig& record : catalog.records()) {
    if (!record.id) continue;
    probes.push_back({{"id", *record.id}, {"modelId", *record.id}, {"runtime", "bundle"}});
  }
  probes.push_back({{"id", "unknown"}, {"modelId", "no-such-model"}, {"runtime", "bundle"}, {"notes", "n"}});
  probes.push_back({{"id", "off"}, {"modelId", "no-such-model"}, {"runtime", "bundle"}, {"enabled", false}});
  write_file(manifest_, nlohmann::ordered_json({{"schemaVersion", 9}, {"probes", probes}}).dump());
  CliArgs a = args();
  // Turns missing bundles into an error, but only after the report is written, as the checks below
  // read it.
  a.fail_on_missing = true;
  base::ScopedConsoleCapture capture;
  Status s = run_kalimbor(a, catalog);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "One or more selected model bundles are missing");
  EXPECT_EQ(capture.out(), fmt::format("kalimbor wrote {}\n", output_.string()));
  const std::string bytes = read_file(output_);
  EXPECT_EQ(bytes.back(), '}');
  auto r = report();
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("schemaVersion", "generatedAtUnixMs", "zarvoModelsRevision",
                                           "digestOverrides", "manifestPath",
                                           "modelCache", "verifySha", "catalogOnly", "emitVectors", "halProbeStatus",
                                           "probes"));
  EXPECT_EQ(r["schemaVersion"], 9);
  EXPECT_EQ(r["zarvoModelsRevision"], catalog.source().revision);
  EXPECT_EQ(r["zarvoModelsRevision"].get<std::string>().size(), 40u);
  const auto& entries = r["probes"];
  ASSERT_EQ(entries.size(), probes.size());
  std::size_t index = 0;
  for (const ai::ModelConfig& record : catalog.records()) {
    if (!record.id) continue;
    const auto& e = entries[index++];
    EXPECT_EQ(e["status"], "missing_bundle") << *record.id;
    EXPECT_EQ(e["error"], "Model bundle is incomplete or failed checksum validation");
    EXPECT_EQ(e["error"].get<std::string>().size(), 56u);
    EXPECT_EQ(e["modelName"], record.name);
    EXPECT_EQ(e["bundle"]["ready"], false);
    EXPECT_EQ(e["bundle"]["main"]["relativePath"], record.filename);
    EXPECT_EQ(e["bundle"]["main"]["exists"], false);
    EXPECT_TRUE(e["bundle"]["main"]["sizeBytes"].is_null());
    EXPECT_EQ(e["bundle"]["additional"].size(), record.additional_files.size());
    EXPECT_EQ(e["metrics"], nlohmann::ordered_json::object());
  }
  // The loop has left index just behind the catalog's entries, at the unknown probe; the disabled
  // one follows.
  const auto& unknown = entries[index];
  EXPECT_EQ(unknown["status"], "missing_catalog_entry");
  // The fixed text, then every id of the catalog.
  std::string ids;
  for (const ai::ModelConfig& record : catalog.records()) {
    if (record.id) ids += (ids.empty() ? "" : ", ") + *record.id;
  }
  EXPECT_EQ(unknown["error"], "Model id not found in the model catalog; the catalog's ids are: " + ids);
  EXPECT_THAT(ids, ::testing::HasSubstr("siglip2-base-256"));
  EXPECT_TRUE(unknown["bundle"].is_null());
  EXPECT_EQ(unknown["notes"], "n");
  const auto& off = entries[index + 1];
  // Its model id is not in the catalog either, yet the status is skipped_disabled and no model
  // name is filled in: the flag is looked at before the catalog.
  EXPECT_EQ(off["status"], "skipped_disabled");
  EXPECT_TRUE(off["modelName"].is_null() && off["modelType"].is_null() && off["error"].is_null());

  // The cache that does not exist is said once; each missing bundle and the
  // unknown id also show on standard error, with the files that are not
  // there; the disabled probe does not.
  std::string want_err = "kalimbor: the model cache " + cache_.string() +
                         " does not exist; every file of the probes' models is missing from it\n";
  for (const ai::ModelConfig& record : catalog.records()) {
    if (!record.id) continue;
    std::string files = record.filename;
    for (const ai::AdditionalFile& extra : record.additional_files) files += ", " + extra.path;
    want_err += fmt::format(
        "kalimbor: probe {0} ({0}) missing_bundle: Model bundle is incomplete or failed checksum validation "
        "(missing: {1})\n",
        *record.id, files);
  }
  want_err += "kalimbor: probe unknown (no-such-model) missing_catalog_entry: " + unknown["error"].get<std::string>() +
              "\n";
  EXPECT_EQ(capture.err(), want_err);
}

TEST_F(KalimborRun, CatalogOnlyAndBundleOnlyStatuses) {
  ScratchDir cache("kalimbor-fake-models");
  ai::ModelConfig chat;
  chat.id = "chat";
  chat.name = "Chat";
  chat.model_type = ai::ModelType::kChat;
  chat.filename = "chat/model.gguf";
  ai::ModelConfig whisper = chat;
  whisper.id = "whisper";
  whisper.name = "Whisper";
  whisper.model_type = ai::ModelType::kWhisper;
  whisper.filename = "whisper/model.bin";
  ai::ModelCatalog catalog({"https://example.invalid", "o/n", std::string(40, 'b')}, {chat, whisper}, {});
  write_file(cache_ / "chat/model.gguf", "x");
  write_file(cache_ / "whisper/model.bin", "x");
  // Two probes share the id w, and both get an entry. They differ only in the case of the runtime
  // name.
  write_file(manifest_, R"({"schemaVersion":1,"probes":[
    {"id":"c","modelId":"chat","runtime":"gguf-bundle"},{"id":"w","modelId":"whisper","runtime":"bundle"},
    {"id":"w","modelId":"whisper","runtime":"Bundle"}]})");
  base::ScopedConsoleCapture capture;
  // A failed probe does not fail the run; it is told in the report and on standard error.
  ASSERT_TRUE(run_kalimbor(args(), catalog));
  auto r = report();
  // A gguf-bundle probe is marked as skipped even with its file in place, while a bundle probe in
  // the same position gives ok; both carry bundleOnly.
  EXPECT_EQ(r["probes"][0]["status"], "skipped_unsupported_runtime");
  EXPECT_EQ(r["probes"][0]["metrics"], nlohmann::ordered_json({{"bundleOnly", true}}));
  EXPECT_EQ(r["probes"][0]["modelType"], "Chat");
  EXPECT_EQ(r["probes"][1]["status"], "ok");
  EXPECT_EQ(r["probes"][1]["metrics"], nlohmann::ordered_json({{"bundleOnly", true}}));
  EXPECT_EQ(r["probes"][2]["status"], "failed");
  EXPECT_EQ(r["probes"][2]["error"], "Unsupported runtime 'Bundle'");
  // Only the failed probe shows on standard error; skipped and bundle-only ones are not failures.
  EXPECT_EQ(capture.err(), "kalimbor: probe w (whisper) failed: Unsupported runtime 'Bundle'\n");
  EXPECT_EQ(capture.out(), fmt::format("kalimbor wrote {}\n", output_.string()));
  CliArgs only = args();
  only.catalog_only = true;
  // Writes over the first report. Every status is now skipped_catalog_only, even that of the probe
  // with the unsupported runtime name.
  ASSERT_TRUE(run_kalimbor(only, catalog));
  for (const auto& e : report()["probes"]) EXPECT_EQ(e["status"], "skipped_catalog_only");
}

// A bundle that is not ready names each file that failed with its own
// reason, grouped, rather than "missing, empty or wrong digest" for all.
TEST_F(KalimborRun, EachFileThatFailsItsCheckIsNamedWithWhy) {
  ai::ModelConfig record;
  record.id = "x";
  record.name = "X";
  record.model_type = ai::ModelType::kWhisper;
  record.filename = "x/main.bin";
  record.additional_files = {{"x/a.json", "https://example.invalid/a"},
                             {"x/b.json", "https://example.invalid/b"},
                             {"x/c.json", "https://example.invalid/c"},
                             {"x/d.json", "https://example.invalid/d"},
                             {"x/e.json", "https://example.invalid/e"}};
  ai::ModelCatalog catalog({"https://example.invalid", "o/n", std::string(40, 'a')}, {record},
                           {{"x/a.json", base::sha256_hex(std::string_view("a"))}});
  // The files cover four reasons: a.json has the wrong content, b.json and e.json are empty,
  // c.json is a directory and d.json is never written. The main file has no digest in the record
  // and passes by being there with content.
  write_file(cache_ / "x/main.bin", "main");
  write_file(cache_ / "x/a.json", "not a");
  write_file(cache_ / "x/b.json", "");
  std::filesystem::create_directories(cache_ / "x/c.json");
  write_file(cache_ / "x/e.json", "");
  write_file(manifest_, R"({"schemaVersion":1,"probes":[{"id":"p","modelId":"x","runtime":"bundle"}]})");
  CliArgs a = args();
  a.verify_sha = true;
  base::ScopedConsoleCapture capture;
  ASSERT_TRUE(run_kalimbor(a, catalog));
  // Files are grouped by reason and keep the record's order within a group, so b.json and e.json
  // stand together although others lie between them. main.bin does not appear because it passed.
  EXPECT_EQ(capture.err(),
            "kalimbor: probe p (x) missing_bundle: Model bundle is incomplete or failed checksum validation "
            "(wrong digest: x/a.json; empty: x/b.json, x/e.json; not a regular file: x/c.json; missing: x/d.json)\n");
}

TEST_F(KalimborRun, ManifestErrorsWriteNoReport) {
  const ai::ModelCatalog& catalog = ai::ModelCatalog::built_in();
  // The manifest is not written yet, so this is a read error; the next one is a parse error at
  // column 19, the closing brace.
  Status missing = run_kalimbor(args(), catalog);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("Failed to read manifest " + manifest_.string() + ": "));
  write_file(manifest_, R"({"schemaVersion":1})");
  Status bad = run_kalimbor(args(), catalog);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Failed to parse manifest " + manifest_.string() + ": missing field `probes` at line 1 column 19");
  EXPECT_FALSE(std::filesystem::exists(output_));
  // An empty probe list is a valid manifest: with nothing selected there is nothing missing, so
  // the run succeeds even with fail_on_missing and without a cache.
  write_file(manifest_, R"({"schemaVersion":1,"probes":[]})");
  CliArgs a = args();
  a.fail_on_missing = true;
  base::ScopedConsoleCapture capture;
  ASSERT_TRUE(run_kalimbor(a, catalog));
  EXPECT_EQ(report()["probes"], nlohmann::ordered_json::array());
}

}  // namespace
}  // namespace zarvo::eval

namespace zarvo::eval {
namespace {

TEST(StartupProbe, ThreeOutcomesAndTheKeptThreadLimit) {
  using ai::hardware::HalLane;
  struct Case {
    bool neural;
    bool metal;
    HalLane lane;
    bool degraded;
    std::optional<std::string> error;
  };
  // The lanes are tried from the top: neural engine, then Metal, then the limited CPU lane.
  // Falling to either of the lower two counts as degraded and carries a reason.
  const std::vector<Case> cases = {
      {true, true, HalLane::kNpuOrDedicatedGpu, false, std::nullopt},
      {false, true, HalLane::kIntegratedGpu, true, "ANE probe failed; using Metal lane"},
      {false, false, HalLane::kCpuLimited, true, "GPU probe failed; forcing CPU-limited lane"},
  };
  // The status is shared by the process. The limit of 3 is put in first and has to survive the
  // probes, while lane and error are replaced.
  auto first = ai::hardware::get_hal_probe_status();
  first.cpu_thread_limit = 3;
  ai::hardware::set_hal_probe_status(first);
  for (const Case& c : cases) {
    StartupProbeSteps steps;
    steps.neural_engine = [&]() -> Status { return c.neural ? ok() : Status(make_error("no provider")); };
    steps.metal_device = [&] { return c.metal; };
    auto returned = run_startup_probe(steps);
    EXPECT_EQ(returned.active_lane, c.lane);
    EXPECT_EQ(returned.degraded, c.degraded);
    EXPECT_EQ(returned.last_error, c.error);
    // The returned status has no time; the stored one below has it, so the stamp is set on
    // storing.
    EXPECT_EQ(returned.probed_at_unix_ms, 0u);
    EXPECT_EQ(returned.cpu_thread_limit, 3u);
    EXPECT_EQ(returned.fallback_chain,
              (std::vector<HalLane>{HalLane::kNpuOrDedicatedGpu, HalLane::kIntegratedGpu, HalLane::kCpuLimited}));
    auto stored = ai::hardware::get_hal_probe_status();
    EXPECT_EQ(stored.active_lane, c.lane);
    EXPECT_GT(stored.probed_at_unix_ms, 0u);
  }
  // Without steps the platform's own are used; this expects neither a neural engine nor a Metal
  // device, as on Linux.
  auto platform = run_startup_probe();
  EXPECT_EQ(platform.active_lane, HalLane::kCpuLimited);
  EXPECT_EQ(platform.last_error, "GPU probe failed; forcing CPU-limited lane");
}

}  // namespace
}  // namespace zarvo::eval
