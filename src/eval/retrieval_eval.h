// rumbelow: retrieval quality of the current sentence-embedding engine and,
// optionally, of an ONNX MiniLM candidate, with gates and one JSON report.
// Both embedding passes are seams so the run can be scripted in tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/hardware/hal_status.h"
#include "base/result.h"
#include "eval/retrieval_manifest.h"
#include "eval/retrieval_metrics.h"

namespace zarvo::eval {

inline constexpr std::string_view kRumbelowUsage =
    "Usage: rumbelow --manifest <path> --model-cache <dir> --output-json <path> [--candidate-onnx-file file] "
    "[--fail-on-gate]";
inline constexpr std::string_view kBaselineRuntimeId = "current-zarvo-tensor";
inline constexpr std::string_view kBaselineRuntimeLabel = "Current Zarvo tensor MiniLM";
inline constexpr std::string_view kCurrentEngineFailed = "Failed to run the current engine's retrieval evaluation";

enum class GateStatus { kPassed, kFailed, kNotEvaluated };
enum class RetrievalStatus { kPassed, kFailed, kBaselineOnly };

struct GateCheck {
  std::string name;
  bool passed = false;
  std::optional<double> actual;
  std::string comparator;
  std::optional<double> threshold;
};

struct GateReport {
  GateStatus status = GateStatus::kNotEvaluated;
  std::vector<GateCheck> checks;
};

void min_gate(std::vector<GateCheck>& checks, std::string_view name, std::optional<double> actual,
              std::optional<double> threshold);
void max_gate(std::vector<GateCheck>& checks, std::string_view name, double actual, std::optional<double> threshold);
GateReport build_gate_report(const std::optional<GateConfig>& gates, const RuntimeReport& baseline,
                             const RuntimeReport* candidate, const ComparisonReport* comparison);
RetrievalStatus retrieval_status(const GateReport& gates, bool candidate_ran);
// One standard-error line per failed check, naming the gate, the measured
// value and the bound it missed, so a failure shows without the report.
std::vector<std::string> gate_failure_lines(const GateReport& gates);

struct RetrievalReport {
  std::uint32_t schema_version = 0;
  std::uint64_t generated_at_unix_ms = 0;
  std::string zarvo_models_revision;
  std::string manifest_path;
  std::string model_cache;
  std::string model_id;
  std::string model_name;
  std::uint64_t top_k = 0;
  ai::hardware::HalProbeStatus hal_probe_status;
  RuntimeReport baseline;
  std::optional<RuntimeReport> candidate;
  std::optional<ComparisonReport> comparison;
  GateReport gates;
  RetrievalStatus status = RetrievalStatus::kBaselineOnly;
};

nlohmann::ordered_json to_json(const RuntimeReport& r);
nlohmann::ordered_json to_json(const ComparisonReport& c);
nlohmann::ordered_json to_json(const GateReport& g);
nlohmann::ordered_json to_json(const RetrievalReport& r);
std::string render_retrieval_report(const RetrievalReport& report);

struct RumbelowArgs {
  // "--version" was asked for: nothing else is set.
  bool version = false;
  std::string manifest;
  std::string model_cache;
  std::string output_json;
  std::optional<std::string> candidate_onnx_file;
  bool fail_on_gate = false;
};

// nullopt: help was asked for.
Result<std::optional<RumbelowArgs>> parse_rumbelow_args(std::span<const std::string> args);

// The current engine behind the seam: one model, one text at a time.
class TextEmbedder {
 public:
  virtual ~TextEmbedder() = default;
  virtual Status load_model(const std::string& model_path) = 0;
  virtual Result<std::vector<float>> embed(const std::string& text) = 0;
};

using TextEmbedderFactory = std::function<std::unique_ptr<TextEmbedder>()>;
using CandidateEmbedder = std::function<Result<EmbeddedVectors>(
    const std::filesystem::path& model_path, const std::filesystem::path& onnx_path,
    std::span<const DocumentSpec> documents, std::span<const QuerySpec> queries)>;

// The in-process sentence-embedding engine with a lock of its own.
std::unique_ptr<TextEmbedder> make_current_embedder();

// Loads the model, embeds documents then queries, and releases the engine.
Result<EmbeddedVectors> embed_current(const std::filesystem::path& model_path, std::span<const DocumentSpec> documents,
                                      std::span<const QuerySpec> queries, const TextEmbedderFactory& factory);

struct RumbelowSeams {
  TextEmbedderFactory current = make_current_embedder;
  CandidateEmbedder candidate;  // empty: embed_onnx
};

// Whether `text` is a rumbelow report (its identifying members).
bool is_retrieval_report_text(std::string_view text);

Status run_rumbelow(const RumbelowArgs& args, const RumbelowSeams& seams = {});
int rumbelow_main(std::span<const std::string> args);

}  // namespace zarvo::eval
