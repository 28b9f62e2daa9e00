/*
 * Measures how well sentence embeddings find the relevant documents and writes the result as one
 * JSON report. run_rumbelow drives it: manifest, model record, report path and digests are checked
 * first, then the current engine embeds the texts and, if a candidate resolves, the ONNX embedder
 * does too. Both sets of vectors are scored by the same evaluate_runtime, and compare_runtime sets
 * them against each other. The scores become gate checks, which decide the report's status. The
 * report is written even when gates fail; only fail_on_gate then makes the run itself fail.
 */
#include "eval/retrieval_eval.h"

#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "ai/embedding_engine.h"
#include "ai/model_catalog.h"
#include "ai/model_config.h"
#include "ai/model_lock.h"
#include "base/console.h"
#include "base/json/dump.h"
#include "base/json/float_format.h"
#include "base/unicode.h"
#include "eval/minilm_onnx.h"
#include "eval/model_digests.h"
#include "eval/report_file.h"
#include "eval/startup_probe.h"
#include "model_store/digest_overrides.h"

namespace zarvo::eval {
namespace {

// An absent value becomes JSON null instead of a missing member, so the key stays in the report.
// Overload resolution prefers this plain function to the template below for optional doubles.
nlohmann::ordered_json opt(const std::optional<double>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
template <typename T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Uses the steady clock, so a change of the system time during a run cannot distort a duration.
// The cast truncates: 1.9 ms is reported as 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

const char* gate_status_text(GateStatus s) {
  switch (s) {
    case GateStatus::kPassed: return "passed";
    case GateStatus::kFailed: return "failed";
    case GateStatus::kNotEvaluated: return "not_evaluated";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so compilers
  // that warn about unhandled enumerators can point at a newly added one.
  return "not_evaluated";
}

const char* retrieval_status_text(RetrievalStatus s) {
  switch (s) {
    case RetrievalStatus::kPassed: return "passed";
    case RetrievalStatus::kFailed: return "failed";
    case RetrievalStatus::kBaselineOnly: return "baseline_only";
  }
  // An unexpected value reads as a failure, so it cannot pass for a good run.
  return "failed";
}

// Adapts the embedding engine to the TextEmbedder seam by forwarding both calls. The engine lives
// as long as this object, so destroying the embedder ends it.
class CurrentEmbedder final : public TextEmbedder {
 public:
  CurrentEmbedder() : engine_(ai::ModelLock()) {}
  Status load_model(const std::string& model_path) override { return engine_.load_model(model_path); }
  Result<std::vector<float>> embed(const std::string& text) override { return engine_.generate_embedding(text); }

 private:
  ai::EmbeddingEngine engine_;
};

}  // namespace

void min_gate(std::vector<GateCheck>& checks, std::string_view name, std::optional<double> actual,
              std::optional<double> threshold) {
  // No bound in the manifest means no check at all, not a passed one, so the report lists only the
  // gates that were asked for.
  if (!threshold) return;
  // The bound is inclusive: 0.8 against a minimum of 0.8 passes. A missing measurement or a NaN on
  // either side fails, so a bound that was set cannot be met by a value that could not be
  // computed.
  const bool passed = actual && !std::isnan(*actual) && !std::isnan(*threshold) && *actual >= *threshold;
  checks.push_back(GateCheck{std::string(name), passed, actual, ">=", threshold});
}

// The mirror of min_gate for upper bounds, also inclusive and also failing on NaN. `actual` is a
// plain double, so there is no missing-value case here.
void max_gate(std::vector<GateCheck>& checks, std::string_view name, double actual, std::optional<double> threshold) {
  if (!threshold) return;
  const bool passed = !std::isnan(actual) && !std::isnan(*threshold) && actual <= *threshold;
  checks.push_back(GateCheck{std::string(name), passed, actual, "<=", threshold});
}

// Builds the checks in a fixed order, which is also their order in the report and in the failure
// lines. A null `candidate` or `comparison` means that part did not run.
GateReport build_gate_report(const std::optional<GateConfig>& gates, const RuntimeReport& baseline,
                             const RuntimeReport* candidate, const ComparisonReport* comparison) {
  GateReport report;
  // Without a gates section the status stays kNotEvaluated and the list stays empty.
  if (!gates) return report;
  auto& checks = report.checks;
  if (gates->require_candidate.value_or(false)) {
    // The yes-or-no condition is stored as numbers to fit GateCheck: 1 == 1 with a candidate, 0 ==
    // 1 without. Setting require_candidate to false adds no check, the same as leaving it out.
    checks.push_back(GateCheck{"require_candidate", candidate != nullptr, candidate ? 1.0 : 0.0, "==", 1.0});
  }
  min_gate(checks, "min_baseline_mrr", baseline.mean_mrr, gates->min_baseline_mrr);
  // Without a candidate, the bounds on it are left out and cannot fail. Only require_candidate
  // turns a missing candidate into a failure.
  if (candidate != nullptr) {
    min_gate(checks, "min_candidate_mrr", candidate->mean_mrr, gates->min_candidate_mrr);
    min_gate(checks, "min_candidate_recall_at_k", candidate->mean_recall_at_k, gates->min_candidate_recall_at_k);
    // A drop is baseline minus candidate: 0.90 against 0.85 gives 0.05, which passes a maximum of
    // 0.1. A candidate that does better gives a negative drop, which passes a maximum of 0.
    max_gate(checks, "max_candidate_mrr_drop", baseline.mean_mrr - candidate->mean_mrr, gates->max_candidate_mrr_drop);
    max_gate(checks, "max_candidate_recall_at_k_drop", baseline.mean_recall_at_k - candidate->mean_recall_at_k,
             gates->max_candidate_recall_at_k_drop);
  }
  if (comparison != nullptr) {
    min_gate(checks, "min_mean_top_k_overlap", comparison->mean_top_k_overlap, gates->min_mean_top_k_overlap);
    // The mean cosine is optional; if it is absent while a bound is set, min_gate records a failed
    // check.
    min_gate(checks, "min_mean_query_vector_cosine", comparison->mean_query_vector_cosine,
             gates->min_mean_query_vector_cosine);
  }
  // Starts as passed and one failed check is enough to change it. A gates section that sets no
  // bound therefore ends as passed with an empty list, unlike a manifest without the section.
  report.status = GateStatus::kPassed;
  for (const GateCheck& c : checks) {
    if (!c.passed) report.status = GateStatus::kFailed;
  }
  return report;
}

std::vector<std::string> gate_failure_lines(const GateReport& gates) {
  std::vector<std::string> lines;
  for (const GateCheck& check : gates.checks) {
    if (check.passed) continue;
    if (check.name == "require_candidate") {
      lines.push_back("rumbelow: gate require_candidate failed: no candidate runtime was evaluated");
      continue;
    }
    // The measured value at the precision tessavik shows its error rates;
    // the bound as the manifest gave it.
    const std::string actual = !check.actual ? "no value" : json::display_rounded(*check.actual, 3);
    // Checks made by min_gate and max_gate carry a threshold, since they add nothing without one;
    // "none" covers a GateCheck filled in some other way.
    const std::string threshold = check.threshold ? json::display_f64(*check.threshold) : "none";
    lines.push_back(fmt::format("rumbelow: gate {} failed: {} (needs {} {})", check.name, actual, check.comparator,
                                threshold));
  }
  return lines;
}

// A failed gate outranks everything else, even in a run without a candidate. Gates that were not
// evaluated do not count against the run: with a candidate it is passed, without one
// baseline_only.
RetrievalStatus retrieval_status(const GateReport& gates, bool candidate_ran) {
  if (gates.status == GateStatus::kFailed) return RetrievalStatus::kFailed;
  return candidate_ran ? RetrievalStatus::kPassed : RetrievalStatus::kBaselineOnly;
}

nlohmann::ordered_json to_json(const RuntimeReport& r) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // members in the file.
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["label"] = r.label;
  j["loadMs"] = r.load_ms;
  j["documentEmbeddingMs"] = r.document_embedding_ms;
  j["queryEmbeddingMs"] = r.query_embedding_ms;
  j["documentCount"] = r.document_count;
  j["queryCount"] = r.query_count;
  j["meanMrr"] = r.mean_mrr;
  j["meanRecallAtK"] = r.mean_recall_at_k;
  j["meanNdcgAtK"] = r.mean_ndcg_at_k;
  // Set to an array explicitly because a default JSON value is null: with no queries the report
  // then holds an empty list instead of null.
  j["queries"] = nlohmann::ordered_json::array();
  for (const QueryResult& q : r.queries) {
    nlohmann::ordered_json qj;
    qj["queryId"] = q.query_id;
    qj["relevantDocumentIds"] = q.relevant_document_ids;
    qj["reciprocalRank"] = q.reciprocal_rank;
    qj["recallAtK"] = q.recall_at_k;
    qj["ndcgAtK"] = q.ndcg_at_k;
    qj["firstRelevantRank"] = opt(q.first_relevant_rank);
    qj["topResults"] = nlohmann::ordered_json::array();
    for (const RankedDocument& d : q.top_results) {
      nlohmann::ordered_json dj;
      dj["documentId"] = d.document_id;
      dj["score"] = d.score;
      dj["relevant"] = d.relevant;
      qj["topResults"].push_back(std::move(dj));
    }
    j["queries"].push_back(std::move(qj));
  }
  return j;
}

nlohmann::ordered_json to_json(const ComparisonReport& c) {
  nlohmann::ordered_json j;
  j["baselineId"] = c.baseline_id;
  j["candidateId"] = c.candidate_id;
  j["mrrDelta"] = c.mrr_delta;
  j["recallAtKDelta"] = c.recall_at_k_delta;
  j["ndcgAtKDelta"] = c.ndcg_at_k_delta;
  j["meanTopKOverlap"] = c.mean_top_k_overlap;
  j["top1MatchRate"] = c.top1_match_rate;
  // The optional cosines go through opt and are written as null when absent, while the deltas and
  // rates above are written directly.
  j["meanQueryVectorCosine"] = opt(c.mean_query_vector_cosine);
  j["minQueryVectorCosine"] = opt(c.min_query_vector_cosine);
  j["meanDocumentVectorCosine"] = opt(c.mean_document_vector_cosine);
  j["minDocumentVectorCosine"] = opt(c.min_document_vector_cosine);
  j["queries"] = nlohmann::ordered_json::array();
  for (const QueryComparison& q : c.queries) {
    nlohmann::ordered_json qj;
    qj["queryId"] = q.query_id;
    // The top document ids are optional as well, and null stands for a ranking that gave none.
    qj["baselineTop1"] = opt(q.baseline_top1);
    qj["candidateTop1"] = opt(q.candidate_top1);
    qj["top1Matches"] = q.top1_matches;
    qj["topKOverlap"] = q.top_k_overlap;
    qj["queryVectorCosine"] = opt(q.query_vector_cosine);
    j["queries"].push_back(std::move(qj));
  }
  return j;
}

// When no gates were configured this gives the status "not_evaluated" and an empty list of checks,
// so the "gates" member is an object either way. is_retrieval_report_text relies on that.
nlohmann::ordered_json to_json(const GateReport& g) {
  nlohmann::ordered_json j;
  j["status"] = gate_status_text(g.status);
  j["checks"] = nlohmann::ordered_json::array();
  for (const GateCheck& c : g.checks) {
    nlohmann::ordered_json cj;
    cj["name"] = c.name;
    cj["passed"] = c.passed;
    cj["actual"] = opt(c.actual);
    cj["comparator"] = c.comparator;
    cj["threshold"] = opt(c.threshold);
    j["checks"].push_back(std::move(cj));
  }
  return j;
}

nlohmann::ordered_json to_json(const RetrievalReport& r) {
  nlohmann::ordered_json j;
  j["schemaVersion"] = r.schema_version;
  j["generatedAtUnixMs"] = r.generated_at_unix_ms;
  j["zarvoModelsRevision"] = r.zarvo_models_revision;
  j["manifestPath"] = r.manifest_path;
  j["modelCache"] = r.model_cache;
  j["modelId"] = r.model_id;
  j["modelName"] = r.model_name;
  j["topK"] = r.top_k;
  j["halProbeStatus"] = r.hal_probe_status.to_json();
  j["baseline"] = to_json(r.baseline);
  // A baseline-only run writes null for the candidate and the comparison instead of dropping the
  // keys. Both arms of the conditional have to be ordered_json, hence the explicit null value.
  j["candidate"] = r.candidate ? to_json(*r.candidate) : nlohmann::ordered_json(nullptr);
  j["comparison"] = r.comparison ? to_json(*r.comparison) : nlohmann::ordered_json(nullptr);
  j["gates"] = to_json(r.gates);
  j["status"] = retrieval_status_text(r.status);
  return j;
}

std::string render_retrieval_report(const RetrievalReport& report) { return json::dump(to_json(report), 2); }

Result<std::optional<RumbelowArgs>> parse_rumbelow_args(std::span<const std::string> args) {
  if (args.empty()) return make_error("Missing --manifest");
  static constexpr CliOption kOptions[] = {{"--manifest", true},
                                           {"--model-cache", true},
                                           {"--output-json", true},
                                           {"--candidate-onnx-file", true},
                                           {"--fail-on-gate", false}};
  ZARVO_ASSIGN_OR_RETURN(CliWalk walk, walk_command_line(args, kOptions, /*skip_double_dash=*/false));
  // An empty optional inside a successful result means help; finish_program tells it apart from an
  // error and prints the usage.
  if (walk.help) return std::optional<RumbelowArgs>();
  RumbelowArgs out;
  // Returned before the required options are looked at, so "--version" works alone.
  if (walk.version) {
    out.version = true;
    return std::optional<RumbelowArgs>(std::move(out));
  }
  // The required options are tested one after another and the first missing one is reported. Only
  // presence counts here: an empty value such as "--manifest=" gets through and is left to the
  // later steps.
  auto manifest = walk.value("--manifest");
  if (!manifest) return make_error("Missing --manifest");
  auto cache = walk.value("--model-cache");
  if (!cache) return make_error("Missing --model-cache");
  auto output = walk.value("--output-json");
  if (!output) return make_error("Missing --output-json");
  out.manifest = *manifest;
  out.model_cache = *cache;
  out.output_json = *output;
  out.candidate_onnx_file = walk.value("--candidate-onnx-file");
  out.fail_on_gate = walk.flag("--fail-on-gate");
  return std::optional<RumbelowArgs>(std::move(out));
}

std::unique_ptr<TextEmbedder> make_current_embedder() { return std::make_unique<CurrentEmbedder>(); }

// Times loading, documents and queries separately. The first failure ends the pass with the id of
// the text in its message, and no partial vectors are returned.
Result<EmbeddedVectors> embed_current(const std::filesystem::path& model_path, std::span<const DocumentSpec> documents,
                                      std::span<const QuerySpec> queries, const TextEmbedderFactory& factory) {
  // The embedder is made before the clock starts, so load_ms covers load_model alone and not the
  // construction of the engine.
  std::unique_ptr<TextEmbedder> embedder = factory();
  EmbeddedVectors out;
  const auto load_start = std::chrono::steady_clock::now();
  ZARVO_TRY(embedder->load_model(path_text(model_path)));
  out.load_ms = elapsed_ms(load_start);
  const auto document_start = std::chrono::steady_clock::now();
  for (const DocumentSpec& d : documents) {
    auto vector = embedder->embed(d.text);
    if (!vector) return std::unexpected(std::move(vector.error()).with_context(fmt::format("Failed to embed document '{}'", d.id)));
    // Vectors are keyed by id, so the scoring can look them up whatever the order of embedding. If
    // an id occurred twice, the later vector would replace the earlier one.
    out.documents[d.id] = std::move(*vector);
  }
  out.document_embedding_ms = elapsed_ms(document_start);
  const auto query_start = std::chrono::steady_clock::now();
  for (const QuerySpec& q : queries) {
    auto vector = embedder->embed(q.text);
    if (!vector) return std::unexpected(std::move(vector.error()).with_context(fmt::format("Failed to embed query '{}'", q.id)));
    out.queries[q.id] = std::move(*vector);
  }
  out.query_embedding_ms = elapsed_ms(query_start);
  return out;  // the engine and its model go with `embedder`
}

bool is_retrieval_report_text(std::string_view text) {
  // These names and kinds have to stay in step with to_json for RetrievalReport. If one were
  // renamed only there, the program would no longer recognise its own earlier reports and would
  // refuse to replace them. "candidate" and "comparison" are not listed because they may be null.
  static constexpr std::pair<std::string_view, JsonKind> kMembers[] = {
      {"schemaVersion", JsonKind::kNumber}, {"zarvoModelsRevision", JsonKind::kString},
      {"manifestPath", JsonKind::kString},  {"modelCache", JsonKind::kString},
      {"modelId", JsonKind::kString},       {"baseline", JsonKind::kObject},
      {"gates", JsonKind::kObject},         {"status", JsonKind::kString},
  };
  return is_json_object_with(text, kMembers);
}

// Runs the whole evaluation. The order matters: what can be refused cheaply is refused before a
// model is loaded, and the report target obtained early is held until the write at the end.
Status run_rumbelow(const RumbelowArgs& args, const RumbelowSeams& seams) {
  const storage::ReportKind report_kind{"a rumbelow report", is_retrieval_report_text};
  auto text = read_manifest_text(args.manifest, args.manifest);
  // read_manifest_text has already put the manifest's name into the error, so it is passed on as
  // it is; the parse error below still needs that context.
  if (!text) return std::unexpected(std::move(text.error()));
  auto manifest = parse_retrieval_manifest(*text);
  if (!manifest) return std::unexpected(std::move(manifest.error()).with_context(fmt::format("Failed to parse manifest {}", args.manifest)));
  ZARVO_TRY(validate_manifest(*manifest));
  const std::string model_id = manifest->model_id.value_or("minilm-l6-v2");
  // A topK of 0 is raised to 1, so at least one result is considered; an absent one becomes 5.
  const std::uint64_t top_k = manifest->top_k ? std::max<std::uint64_t>(*manifest->top_k, 1) : 5;

  std::optional<ai::ModelConfig> record;
  for (ai::ModelConfig& m : ai::ModelConfig::default_models()) {
    // Records without an id are passed over, and the first match ends the search.
    if (m.id && *m.id == model_id) {
      record = std::move(m);
      break;
    }
  }
  if (!record) return make_error(fmt::format("Model id '{}' not found in Zarvo catalog", model_id));
  if (record->model_type != ai::ModelType::kEmbedding) {
    return make_error(fmt::format("Model id '{}' is {}, not an embedding model", model_id,
                                  ai::debug_name(record->model_type)));
  }
  const std::filesystem::path model_path = std::filesystem::path(args.model_cache) / record->filename;
  // The report never replaces what the run reads: the manifest, the model's
  // files and the candidate's (one that cannot be resolved fails below with
  // its own error).
  ReportInputs inputs;
  inputs.files.push_back({args.manifest, "the manifest"});
  inputs.add_model(args.model_cache, *record);
  // This early resolution serves only the guard: an error or an absent candidate adds nothing, and
  // the result is dropped. The candidate that is actually run is resolved again after the
  // baseline.
  if (auto candidate = resolve_candidate(args.candidate_onnx_file, *manifest, model_path); candidate && *candidate) {
    inputs.files.push_back({(*candidate)->path, "the candidate ONNX file"});
  }
  // Placed after the model lookup because the guarded files depend on the record, and before the
  // embedding so that a bad output path does not cost a full run.
  ZARVO_ASSIGN_OR_RETURN(const storage::ReportTarget target, check_report_output(args.output_json, inputs, report_kind));
  std::error_code ec;
  // With an error code, exists() returns false instead of throwing, so a path that cannot be
  // examined is also reported as not found. The test is needed here because check_model_digests
  // leaves missing files to its caller.
  if (!std::filesystem::exists(model_path, ec)) {
    return make_error(fmt::format("Model file not found: {}", path_text(model_path)));
  }
  // As the ingestion does: no file that is not the one its digest names.
  auto digests = model_store::model_store_catalog();
  if (!digests) return std::unexpected(std::move(digests.error()));
  ZARVO_TRY(check_model_digests(args.model_cache, *record, **digests));
  (void)run_startup_probe();
  // Read after the startup probe has been called. The probe's own result is discarded, so it does
  // not stop the run; this status goes into the report.
  const ai::hardware::HalProbeStatus hal = ai::hardware::get_hal_probe_status();

  // The vectors are kept beyond the scoring of the baseline because compare_runtime needs them
  // again next to the candidate's.
  auto current = embed_current(model_path, manifest->documents, manifest->queries, seams.current);
  if (!current) return std::unexpected(std::move(current.error()).with_context(kCurrentEngineFailed));
  ZARVO_ASSIGN_OR_RETURN(RuntimeReport baseline,
                         evaluate_runtime(std::string(kBaselineRuntimeId), std::string(kBaselineRuntimeLabel), *current,
                                          manifest->documents, manifest->queries, top_k));
  ZARVO_ASSIGN_OR_RETURN(std::optional<ResolvedCandidate> resolved,
                         resolve_candidate(args.candidate_onnx_file, *manifest, model_path));
  std::optional<RuntimeReport> candidate;
  std::optional<ComparisonReport> comparison;
  if (resolved) {
    const CandidateEmbedder embed = seams.candidate ? seams.candidate : CandidateEmbedder(embed_onnx);
    auto vectors = embed(model_path, resolved->path, manifest->documents, manifest->queries);
    if (!vectors) {
      return std::unexpected(std::move(vectors.error())
                                 .with_context(fmt::format("Failed to run ONNX rumbelow for {}", path_text(resolved->path))));
    }
    // Scored with the same documents, queries and top_k as the baseline; otherwise the drops in
    // the gates would compare unlike numbers.
    ZARVO_ASSIGN_OR_RETURN(RuntimeReport report, evaluate_runtime(resolved->id, resolved->label, *vectors,
                                                                  manifest->documents, manifest->queries, top_k));
    // Has to come before the next line, which moves `report` away.
    comparison = compare_runtime(baseline, *current, report, *vectors, manifest->documents, manifest->queries);
    candidate = std::move(report);
  }
  RetrievalReport report;
  // The gates are given pointers into the two optionals, so this has to run before both are moved
  // into the report below.
  report.gates = build_gate_report(manifest->gates, baseline, candidate ? &*candidate : nullptr,
                                   comparison ? &*comparison : nullptr);
  report.status = retrieval_status(report.gates, candidate.has_value());
  report.schema_version = manifest->schema_version;
  report.generated_at_unix_ms = unix_millis_now();
  report.zarvo_models_revision = ai::ModelCatalog::built_in().source().revision;
  report.manifest_path = args.manifest;
  report.model_cache = args.model_cache;
  report.model_id = model_id;
  report.model_name = record->name;
  report.top_k = top_k;
  report.hal_probe_status = hal;
  report.baseline = std::move(baseline);
  report.candidate = std::move(candidate);
  report.comparison = std::move(comparison);
  const bool gates_failed = report.gates.status == GateStatus::kFailed;
  // Printed before the write, so the failed gates are visible even if writing fails, and whether
  // or not fail_on_gate was given.
  for (const std::string& line : gate_failure_lines(report.gates)) base::print_console_error_line(line);

  ZARVO_TRY(write_report_file(target, render_retrieval_report(report)));
  base::print_result_line(fmt::format("rumbelow wrote {}", args.output_json));
  // Tested after the write, so a run that fails on its gates still leaves its report. The error
  // reaches finish_program, which prints it and exits with 1.
  if (args.fail_on_gate && gates_failed) return make_error("rumbelow gates failed");
  return ok();
}

int rumbelow_main(std::span<const std::string> args) {
  // The template argument has to be spelled out: a lambda is not itself a std::function, so Args
  // could not be deduced from it. The seams keep their defaults here, the in-process engine and
  // embed_onnx.
  return finish_program<RumbelowArgs>("rumbelow", parse_rumbelow_args(args), kRumbelowUsage,
                                      [](const RumbelowArgs& parsed) { return run_rumbelow(parsed); });
}

}  // namespace zarvo::eval
