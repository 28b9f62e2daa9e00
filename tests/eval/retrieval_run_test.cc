/*
 * Runs the retrieval evaluation end to end in a scratch folder, with the embedding model replaced
 * by vectors looked up by text. The fixture plants a model file, its digest override and the
 * argument paths; a test then writes a manifest, calls run_rumbelow and checks the returned
 * status, the console text and the JSON report. One Script is shared by the fixture and the
 * embedders the run creates, so their calls can still be inspected after the run. Reports stay on
 * disk between runs, so a test removes the old one before checking that a failing run wrote none.
 * The last tests check argument parsing and gate messages without the fixture.
 */
#include "eval/retrieval_eval.h"

#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "eval_test_support.h"

namespace zarvo::eval {
namespace {

using testing::ScratchDir;

// Vectors looked up by text; records what was loaded and embedded.
struct Script {
  // A text without an entry makes embed() fail, which is how a test provokes an embedding error.
  std::map<std::string, std::vector<float>> vectors;
  std::vector<std::string> loads;
  std::vector<std::string> texts;
};

class ScriptedEmbedder final : public TextEmbedder {
 public:
  explicit ScriptedEmbedder(Script& script) : script_(script) {}
  Status load_model(const std::string& model_path) override {
    script_.loads.push_back(model_path);
    return ok();
  }
  Result<std::vector<float>> embed(const std::string& text) override {
    // The text is recorded before the lookup, so a text that fails to embed is listed too.
    script_.texts.push_back(text);
    auto it = script_.vectors.find(text);
    if (it == script_.vectors.end()) return make_error("no vector scripted");
    return it->second;
  }

 private:
  // A reference, because the run owns the embedder through a unique_ptr while the test reads the
  // records; the Script must outlive every embedder made from it.
  Script& script_;
};

class RumbelowRun : public ::testing::Test {
 protected:
  // The model file is written before digests_ is built, because the override has to carry the
  // digest of these bytes; RunErrors expects the SHA-256 of "x". That is why digests_ is an
  // optional filled in the body and not in the initializer list.
  RumbelowRun() : dir_("rumbelow-run") {
    testing::write_file(dir_.path() / "cache" / "minilm-l6-v2" / "model.safetensors", "x");
    digests_.emplace(dir_.path() / "cache", std::vector<std::string>{"minilm-l6-v2"});
    args_.manifest = (dir_.path() / "m.json").string();
    args_.model_cache = (dir_.path() / "cache").string();
    // The "out" folder is not created here, so a successful run has to create it.
    args_.output_json = (dir_.path() / "out" / "r.json").string();
    // Each query lies close to its relevant document: "car" has dot product 1 with "red car" and
    // 0.1 with "blue dog", and "dog" has 0.2 and 1. The baseline therefore ranks the right
    // document first for both queries.
    script_.vectors = {{"red car", {1, 0}}, {"blue dog", {0, 1}}, {"car", {1, 0.1f}}, {"dog", {0.2f, 1}}};
    seams_.current = [this] { return std::make_unique<ScriptedEmbedder>(script_); };
  }

  // Keys in extra replace whole top-level values of the default manifest, they are not merged into
  // them: passing "documents" drops both d1 and d2. A value that is not an object leaves the
  // defaults as they are.
  void write_manifest(const nlohmann::json& extra) {
    nlohmann::json m = {{"schemaVersion", 7},
                        {"documents", {{{"id", "d1"}, {"text", "red car"}}, {{"id", "d2"}, {"text", "blue dog"}}}},
                        {"queries", {{{"id", "q1"}, {"text", "car"}, {"relevantDocumentIds", {"d1"}}},
                                     {{"id", "q2"}, {"text", "dog"}, {"relevantDocumentIds", {"d2"}}}}}};
    if (extra.is_object()) m.update(extra);
    testing::write_file(args_.manifest, m.dump());
  }

  nlohmann::json report() { return nlohmann::json::parse(testing::read_file(args_.output_json)); }

  // Declared before digests_, so it is destroyed after it and the folder still exists when the
  // overrides are undone.
  ScratchDir dir_;
  std::optional<testing::ScopedDigestOverrides> digests_;
  RumbelowArgs args_;
  Script script_;
  RumbelowSeams seams_;
};

TEST_F(RumbelowRun, BaselineOnlyWithDefaults) {
  // A topK of 0 is raised to 1, as the report shows below.
  write_manifest({{"topK", 0}});
  base::ScopedConsoleCapture console;
  ASSERT_TRUE(run_rumbelow(args_, seams_).has_value());
  EXPECT_EQ(console.out(), "rumbelow wrote " + args_.output_json + "\n");
  EXPECT_EQ(script_.loads, (std::vector<std::string>{(dir_.path() / "cache/minilm-l6-v2/model.safetensors").string()}));
  // Documents are embedded before queries, each in manifest order, after a single model load.
  EXPECT_EQ(script_.texts, (std::vector<std::string>{"red car", "blue dog", "car", "dog"}));
  const auto r = report();
  EXPECT_EQ(r["schemaVersion"], 7);
  EXPECT_EQ(r["modelId"], "minilm-l6-v2");
  EXPECT_EQ(r["modelName"], "MiniLM-L6-v2");
  EXPECT_EQ(r["topK"], 1);
  EXPECT_EQ(r["baseline"]["meanMrr"], 1.0);
  EXPECT_EQ(r["candidate"], nullptr);
  EXPECT_EQ(r["comparison"], nullptr);
  EXPECT_EQ(r["gates"]["status"], "not_evaluated");
  EXPECT_EQ(r["status"], "baseline_only");
}

TEST_F(RumbelowRun, ScriptedCandidateStatuses) {
  auto candidate_vectors = [](double quality) {
    return [quality](const std::filesystem::path&, const std::filesystem::path& onnx, std::span<const DocumentSpec>,
                     std::span<const QuerySpec>) -> Result<EmbeddedVectors> {
      EXPECT_EQ(onnx.filename(), "cand.onnx");
      EmbeddedVectors v;
      v.documents = {{"d1", {1, 0}}, {"d2", {0, 1}}};
      // A poor candidate swaps the queries.
      v.queries = quality > 0.5 ? decltype(v.queries){{"q1", {1, 0}}, {"q2", {0, 1}}}
                                : decltype(v.queries){{"q1", {0, 1}}, {"q2", {1, 0}}};
      return v;
    };
  };
  args_.candidate_onnx_file = "cand.onnx";
  // The minimum is 1, so the good candidate passes only because an equal value is enough.
  write_manifest({{"gates", {{"minCandidateMrr", 1}}}});
  seams_.candidate = candidate_vectors(1.0);
  base::ScopedConsoleCapture console;
  ASSERT_TRUE(run_rumbelow(args_, seams_).has_value());
  EXPECT_EQ(report()["status"], "passed");
  EXPECT_EQ(report()["candidate"]["label"], "MiniLM ONNX candidate (cand.onnx)");
  EXPECT_EQ(report()["comparison"]["top1MatchRate"], 1.0);

  seams_.candidate = candidate_vectors(0.0);
  ASSERT_TRUE(run_rumbelow(args_, seams_).has_value());  // failed gates alone keep status 0
  EXPECT_EQ(report()["status"], "failed");
  // With the queries swapped, each relevant document comes second of two, so both reciprocal ranks
  // are 1/2 and the mean is 0.5, below the minimum of 1.
  EXPECT_EQ(report()["gates"]["checks"][0]["actual"], 0.5);

  args_.fail_on_gate = true;
  // Drops the output of the two earlier runs. The "wrote" line expected below then shows that the
  // report is written before the gate failure is returned.
  console.console().clear();
  Status failed = run_rumbelow(args_, seams_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "rumbelow gates failed");
  EXPECT_EQ(console.out(), "rumbelow wrote " + args_.output_json + "\n");

  seams_.candidate = [](auto&&...) -> Result<EmbeddedVectors> { return make_error("boom"); };
  // Without this the report of the previous run would still be there and the last check would
  // fail.
  std::filesystem::remove(args_.output_json);
  Status broken = run_rumbelow(args_, seams_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(),
            "Failed to run ONNX rumbelow for " + (dir_.path() / "cache/minilm-l6-v2/cand.onnx").string() + ": boom");
  EXPECT_FALSE(std::filesystem::exists(args_.output_json));
}

TEST_F(RumbelowRun, RunErrors) {
  // No candidate file is set, so requireCandidate alone fails the gates. The report is still
  // written, unlike in the cases further down.
  args_.fail_on_gate = true;
  write_manifest({{"gates", {{"requireCandidate", true}}}});
  base::ScopedConsoleCapture console;
  Status required = run_rumbelow(args_, seams_);
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error().message(), "rumbelow gates failed");
  EXPECT_EQ(report()["status"], "failed");
  std::filesystem::remove(args_.output_json);

  // The last case embeds both documents and then fails on q9; its message chains the engine
  // prefix, the query id and the embedder's own error text.
  struct Case {
    nlohmann::json extra;
    std::string message;
  } cases[] = {
      {{{"modelId", "whisper-tiny"}}, "Model id 'whisper-tiny' is Whisper, not an embedding model"},
      {{{"modelId", "nope"}}, "Model id 'nope' not found in Zarvo catalog"},
      {{{"documents", nlohmann::json::array()}}, "Manifest must include at least one document"},
      {{{"queries", {{{"id", "q9"}, {"text", "unscripted"}, {"relevantDocumentIds", {"d1"}}}}}},
       std::string(kCurrentEngineFailed) + ": Failed to embed query 'q9': no vector scripted"},
  };
  for (const auto& c : cases) {
    write_manifest(c.extra);
    Status s = run_rumbelow(args_, seams_);
    ASSERT_FALSE(s.has_value()) << c.message;
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_FALSE(std::filesystem::exists(args_.output_json));
  }
  // A model file that is not the one its digest names is never loaded.
  write_manifest(nlohmann::json::object());
  // The override still names the digest of "x", so the message gives the digest of "y" as found
  // and that of "x" as expected.
  testing::write_file(dir_.path() / "cache" / "minilm-l6-v2" / "model.safetensors", "y");
  // Earlier runs in this test loaded the model; clearing the list makes the emptiness check below
  // speak for this run alone.
  script_.loads.clear();
  Status mismatch = run_rumbelow(args_, seams_);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_THAT(mismatch.error().message(),
              ::testing::StartsWith("1 model file in " + (dir_.path() / "cache").string() +
                                    " does not match the model catalog or the digest override file " +
                                    digests_->file().string() +
                                    ", so the run did not start:\n  minilm-l6-v2/model.safetensors (minilm-l6-v2): "
                                    "SHA-256 a1fce4363854ff888cff4b8e7875d600c2682390412a8cf79b37d0b11148b0fa, "
                                    "expected 2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881\n"
                                    "To use this file as it is, add {\"minilm-l6-v2/model.safetensors\": \""));
  EXPECT_TRUE(script_.loads.empty());
  EXPECT_FALSE(std::filesystem::exists(args_.output_json));

  std::filesystem::remove_all(dir_.path() / "cache");
  Status missing = run_rumbelow(args_, seams_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "Model file not found: " + (dir_.path() / "cache/minilm-l6-v2/model.safetensors").string());
}

TEST(RumbelowArgsTest, CommandLine) {
  using Args = std::vector<std::string>;
  // Missing options are reported in the order manifest, model cache, output: with only --manifest
  // given, the cache is named. An unknown argument is reported even when -h follows it.
  struct Case {
    Args args;
    const char* error;
  } errors[] = {
      {{}, "Missing --manifest"},
      {{"--manifest", "m", "--model-cache", "c"}, "Missing --output-json"},
      {{"--manifest", "m", "--model-cache", "c", "--output-json"}, "Missing value for --output-json"},
      {{"--manifest=m.json"}, "Missing --model-cache"},
      {{"--manifest=m", "--model-cache=c", "--output-json=o", "--fail-on-gate=1"},
       "--fail-on-gate takes no value: '--fail-on-gate=1'"},
      {{"--", "--manifest", "m"}, "Unknown argument '--'"},
      {{"--bogus", "-h"}, "Unknown argument '--bogus'"},
  };
  for (const auto& c : errors) {
    auto parsed = parse_rumbelow_args(c.args);
    ASSERT_FALSE(parsed.has_value()) << c.error;
    EXPECT_EQ(parsed.error().message(), c.error);
  }
  // An option takes the next argument as its value whatever it looks like. The first --manifest
  // consumes "-h", so no help is shown, and the later "m2" wins; --candidate-onnx-file consumes
  // one "--fail-on-gate" and the second one sets the flag.
  auto full = parse_rumbelow_args(Args{"--manifest", "-h", "--model-cache", "c", "--output-json", "o", "--manifest",
                                       "m2", "--candidate-onnx-file", "--fail-on-gate", "--fail-on-gate"});
  ASSERT_TRUE(full.has_value() && full->has_value());
  EXPECT_EQ((*full)->manifest, "m2");
  EXPECT_EQ((*full)->candidate_onnx_file, "--fail-on-gate");
  EXPECT_TRUE((*full)->fail_on_gate);
  // Help is a success holding an empty optional, and the missing required options are not
  // reported.
  auto help = parse_rumbelow_args(Args{"--manifest", "m", "--help"});
  ASSERT_TRUE(help.has_value());
  EXPECT_FALSE(help->has_value());
}

// A failed gate's line shows the measured value to three digits, as the
// README and tessavik's error rates do, and the bound as it was written.
TEST(RumbelowGateLines, MeasuredValuesShowAFewDigits) {
  // Three significant digits, not three decimals: 7/12 becomes 0.583, while 0.0004 stays readable
  // and does not turn into 0.000. The passing gate yields no line, and a check without a value
  // says "no value".
  GateReport gates;
  gates.checks = {{"min_baseline_mrr", false, 7.0 / 12.0, ">=", 0.99},
                  {"min_candidate_mrr", false, 0.5, ">=", 0.99},
                  {"max_candidate_mrr_drop", false, 0.0004, "<=", 0.0001},
                  {"min_mean_top_k_overlap", true, 1.0, ">=", 0.5},
                  {"min_candidate_recall_at_k", false, std::nullopt, ">=", 0.8}};
  EXPECT_EQ(gate_failure_lines(gates),
            (std::vector<std::string>{"rumbelow: gate min_baseline_mrr failed: 0.583 (needs >= 0.99)",
                                      "rumbelow: gate min_candidate_mrr failed: 0.5 (needs >= 0.99)",
                                      "rumbelow: gate max_candidate_mrr_drop failed: 0.0004 (needs <= 0.0001)",
                                      "rumbelow: gate min_candidate_recall_at_k failed: no value (needs >= 0.8)"}));
}

}  // namespace
}  // namespace zarvo::eval
