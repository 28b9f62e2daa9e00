/*
 * Ranks the documents for each query by cosine similarity and turns the rankings into scores.
 * evaluate_runtime does this for one runtime: it scores with vector_cosine, orders with
 * sort_ranking and averages the per-query figures. compare_runtime takes two finished reports plus
 * the vectors behind them, so evaluate_runtime has to run for both runtimes first. Vectors are
 * joined to queries and documents by id. A cosine that cannot be computed is carried as nullopt
 * and left out of the ranking or the mean, not counted as zero.
 */
#include "eval/retrieval_metrics.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

namespace zarvo::eval {
namespace {

// The pointer goes to the map's own vector, so it holds only while the map keeps that entry. Null
// means no such id, which vector_cosine accepts.
const std::vector<float>* find_vector(const std::unordered_map<std::string, std::vector<float>>& map,
                                      const std::string& id) {
  auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}

// Mean and minimum of the present values; a NaN never replaces a number as
// the minimum, and a number always replaces a NaN.
void mean_and_min(const std::vector<std::optional<double>>& values, std::optional<double>& mean,
                  std::optional<double>& min) {
  double sum = 0.0;
  std::size_t count = 0;
  for (const auto& v : values) {
    if (!v) continue;
    sum += *v;
    ++count;
    // Comparing with < alone would leave a leading NaN in place for good. For NaN, 0.9, 0.7 the
    // minimum ends at 0.7, while the mean is still NaN.
    if (!min || (std::isnan(*min) && !std::isnan(*v)) || *v < *min) min = *v;
  }
  if (count > 0) mean = sum / static_cast<double>(count);
}

double mean_of(double sum, std::size_t count) { return count == 0 ? 0.0 : sum / static_cast<double>(count); }

}  // namespace

std::optional<double> vector_cosine(const std::vector<float>* a, const std::vector<float>* b) {
  if (a == nullptr || b == nullptr || a->empty() || a->size() != b->size()) return std::nullopt;
  double dot = 0.0;
  double na = 0.0;
  double nb = 0.0;
  for (std::size_t i = 0; i < a->size(); ++i) {
    // Widened before multiplying: the square of 1e30f does not fit a float but fits a double.
    const double x = (*a)[i];
    const double y = (*b)[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  const double denominator = std::sqrt(na) * std::sqrt(nb);
  // Written as a negated > so that a NaN norm is refused along with a zero one. An infinite
  // element gets past this test and can give a NaN score, which sort_ranking then has to place.
  if (!(denominator > 0.0)) return std::nullopt;
  return dot / denominator;
}

void sort_ranking(std::vector<RankedDocument>& ranking) {
  // A strict weak order: numbers by score, then every NaN, ties by id.
  std::stable_sort(ranking.begin(), ranking.end(), [](const RankedDocument& a, const RankedDocument& b) {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    // Exactly one score is NaN here: a goes first when b is the NaN.
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score > b.score;
    return a.document_id < b.document_id;
  });
}

Result<RuntimeReport> evaluate_runtime(std::string id, std::string label, const EmbeddedVectors& vectors,
                                       std::span<const DocumentSpec> documents, std::span<const QuerySpec> queries,
                                       std::uint64_t top_k) {
  RuntimeReport report;
  report.queries.reserve(queries.size());
  double mrr_sum = 0.0;
  double recall_sum = 0.0;
  double ndcg_sum = 0.0;
  for (const QuerySpec& query : queries) {
    // A set, so an id listed twice counts once in recall and in the ideal gain.
    const std::unordered_set<std::string> relevant(query.relevant_document_ids.begin(),
                                                   query.relevant_document_ids.end());
    const std::vector<float>* query_vector = find_vector(vectors.queries, query.id);
    if (query_vector == nullptr) return make_error(fmt::format("Missing embedding for query '{}'", query.id));
    std::vector<RankedDocument> ranking;
    ranking.reserve(documents.size());
    for (const DocumentSpec& document : documents) {
      auto score = vector_cosine(find_vector(vectors.documents, document.id), query_vector);
      // A document without a usable score drops out of the ranking but, if relevant, stays in the
      // recall divisor, so it counts as not found.
      if (!score) continue;
      ranking.push_back(RankedDocument{document.id, *score, relevant.contains(document.id)});
    }
    sort_ranking(ranking);

    QueryResult result;
    result.query_id = query.id;
    result.relevant_document_ids = query.relevant_document_ids;
    // Runs on the full ranking, before the cut to top_k: a first hit at rank 12 still gives a
    // reciprocal rank of 1/12 with a top_k of 10, while recall there is 0.
    for (std::size_t i = 0; i < ranking.size(); ++i) {
      if (ranking[i].relevant) {
        result.first_relevant_rank = i + 1;
        result.reciprocal_rank = 1.0 / static_cast<double>(i + 1);
        break;
      }
    }
    ranking.resize(std::min<std::uint64_t>(top_k, ranking.size()));
    std::size_t found = 0;
    double dcg = -0.0;
    for (std::size_t i = 0; i < ranking.size(); ++i) {
      if (!ranking[i].relevant) continue;
      ++found;
      // Position i counts from 0, so first place earns 1/log2(2) = 1. With top_k 3 and two
      // relevant documents at ranks 1 and 3, dcg is 1 + 0.5 = 1.5, ideal is 1 + 0.631 and nDCG is
      // about 0.92.
      dcg += 1.0 / std::log2(static_cast<double>(i) + 2.0);
    }
    double ideal = -0.0;
    const std::uint64_t ideal_positions = std::min<std::uint64_t>(top_k, relevant.size());
    for (std::uint64_t i = 0; i < ideal_positions; ++i) ideal += 1.0 / std::log2(static_cast<double>(i) + 2.0);
    result.recall_at_k = relevant.empty() ? 0.0 : static_cast<double>(found) / static_cast<double>(relevant.size());
    result.ndcg_at_k = ideal > 0.0 ? dcg / ideal : 0.0;
    result.top_results = std::move(ranking);
    mrr_sum += result.reciprocal_rank;
    recall_sum += result.recall_at_k;
    ndcg_sum += result.ndcg_at_k;
    report.queries.push_back(std::move(result));
  }
  report.id = std::move(id);
  report.label = std::move(label);
  report.load_ms = vectors.load_ms;
  report.document_embedding_ms = vectors.document_embedding_ms;
  report.query_embedding_ms = vectors.query_embedding_ms;
  report.document_count = documents.size();
  report.query_count = queries.size();
  // No queries would be 0/0; validation refuses them, the report still gets 0.
  report.mean_mrr = mean_of(mrr_sum, report.queries.size());
  report.mean_recall_at_k = mean_of(recall_sum, report.queries.size());
  report.mean_ndcg_at_k = mean_of(ndcg_sum, report.queries.size());
  return report;
}

// Sets the candidate against the baseline query by query. Queries missing from either report are
// skipped and do not enter the divisor of the overlap and match means. The deltas are candidate
// minus baseline, so a mean MRR going from 0.80 to 0.75 gives -0.05.
ComparisonReport compare_runtime(const RuntimeReport& baseline, const EmbeddedVectors& baseline_vectors,
                                 const RuntimeReport& candidate, const EmbeddedVectors& candidate_vectors,
                                 std::span<const DocumentSpec> documents, std::span<const QuerySpec> queries) {
  std::unordered_map<std::string, const QueryResult*> base_index;
  std::unordered_map<std::string, const QueryResult*> cand_index;
  for (const QueryResult& q : baseline.queries) base_index[q.query_id] = &q;
  for (const QueryResult& q : candidate.queries) cand_index[q.query_id] = &q;

  ComparisonReport out;
  double overlap_sum = 0.0;
  std::size_t matches = 0;
  std::vector<std::optional<double>> query_cosines;
  for (const QuerySpec& query : queries) {
    auto b = base_index.find(query.id);
    auto c = cand_index.find(query.id);
    if (b == base_index.end() || c == cand_index.end()) continue;
    const auto& bt = b->second->top_results;
    const auto& ct = c->second->top_results;
    QueryComparison cmp;
    cmp.query_id = query.id;
    if (!bt.empty()) cmp.baseline_top1 = bt.front().document_id;
    if (!ct.empty()) cmp.candidate_top1 = ct.front().document_id;
    // Two empty rankings compare equal here and count as a match, though their overlap stays 0.
    cmp.top1_matches = cmp.baseline_top1 == cmp.candidate_top1;
    const std::size_t longest = std::max(bt.size(), ct.size());
    if (longest > 0) {
      std::size_t shared = 0;
      for (const auto& cd : ct) {
        for (const auto& bd : bt) {
          if (bd.document_id == cd.document_id) {
            ++shared;
            break;
          }
        }
      }
      // Dividing by the longer list means that lists of 2 and 3 sharing 2 documents overlap by
      // 2/3, not fully.
      cmp.top_k_overlap = static_cast<double>(shared) / static_cast<double>(longest);
    }
    cmp.query_vector_cosine = vector_cosine(find_vector(baseline_vectors.queries, query.id),
                                            find_vector(candidate_vectors.queries, query.id));
    overlap_sum += cmp.top_k_overlap;
    if (cmp.top1_matches) ++matches;
    query_cosines.push_back(cmp.query_vector_cosine);
    out.queries.push_back(std::move(cmp));
  }
  std::vector<std::optional<double>> document_cosines;
  for (const DocumentSpec& d : documents) {
    document_cosines.push_back(vector_cosine(find_vector(baseline_vectors.documents, d.id),
                                             find_vector(candidate_vectors.documents, d.id)));
  }
  out.baseline_id = baseline.id;
  out.candidate_id = candidate.id;
  out.mrr_delta = candidate.mean_mrr - baseline.mean_mrr;
  out.recall_at_k_delta = candidate.mean_recall_at_k - baseline.mean_recall_at_k;
  out.ndcg_at_k_delta = candidate.mean_ndcg_at_k - baseline.mean_ndcg_at_k;
  out.mean_top_k_overlap = mean_of(overlap_sum, out.queries.size());
  out.top1_match_rate = mean_of(static_cast<double>(matches), out.queries.size());
  mean_and_min(query_cosines, out.mean_query_vector_cosine, out.min_query_vector_cosine);
  mean_and_min(document_cosines, out.mean_document_vector_cosine, out.min_document_vector_cosine);
  return out;
}

}  // namespace zarvo::eval
