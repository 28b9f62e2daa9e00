// The baseline report's bytes from fixed records, and the note of catalog
// digests replaced by the user's override file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/model_catalog.h"
#include "base/console.h"
#include "base/hash.h"
#include "base/json/dump.h"
#include "eval/baseline_bench.h"
#include "eval/baseline_probes.h"
#include "eval/baseline_report.h"
#include "eval_test_support.h"
#include "model_store/digest_overrides.h"

namespace zarvo::eval {
namespace {

using testing::ScratchDir;
using testing::read_file;
using testing::write_file;

// Pins the bench report in two ways. A report built by hand from constants is dumped and compared
// byte for byte with a literal, so key order, number spelling, null handling and indentation are
// all fixed. A second test applies digest overrides to the built-in catalog, runs the bench on a
// scratch cache and reads the report back from disk. It then runs the bench again with the
// untouched catalog over the same files, so the catalog alone accounts for the difference between
// the two reports.
BaselineReport fixed_report() {
  BaselineReport report;
  report.schema_version = 3;
  report.generated_at_unix_ms = 1700000000123;
  report.zarvo_models_revision = std::string(40, 'a');
  report.digest_overrides = {"m/model.onnx"};
  report.manifest_path = "/tmp/manifest.json";
  report.model_cache = "/tmp/cache";
  report.verify_sha = true;
  // The lane, fallback chain and degraded flag in the golden text are not set here, so a change to
  // how they are filled in shows up as a golden mismatch.
  report.hal_probe_status = ai::hardware::HalProbeStatus::default_for(8);
  report.hal_probe_status.last_error = "GPU probe failed; forcing CPU-limited lane";
  report.hal_probe_status.probed_at_unix_ms = 1700000000000;
  report.hal_probe_status.cpu_thread_limit = 2;

  ProbeReport ok;
  ok.id = "p1";
  ok.model_id = "m";
  ok.model_name = "Model M";
  ok.model_type = "Embedding";
  ok.runtime = "embedding-onnx";
  ok.status = ProbeStatus::kOk;
  ok.bundle = BundleReport{};
  ok.bundle->ready = true;
  // The values are positional: path, exists, is file, size, expected digest, actual digest, match.
  // Reordering the struct's fields would shift them.
  ok.bundle->main = {"m/model.onnx", true, true, 12, std::string(64, 'c'), std::string(64, 'c'), true};
  // A size of 0 must still print as 0, while the three empty optionals print as null rather than
  // being left out.
  ok.bundle->additional.push_back({"m/tokenizer.json", true, true, 0, std::nullopt, std::nullopt, std::nullopt});
  // Inserted out of order: the report lists metrics sorted by key.
  ok.metrics["zeta"] = 0.00001;
  // Large and small magnitudes must print in plain decimal: this one as 1000000000000000.0 and
  // zeta as 0.00001, neither with an exponent.
  ok.metrics["big"] = 1000000000000000.0;
  // The float is widened to double before printing, so the golden text has 0.10000000149011612 and
  // not 0.1.
  ok.metrics["tenth"] = f32_number(0.1f);
  ok.metrics["negativeZero"] = -0.0;
  // Integers stay integers in the dump: 3 and 2, not 3.0 and 2.0.
  ok.metrics["warmInferenceMs"] = Metrics::array({3, 2});
  // An empty vector against an expected length of 4 gives actualDim 0, dimensionMatches false,
  // finiteCount 0 and a norm of -0.0, sign included.
  ok.metrics["vector"] = vector_health(std::vector<float>{}, 4);
  ok.metrics["absent"] = nullptr;

  // The sparse counterpart of the first probe: the unset name, type and bundle must come out as
  // null, and the untouched metrics as an empty object.
  ProbeReport missing;
  missing.id = "p2";
  missing.model_id = "nope";
  missing.runtime = "bundle";
  missing.status = ProbeStatus::kMissingCatalogEntry;
  missing.notes = "n\t\"q\"";
  missing.error = kModelNotInCatalog;
  report.probes = {ok, missing};
  return report;
}

// In a raw string a backslash is an ordinary character, so the \t and \" in the notes are the JSON
// escapes themselves. The text ends at the closing brace with no newline, and the dump must too.
constexpr char kGolden[] = R"golden({
  "schemaVersion": 3,
  "generatedAtUnixMs": 1700000000123,
  "zarvoModelsRevision": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "digestOverrides": [
    "m/model.onnx"
  ],
  "manifestPath": "/tmp/manifest.json",
  "modelCache": "/tmp/cache",
  "verifySha": true,
  "catalogOnly": false,
  "emitVectors": false,
  "halProbeStatus": {
    "activeLane": "cpu_limited",
    "fallbackChain": [
      "npu_or_dedicated_gpu",
      "integrated_gpu",
      "cpu_limited"
    ],
    "degraded": true,
    "cpuThreadLimit": 2,
    "lastError": "GPU probe failed; forcing CPU-limited lane",
    "probedAtUnixMs": 1700000000000
  },
  "probes": [
    {
      "id": "p1",
      "modelId": "m",
      "modelName": "Model M",
      "modelType": "Embedding",
      "runtime": "embedding-onnx",
      "status": "ok",
      "notes": null,
      "bundle": {
        "ready": true,
        "main": {
          "relativePath": "m/model.onnx",
          "exists": true,
          "isFile": true,
          "sizeBytes": 12,
          "expectedSha256": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
          "actualSha256": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
          "sha256Matches": true
        },
        "additional": [
          {
            "relativePath": "m/tokenizer.json",
            "exists": true,
            "isFile": true,
            "sizeBytes": 0,
            "expectedSha256": null,
            "actualSha256": null,
            "sha256Matches": null
          }
        ]
      },
      "metrics": {
        "absent": null,
        "big": 1000000000000000.0,
        "negativeZero": -0.0,
        "tenth": 0.10000000149011612,
        "vector": {
          "dim": {
            "actualDim": 0,
            "dimensionMatches": false,
            "expectedDim": 4
          },
          "finiteCount": 0,
          "norm": -0.0
        },
        "warmInferenceMs": [
          3,
          2
        ],
        "zeta": 0.00001
      },
      "error": null
    },
    {
      "id": "p2",
      "modelId": "nope",
      "modelName": null,
      "modelType": null,
      "runtime": "bundle",
      "status": "missing_catalog_entry",
      "notes": "n\t\"q\"",
      "bundle": null,
      "metrics": {},
      "error": "Model id not found in the model catalog"
    }
  ]
})golden";

TEST(BaselineReportGolden, BytesOfFixedRecords) {
  EXPECT_EQ(json::dump(fixed_report().to_json(), 2), kGolden);
}

// The overridden catalog's digests are the expected ones, and the report
// names each file whose digest the user replaced.
TEST(BaselineReportGolden, DigestOverridesAreNotedAndVerified) {
  const ai::ModelCatalog& built_in = ai::ModelCatalog::built_in();
  // Points into the built-in catalog's own records, so it stays usable for the whole test without
  // a copy.
  const ai::ModelConfig* record = nullptr;
  for (const ai::ModelConfig& r : built_in.records()) {
    // Each condition is needed later: the id goes into the manifest, the first additional file
    // gets an override, and the main digest must exist for the last run to report a mismatch.
    if (r.id && !r.additional_files.empty() && r.sha256) {
      record = &r;
      break;
    }
  }
  ASSERT_NE(record, nullptr);
  ScratchDir dir("kalimbor-overrides");
  const std::filesystem::path cache = dir.path() / "cache";
  write_file(cache / record->filename, "main bytes");
  const std::string aux_path = record->additional_files.front().path;
  write_file(cache / aux_path, "aux bytes");
  auto digest = [](std::string_view bytes) {
    base::Hasher hasher(base::HashAlgorithm::kSha256);
    hasher.update(bytes);
    return hasher.finish_hex();
  };
  // Overrides are keyed by the same relative paths under which the files were written to the
  // cache.
  model_store::DigestOverrides overrides = {{record->filename, digest("main bytes")}, {aux_path, digest("aux bytes")}};
  auto catalog = model_store::apply_digest_overrides(built_in, overrides);
  ASSERT_TRUE(catalog);
  std::vector<std::string> expected = {record->filename, aux_path};
  // The comparisons below are order-sensitive and the reported paths come sorted, whichever of the
  // two names sorts first.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(overridden_digest_paths(built_in, *catalog), expected);
  EXPECT_TRUE(overridden_digest_paths(built_in, built_in).empty());

  write_file(dir.path() / "manifest.json",
             nlohmann::json({{"schemaVersion", 1},
                             {"probes", {{{"id", "p"}, {"modelId", *record->id}, {"runtime", "bundle"}}}}})
                 .dump());
  CliArgs args;
  args.manifest_path = dir.path() / "manifest.json";
  args.model_cache = cache;
  args.output_json = dir.path() / "report.json";
  args.verify_sha = true;
  // Must name the id used in the manifest, since the checks below read the probe at index 0.
  args.include_ids = IncludeSet{"p"};
  base::ScopedConsoleCapture capture;
  ASSERT_TRUE(run_kalimbor(args, *catalog));
  auto report = nlohmann::json::parse(read_file(args.output_json));
  EXPECT_EQ(report["digestOverrides"], nlohmann::json(expected));
  const auto& main = report["probes"][0]["bundle"]["main"];
  EXPECT_EQ(main["expectedSha256"], digest("main bytes"));
  EXPECT_EQ(main["sha256Matches"], true);
  // Index 0 pairs with additional_files.front(), so this also relies on the bundle keeping the
  // catalog's order.
  const auto& aux = report["probes"][0]["bundle"]["additional"][0];
  EXPECT_EQ(aux["relativePath"], aux_path);
  EXPECT_EQ(aux["sha256Matches"], true);
  // The other auxiliary files are absent, so the bundle is still not ready;
  // with only one auxiliary file it would be.
  EXPECT_EQ(report["probes"][0]["bundle"]["ready"], record->additional_files.size() == 1);

  // Same arguments and same files, so this run replaces the earlier report at output_json.
  // Expected digests now come from the built-in catalog, which "main bytes" does not match; the
  // run still succeeds and records the mismatch as false.
  ASSERT_TRUE(run_kalimbor(args, built_in));
  auto plain = nlohmann::json::parse(read_file(args.output_json));
  // With nothing overridden the list is present but empty, not null.
  EXPECT_EQ(plain["digestOverrides"], nlohmann::json::array());
  EXPECT_EQ(plain["probes"][0]["bundle"]["main"]["sha256Matches"], false);
}

}  // namespace
}  // namespace zarvo::eval
