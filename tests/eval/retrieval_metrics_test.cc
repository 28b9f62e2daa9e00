/*
 * Checks how embedding vectors become rankings, per-query scores, a comparison of two runtimes,
 * gate results and finally JSON. evaluate_runtime ranks documents by cosine for each query and
 * averages the scores, compare_runtime sets two such reports side by side with their vectors, and
 * build_gate_report tests the numbers against optional thresholds. Small handmade vectors make the
 * expected ranks and fractions easy to work out by hand. Many comparisons are exact on purpose,
 * since the order of the arithmetic shows in the written report.
 */
#include "eval/retrieval_metrics.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/json/dump.h"
#include "eval/retrieval_eval.h"
#include "eval_test_support.h"
#include <nlohmann/json.hpp>

namespace zarvo::eval {
namespace {

// Unit vectors at decreasing angles from the query (1, 0): doc i scores cos(i/10).
EmbeddedVectors fan(const std::vector<std::string>& ids) {
  EmbeddedVectors v;
  // Cosine falls steadily from 0 to pi, so the order of ids is also the order of rank. That holds
  // up to 32 ids, where the last angle is 3.1.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const double a = static_cast<double>(i) / 10.0;
    v.documents[ids[i]] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
  }
  v.queries["q"] = {1.0f, 0.0f};
  return v;
}

std::vector<DocumentSpec> docs(const std::vector<std::string>& ids) {
  std::vector<DocumentSpec> out;
  for (const auto& id : ids) out.push_back({id, "t"});
  return out;
}

TEST(RetrievalMetrics, RankBeyondKAndDuplicateRelevantIds) {
  const std::vector<std::string> ids = {"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7"};
  const auto documents = docs(ids);
  // d6 has index 6 and so rank 7, outside the top 5. The reciprocal rank still finds it because it
  // looks at the whole ranking, while recall and nDCG stop at k.
  const std::vector<QuerySpec> late = {{"q", "t", {"d6"}}};
  auto r = evaluate_runtime("b", "B", fan(ids), documents, late, 5);
  ASSERT_TRUE(r.has_value());
  const QueryResult& q = r->queries[0];
  EXPECT_EQ(q.reciprocal_rank, 1.0 / 7.0);
  EXPECT_EQ(q.first_relevant_rank, 7u);
  EXPECT_EQ(q.recall_at_k, 0.0);
  EXPECT_EQ(q.ndcg_at_k, 0.0);
  // The comparison with 0.0 above also accepts -0.0, so the sign needs its own check. It shows in
  // the JSON text but must not carry over into the mean.
  EXPECT_TRUE(std::signbit(q.ndcg_at_k));  // written "-0.0"
  EXPECT_EQ(q.top_results.size(), 5u);
  EXPECT_EQ(json::dump(to_json(*r)["queries"][0]["ndcgAtK"]), "-0.0");
  EXPECT_FALSE(std::signbit(r->mean_ndcg_at_k));

  // With k of 2 the top is d0, d1. Relevant ids count once each, so d0 and d3 make two and recall
  // is 1/2. The gain is 1 for d0 at rank 1, and the ideal is 1 + 1/log2(3), about 1.631, giving an
  // nDCG of about 0.613. The report still lists the ids as written, repeats included.
  const std::vector<QuerySpec> dup = {{"q", "t", {"d0", "d0", "d3"}}};
  auto d = evaluate_runtime("b", "B", fan(ids), documents, dup, 2);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->queries[0].recall_at_k, 0.5);
  EXPECT_EQ(d->queries[0].ndcg_at_k, 1.0 / (1.0 + 1.0 / std::log2(3.0)));
  EXPECT_EQ(d->queries[0].relevant_document_ids, (std::vector<std::string>{"d0", "d0", "d3"}));

  // The ideal ranking is cut at k too. With one place to fill, d0 already gives the best possible
  // gain, so nDCG is 1 although recall is 1/3.
  const std::vector<QuerySpec> three = {{"q", "t", {"d0", "d1", "d2"}}};
  auto t = evaluate_runtime("b", "B", fan(ids), documents, three, 1);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->queries[0].recall_at_k, 1.0 / 3.0);
  EXPECT_EQ(t->queries[0].ndcg_at_k, 1.0);
  EXPECT_EQ(t->document_count, 8u);
}

TEST(RetrievalMetrics, TiesByIdBytesNaNLastAndDroppedVectors) {
  // Equal scores are ordered by the bytes of the id, so doc-10 comes before doc-2. NaN needs
  // explicit handling, because a plain less-than on it is not a valid sort order; here those
  // entries go last, again by id.
  std::vector<RankedDocument> ranking = {{"b", std::numeric_limits<double>::quiet_NaN(), false},
                                         {"doc-2", 0.5, false},
                                         {"ab", 0.9, false},
                                         {"a", std::numeric_limits<double>::quiet_NaN(), false},
                                         {"doc-10", 0.5, false},
                                         {"z", 0.9, false},
                                         {"a", 0.9, false}};
  sort_ranking(ranking);
  std::vector<std::string> order;
  for (const auto& r : ranking) order.push_back(r.document_id);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "ab", "z", "doc-10", "doc-2", "a", "b"}));

  // Length does not matter to a cosine, so "same" scores exactly 1. The others cannot be scored:
  // "short" has another dimension and "zero" has no direction. Such documents drop out of the
  // ranking without failing the run.
  EmbeddedVectors v;
  v.queries["q"] = {1.0f, 0.0f};
  v.documents["same"] = {2.0f, 0.0f};
  v.documents["short"] = {1.0f};
  v.documents["zero"] = {0.0f, 0.0f};
  // "absent" has no vector at all.
  const auto documents = docs({"same", "short", "zero", "absent"});
  // Both relevant documents are among the dropped ones, so they still count for recall but have no
  // rank.
  const std::vector<QuerySpec> queries = {{"q", "t", {"short", "absent"}}};
  auto r = evaluate_runtime("b", "B", v, documents, queries, 5);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->queries[0].top_results.size(), 1u);
  EXPECT_EQ(r->queries[0].top_results[0].document_id, "same");
  EXPECT_EQ(r->queries[0].top_results[0].score, 1.0);
  EXPECT_EQ(r->queries[0].recall_at_k, 0.0);
  EXPECT_EQ(r->queries[0].first_relevant_rank, std::nullopt);

  v.queries["q"] = {0.0f, 0.0f};  // a zero query ranks nothing
  auto z = evaluate_runtime("b", "B", v, documents, queries, 5);
  ASSERT_TRUE(z.has_value());
  EXPECT_TRUE(z->queries[0].top_results.empty());
  EXPECT_EQ(z->queries[0].reciprocal_rank, 0.0);

  // A query without a vector is an error, unlike a zero query vector or a document without one.
  v.queries.clear();
  auto missing = evaluate_runtime("b", "B", v, documents, queries, 5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Missing embedding for query 'q'");

  auto empty = evaluate_runtime("b", "B", v, documents, {}, 5);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->mean_mrr, 0.0);  // no queries: 0.0, not 0/0
  EXPECT_EQ(empty->mean_ndcg_at_k, 0.0);
}

TEST(RetrievalMetrics, ComparisonOfTwoRuntimes) {
  const auto documents = docs({"a", "b", "c", "d"});
  const std::vector<QuerySpec> queries = {{"q1", "t", {"a"}}, {"q2", "t", {"b"}}};
  // The runtimes differ in dimension, 2 against 3, so their vectors cannot be compared with each
  // other, though their rankings can. The second query is a zero vector in both and ranks nothing.
  EmbeddedVectors base;
  base.documents = {{"a", {1, 0}}, {"b", {0.9f, 0.1f}}, {"c", {0.8f, 0.3f}}, {"d", {0, 1}}};
  base.queries = {{"q1", {1, 0}}, {"q2", {0, 0}}};
  EmbeddedVectors cand;
  cand.documents = {{"a", {0, 1, 0}}, {"b", {0, 0, 1}}, {"c", {1, 0, 0}}, {"d", {1, 0.1f, 0}}};
  cand.queries = {{"q1", {1, 0, 0}}, {"q2", {0, 0, 0}}};
  auto b = evaluate_runtime("base", "Base", base, documents, queries, 3);
  auto c = evaluate_runtime("cand", "Cand", cand, documents, queries, 2);
  ASSERT_TRUE(b && c);
  const ComparisonReport cmp = compare_runtime(*b, base, *c, cand, documents, queries);
  ASSERT_EQ(cmp.queries.size(), 2u);
  // Baseline top [a, b, c], candidate top [c, d]: one shared over three.
  EXPECT_EQ(cmp.queries[0].baseline_top1, "a");
  EXPECT_EQ(cmp.queries[0].candidate_top1, "c");
  EXPECT_FALSE(cmp.queries[0].top1_matches);
  // The divisor is the longer of the two lists, not their union, which has four ids and would give
  // 1/4.
  EXPECT_EQ(cmp.queries[0].top_k_overlap, 1.0 / 3.0);
  EXPECT_EQ(cmp.queries[0].query_vector_cosine, std::nullopt);  // other dimension
  EXPECT_EQ(cmp.queries[1].baseline_top1, std::nullopt);
  // Two empty rankings count as the same top result, yet their overlap is 0. The match rate is
  // therefore (0 + 1) / 2, and the mean overlap is (1/3 + 0) / 2.
  EXPECT_TRUE(cmp.queries[1].top1_matches);
  EXPECT_EQ(cmp.queries[1].top_k_overlap, 0.0);
  EXPECT_EQ(cmp.top1_match_rate, 0.5);
  EXPECT_EQ(cmp.mean_top_k_overlap, 1.0 / 6.0);
  // With no comparable pair the result is empty instead of 0, which would read as a measured
  // cosine.
  EXPECT_EQ(cmp.mean_query_vector_cosine, std::nullopt);
  EXPECT_EQ(cmp.min_document_vector_cosine, std::nullopt);
  // The baseline is subtracted from the candidate, so a positive delta means the candidate did
  // better. The drop in the gates has the opposite sign.
  EXPECT_EQ(cmp.mrr_delta, c->mean_mrr - b->mean_mrr);

  const ComparisonReport same = compare_runtime(*b, base, *b, base, documents, queries);
  EXPECT_EQ(same.mrr_delta, 0.0);
  EXPECT_EQ(same.top1_match_rate, 1.0);
  EXPECT_EQ(same.mean_query_vector_cosine, 1.0);  // q2 is a zero vector and does not count
  EXPECT_NEAR(*same.min_document_vector_cosine, 1.0, 1e-12);
}

TEST(Gates, ChecksNaNAndEquality) {
  RuntimeReport base;
  base.mean_mrr = 0.5;
  base.mean_recall_at_k = 0.75;
  RuntimeReport cand;
  cand.mean_mrr = 0.75;
  cand.mean_recall_at_k = std::numeric_limits<double>::quiet_NaN();
  ComparisonReport cmp;
  cmp.mean_top_k_overlap = 0.25;

  // No gate configuration means not evaluated, while a configuration with no thresholds set passes
  // because it has no check to fail.
  EXPECT_EQ(build_gate_report(std::nullopt, base, &cand, &cmp).status, GateStatus::kNotEvaluated);
  EXPECT_EQ(build_gate_report(GateConfig{}, base, nullptr, nullptr).status, GateStatus::kPassed);

  // The fields are set out of order to show that the checks come out in a fixed order. Several
  // thresholds equal the measured value, such as 0.25 for the overlap, and must pass.
  GateConfig g;
  g.max_candidate_recall_at_k_drop = 1.0;
  g.require_candidate = true;
  g.min_mean_query_vector_cosine = 0.0;
  g.min_mean_top_k_overlap = 0.25;
  g.max_candidate_mrr_drop = 0.0;
  g.min_candidate_recall_at_k = 0.0;
  g.min_candidate_mrr = 0.75;
  g.min_baseline_mrr = 0.5;
  const GateReport full = build_gate_report(g, base, &cand, &cmp);
  std::vector<std::string> names;
  for (const auto& c : full.checks) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"require_candidate", "min_baseline_mrr", "min_candidate_mrr",
                                             "min_candidate_recall_at_k", "max_candidate_mrr_drop",
                                             "max_candidate_recall_at_k_drop", "min_mean_top_k_overlap",
                                             "min_mean_query_vector_cosine"}));
  std::vector<bool> passed;
  for (const auto& c : full.checks) passed.push_back(c.passed);
  // The three failures have no usable number: candidate recall is NaN, so its drop is NaN as well,
  // and the query cosine was never set. They fail even against a minimum of 0.0 or a maximum drop
  // of 1.0, so a missing measurement cannot pass a gate.
  EXPECT_EQ(passed, (std::vector<bool>{true, true, true, false, true, false, true, false}));
  EXPECT_EQ(full.checks[4].actual, -0.25);  // a better candidate drops by a negative amount
  EXPECT_EQ(full.status, GateStatus::kFailed);
  EXPECT_EQ(retrieval_status(full, true), RetrievalStatus::kFailed);
  // JSON has no NaN, so the value is written as null, just like the unset cosine in the last
  // check.
  EXPECT_EQ(json::dump(to_json(full)["checks"][3]),
            R"({"name":"min_candidate_recall_at_k","passed":false,"actual":null,"comparator":">=","threshold":0.0})");
  EXPECT_EQ(json::dump(to_json(full)["checks"][7]["actual"]), "null");

  // Without a candidate, the checks that need one are left out instead of failed. Requiring a
  // candidate is itself a check, and it fails as 0.0 against 1.0.
  const GateReport alone = build_gate_report(g, base, nullptr, nullptr);
  ASSERT_EQ(alone.checks.size(), 2u);
  EXPECT_EQ(json::dump(to_json(alone)["checks"][0]),
            R"({"name":"require_candidate","passed":false,"actual":0.0,"comparator":"==","threshold":1.0})");
  EXPECT_EQ(retrieval_status(GateReport{}, false), RetrievalStatus::kBaselineOnly);
  EXPECT_EQ(retrieval_status(GateReport{}, true), RetrievalStatus::kPassed);
}

TEST(RetrievalMetrics, NdcgMatchesIndependentReference) {
  const auto rows = nlohmann::json::parse(testing::read_file(testing::fixture("ndcg.json")));
  // Guards against a fixture with few or no rows, with which the loop would pass while checking
  // almost nothing.
  ASSERT_GE(rows.size(), 5u);
  for (const auto& row : rows) {
    EmbeddedVectors v;
    v.queries["q"] = {1.0f, 0.0f};
    std::vector<DocumentSpec> documents;
    const auto scores = row["scores"].get<std::vector<double>>();
    for (std::size_t i = 0; i < scores.size(); ++i) {
      const std::string id = "d" + std::to_string(i);
      documents.push_back({id, "t"});
      // Builds a unit vector whose cosine with (1, 0) is the score itself; 0.6 gives (0.6, 0.8).
      // Scores must lie within -1 and 1, or the square root is NaN.
      v.documents[id] = {static_cast<float>(scores[i]), static_cast<float>(std::sqrt(1.0 - scores[i] * scores[i]))};
    }
    QuerySpec query{"q", "t", {}};
    for (int r : row["relevant"].get<std::vector<int>>()) query.relevant_document_ids.push_back("d" + std::to_string(r));
    auto report = evaluate_runtime("b", "B", v, documents, std::vector<QuerySpec>{query}, row["k"].get<std::uint64_t>());
    ASSERT_TRUE(report.has_value());
    // nDCG depends on ranks, not on the scores, so narrowing the vectors to float does not use up
    // this tight tolerance as long as the order holds.
    EXPECT_NEAR(report->queries[0].ndcg_at_k, row["ndcg"].get<double>(), 1e-12) << row.dump();
  }
}

// Compares the whole text, so key order, two-space indentation, explicit nulls and the lack of a
// final newline are all fixed. The halProbeStatus block is expected although the test sets nothing
// for it.
TEST(RetrievalReportJson, GoldenText) {
  RetrievalReport r;
  r.schema_version = 7;
  r.generated_at_unix_ms = 5;
  r.zarvo_models_revision = "0123456789abcdef0123456789abcdef01234567";
  r.manifest_path = "m.json";
  r.model_cache = "cache";
  r.model_id = "minilm-l6-v2";
  r.model_name = "MiniLM-L6-v2";
  r.top_k = 1;
  r.baseline.id = std::string(kBaselineRuntimeId);
  r.baseline.label = std::string(kBaselineRuntimeLabel);
  r.baseline.document_count = 1;
  r.baseline.query_count = 1;
  r.baseline.mean_ndcg_at_k = 0.0;
  // The third number is a negative zero, which must keep its sign in the text, while the mean set
  // above is written as 0.0.
  r.baseline.queries.push_back(QueryResult{"q", {"d"}, 0.0, 0.0, -0.0, std::nullopt, {{"e", 0.5, false}}});
  r.gates.status = GateStatus::kNotEvaluated;
  r.status = RetrievalStatus::kBaselineOnly;
  const std::string want = R"({
  "schemaVersion": 7,
  "generatedAtUnixMs": 5,
  "zarvoModelsRevision": "0123456789abcdef0123456789abcdef01234567",
  "manifestPath": "m.json",
  "modelCache": "cache",
  "modelId": "minilm-l6-v2",
  "modelName": "MiniLM-L6-v2",
  "topK": 1,
  "halProbeStatus": {
    "activeLane": "cpu_limited",
    "fallbackChain": [
      "npu_or_dedicated_gpu",
      "integrated_gpu",
      "cpu_limited"
    ],
    "degraded": true,
    "cpuThreadLimit": 1,
    "lastError": "HAL not probed yet",
    "probedAtUnixMs": 0
  },
  "baseline": {
    "id": "current-zarvo-tensor",
    "label": "Current Zarvo tensor MiniLM",
    "loadMs": 0,
    "documentEmbeddingMs": 0,
    "queryEmbeddingMs": 0,
    "documentCount": 1,
    "queryCount": 1,
    "meanMrr": 0.0,
    "meanRecallAtK": 0.0,
    "meanNdcgAtK": 0.0,
    "queries": [
      {
        "queryId": "q",
        "relevantDocumentIds": [
          "d"
        ],
        "reciprocalRank": 0.0,
        "recallAtK": 0.0,
        "ndcgAtK": -0.0,
        "firstRelevantRank": null,
        "topResults": [
          {
            "documentId": "e",
            "score": 0.5,
            "relevant": false
          }
        ]
      }
    ]
  },
  "candidate": null,
  "comparison": null,
  "gates": {
    "status": "not_evaluated",
    "checks": []
  },
  "status": "baseline_only"
})";
  EXPECT_EQ(render_retrieval_report(r), want);
}

}  // namespace
}  // namespace zarvo::eval
