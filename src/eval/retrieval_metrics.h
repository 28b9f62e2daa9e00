// rumbelow's scoring: exhaustive cosine ranking per query, reciprocal rank,
// recall@K and nDCG@K per runtime, and a side-by-side comparison of two
// runtimes on the same manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "eval/retrieval_manifest.h"

namespace zarvo::eval {

// One runtime's embedding pass: vectors by id and whole-millisecond times.
struct EmbeddedVectors {
  std::unordered_map<std::string, std::vector<float>> documents;
  std::unordered_map<std::string, std::vector<float>> queries;
  std::uint64_t load_ms = 0;
  std::uint64_t document_embedding_ms = 0;
  std::uint64_t query_embedding_ms = 0;
};

struct RankedDocument {
  std::string document_id;
  double score = 0;
  bool relevant = false;
};

struct QueryResult {
  std::string query_id;
  std::vector<std::string> relevant_document_ids;
  double reciprocal_rank = 0;
  double recall_at_k = 0;
  double ndcg_at_k = 0;
  std::optional<std::uint64_t> first_relevant_rank;
  std::vector<RankedDocument> top_results;
};

struct RuntimeReport {
  std::string id;
  std::string label;
  std::uint64_t load_ms = 0;
  std::uint64_t document_embedding_ms = 0;
  std::uint64_t query_embedding_ms = 0;
  std::uint64_t document_count = 0;
  std::uint64_t query_count = 0;
  double mean_mrr = 0;
  double mean_recall_at_k = 0;
  double mean_ndcg_at_k = 0;
  std::vector<QueryResult> queries;
};

struct QueryComparison {
  std::string query_id;
  std::optional<std::string> baseline_top1;
  std::optional<std::string> candidate_top1;
  bool top1_matches = false;
  double top_k_overlap = 0;
  std::optional<double> query_vector_cosine;
};

struct ComparisonReport {
  std::string baseline_id;
  std::string candidate_id;
  double mrr_delta = 0;
  double recall_at_k_delta = 0;
  double ndcg_at_k_delta = 0;
  double mean_top_k_overlap = 0;
  double top1_match_rate = 0;
  std::optional<double> mean_query_vector_cosine;
  std::optional<double> min_query_vector_cosine;
  std::optional<double> mean_document_vector_cosine;
  std::optional<double> min_document_vector_cosine;
  std::vector<QueryComparison> queries;
};

// Absent for a missing, empty or mismatched vector and for a zero norm.
std::optional<double> vector_cosine(const std::vector<float>* a, const std::vector<float>* b);

// Best first; NaN scores after every number, ties and NaNs by id bytes.
void sort_ranking(std::vector<RankedDocument>& ranking);

Result<RuntimeReport> evaluate_runtime(std::string id, std::string label, const EmbeddedVectors& vectors,
                                       std::span<const DocumentSpec> documents, std::span<const QuerySpec> queries,
                                       std::uint64_t top_k);

ComparisonReport compare_runtime(const RuntimeReport& baseline, const EmbeddedVectors& baseline_vectors,
                                 const RuntimeReport& candidate, const EmbeddedVectors& candidate_vectors,
                                 std::span<const DocumentSpec> documents, std::span<const QuerySpec> queries);

}  // namespace zarvo::eval
