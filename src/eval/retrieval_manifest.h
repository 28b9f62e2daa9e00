// rumbelow's input: the retrieval manifest (documents, labelled queries,
// optional candidate and gates), its validation and the candidate choice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value_reader.h"
#include "base/result.h"

namespace zarvo::eval {

struct DocumentSpec {
  std::string id;
  std::string text;
};

struct QuerySpec {
  std::string id;
  std::string text;
  std::vector<std::string> relevant_document_ids;
};

struct CandidateSpec {
  std::string id;
  std::optional<std::string> label;
  std::string onnx_file;
};

struct GateConfig {
  std::optional<bool> require_candidate;
  std::optional<double> min_baseline_mrr;
  std::optional<double> min_candidate_mrr;
  std::optional<double> min_candidate_recall_at_k;
  std::optional<double> max_candidate_mrr_drop;
  std::optional<double> max_candidate_recall_at_k_drop;
  std::optional<double> min_mean_top_k_overlap;
  std::optional<double> min_mean_query_vector_cosine;
};

struct RetrievalManifest {
  std::uint32_t schema_version = 0;
  std::optional<std::string> model_id;
  std::optional<std::uint64_t> top_k;
  std::optional<CandidateSpec> candidate;
  std::optional<GateConfig> gates;
  std::vector<DocumentSpec> documents;
  std::vector<QuerySpec> queries;
};

json::ReadStatus read_json(json::ValueReader& reader, DocumentSpec& out);
json::ReadStatus read_json(json::ValueReader& reader, QuerySpec& out);
json::ReadStatus read_json(json::ValueReader& reader, CandidateSpec& out);
json::ReadStatus read_json(json::ValueReader& reader, GateConfig& out);
Result<RetrievalManifest> parse_retrieval_manifest(std::string_view text);

// Refuses lists that cannot be scored: empty, blank, duplicate or dangling ids.
Status validate_manifest(const RetrievalManifest& manifest);

struct ResolvedCandidate {
  std::string id;
  std::string label;
  std::filesystem::path path;
};

// The command line's file wins over the manifest's. The command line's file
// is used as given when absolute, else from the folder of the current model
// file; the manifest's must be a plain relative path in that folder ("Unsafe
// model file name '{}'" otherwise). nullopt: no candidate.
Result<std::optional<ResolvedCandidate>> resolve_candidate(const std::optional<std::string>& cli_onnx_file,
                                                           const RetrievalManifest& manifest,
                                                           const std::filesystem::path& model_path);

}  // namespace zarvo::eval
