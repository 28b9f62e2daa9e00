/*
 * Reads the retrieval manifest from JSON, checks that it can be scored and settles which candidate
 * model file a run compares. parse_retrieval_manifest fills the record with the help of the
 * read_json overloads for the nested objects, and looks at its shape only. validate_manifest then
 * checks the content, such as ids that refer to each other, so it belongs between parsing and
 * scoring. resolve_candidate combines the same record with a file named on the command line.
 * Failures come back as error results, not exceptions, with the offending id in the message where
 * there is one.
 */
#include "eval/retrieval_manifest.h"

#include <set>

#include <fmt/format.h>

#include "base/json/reader.h"
#include "base/unicode.h"
#include "model_store/relative_path.h"

namespace zarvo::eval {
namespace {

// A misspelt gate or setting would otherwise be skipped and the check it
// names silently not made: every key must be one the record knows.
constexpr json::RecordOptions kStrictRecord{.deny_unknown_fields = true};

}  // namespace

json::ReadStatus read_json(json::ValueReader& reader, DocumentSpec& out) {
  return reader.read_record("DocumentSpec", out, [](json::ObjectReader& r, DocumentSpec& d) {
    r.field("id", d.id);
    r.field("text", d.text);
  }, kStrictRecord);
}

json::ReadStatus read_json(json::ValueReader& reader, QuerySpec& out) {
  return reader.read_record("QuerySpec", out, [](json::ObjectReader& r, QuerySpec& q) {
    r.field("id", q.id);
    r.field("text", q.text);
    r.field("relevantDocumentIds", q.relevant_document_ids);
  }, kStrictRecord);
}

// A candidate object must give both an id and a file; only the label may be left out, and
// resolve_candidate then builds one from the file name.
json::ReadStatus read_json(json::ValueReader& reader, CandidateSpec& out) {
  return reader.read_record("CandidateSpec", out, [](json::ObjectReader& r, CandidateSpec& c) {
    r.field("id", c.id);
    r.optional("label", c.label);
    r.field("onnxFile", c.onnx_file);
  }, kStrictRecord);
}

// An absent gate stays nullopt, which keeps "not set" apart from a limit of 0.0.
json::ReadStatus read_json(json::ValueReader& reader, GateConfig& out) {
  return reader.read_record("GateConfig", out, [](json::ObjectReader& r, GateConfig& g) {
    r.optional("requireCandidate", g.require_candidate);
    r.optional("minBaselineMrr", g.min_baseline_mrr);
    r.optional("minCandidateMrr", g.min_candidate_mrr);
    r.optional("minCandidateRecallAtK", g.min_candidate_recall_at_k);
    r.optional("maxCandidateMrrDrop", g.max_candidate_mrr_drop);
    r.optional("maxCandidateRecallAtKDrop", g.max_candidate_recall_at_k_drop);
    r.optional("minMeanTopKOverlap", g.min_mean_top_k_overlap);
    r.optional("minMeanQueryVectorCosine", g.min_mean_query_vector_cosine);
  }, kStrictRecord);
}

Result<RetrievalManifest> parse_retrieval_manifest(std::string_view text) {
  return json::read_record<RetrievalManifest>(text, "RetrievalManifest",
                                              [](json::ObjectReader& r, RetrievalManifest& m) {
                                                r.field("schemaVersion", m.schema_version);
                                                r.optional("modelId", m.model_id);
                                                r.optional("topK", m.top_k);
                                                r.optional("candidate", m.candidate);
                                                r.optional("gates", m.gates);
                                                r.field("documents", m.documents);
                                                r.field("queries", m.queries);
                                              },
                                              kStrictRecord);
}

// Stops at the first problem, so a manifest with several of them reports one per call. Ids are
// trimmed only for the blank test: " a" and "a" count as two different documents.
Status validate_manifest(const RetrievalManifest& m) {
  if (m.documents.empty()) return make_error("Manifest must include at least one document");
  if (m.queries.empty()) return make_error("Manifest must include at least one query");
  std::set<std::string, std::less<>> documents;
  for (const DocumentSpec& d : m.documents) {
    if (base::trim(d.id).empty()) return make_error("Document id must not be empty");
    if (base::trim(d.text).empty()) return make_error(fmt::format("Document '{}' text must not be empty", d.id));
    if (!documents.insert(d.id).second) return make_error(fmt::format("Duplicate document id '{}'", d.id));
  }
  // Kept apart from the document ids, so a query and a document may share an id.
  std::set<std::string, std::less<>> queries;
  for (const QuerySpec& q : m.queries) {
    if (base::trim(q.id).empty()) return make_error("Query id must not be empty");
    if (base::trim(q.text).empty()) return make_error(fmt::format("Query '{}' text must not be empty", q.id));
    if (q.relevant_document_ids.empty()) {
      return make_error(fmt::format("Query '{}' must include at least one relevant document id", q.id));
    }
    if (!queries.insert(q.id).second) return make_error(fmt::format("Duplicate query id '{}'", q.id));
    // All document ids are collected by now, so the lookup does not depend on their order. An
    // unknown id could not be ranked, yet it would count in the recall divisor and hold the score
    // below 1.
    for (const std::string& id : q.relevant_document_ids) {
      if (!documents.contains(id)) {
        return make_error(fmt::format("Query '{}' references unknown document id '{}'", q.id, id));
      }
    }
  }
  return ok();
}

Result<std::optional<ResolvedCandidate>> resolve_candidate(const std::optional<std::string>& cli_onnx_file,
                                                           const RetrievalManifest& manifest,
                                                           const std::filesystem::path& model_path) {
  // The command line comes first, the manifest second. With neither, the result is a success
  // holding nullopt, not an error.
  std::optional<std::string> file = cli_onnx_file;
  if (!file && manifest.candidate) file = manifest.candidate->onnx_file;
  if (!file) return std::optional<ResolvedCandidate>();
  ResolvedCandidate out;
  // Id and label come from the manifest's candidate even when the command line supplies the file;
  // the fixed id is used only when the manifest has no candidate.
  out.id = manifest.candidate ? manifest.candidate->id : "minilm-onnx-candidate";
  out.label = manifest.candidate && manifest.candidate->label ? *manifest.candidate->label
                                                              : fmt::format("MiniLM ONNX candidate ({})", *file);
  std::filesystem::path path(*file);
  if (cli_onnx_file) {
    // The operator named this file on the command line: an absolute path is
    // used as given, a relative one from the current model's folder.
    if (!path.is_absolute()) {
      // With the model at models/a/m.onnx, a relative x.onnx becomes models/a/x.onnx. A bare
      // m.onnx has no folder to start from and is refused.
      if (!model_path.has_parent_path()) return make_error("MiniLM model directory not found");
      path = model_path.parent_path() / path;
    }
    out.path = std::move(path);
    return std::optional<ResolvedCandidate>(std::move(out));
  }
  if (!model_path.has_parent_path()) return make_error("MiniLM model directory not found");
  // A manifest travels between machines: its file must lie in the current
  // model's folder, so a manifest cannot point the run at other files.
  ZARVO_ASSIGN_OR_RETURN(out.path, model_store::join_relative(model_path.parent_path(), *file));
  return std::optional<ResolvedCandidate>(std::move(out));
}

}  // namespace zarvo::eval
