/*
 * Follows a retrieval manifest from JSON text to the path of a candidate model.
 * parse_retrieval_manifest turns text into a RetrievalManifest or an error that carries a
 * position, validate_manifest checks the meaning of the parsed fields, and resolve_candidate
 * combines the manifest, an optional command line path and the model file's path. The parsing
 * tests wrap shared JSON fragments, while the later ones edit a manifest built in memory, so a
 * failure there does not come from the parser.
 */
#include "eval/retrieval_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

namespace zarvo::eval {
namespace {

using ::testing::HasSubstr;

// The first document is written as an object and the second as an array, so a manifest built from
// this fragment exercises both forms at once.
constexpr const char* kDocs = R"("documents": [{"id": "d1", "text": "one"}, ["d2", "two"]])";
constexpr const char* kQueries = R"("queries": [{"id": "q1", "text": "x", "relevantDocumentIds": ["d1"]}])";

// Inserts extra straight after the schemaVersion member, so it must be empty or end with a comma;
// otherwise the text stops being valid JSON and a test would fail for the wrong reason.
std::string manifest(const std::string& extra) {
  return std::string("{\"schemaVersion\": 7, ") + extra + kDocs + ", " + kQueries + "}";
}

TEST(RetrievalManifest, BothFormsAndOptionalFields) {
  auto keyed = parse_retrieval_manifest(manifest(
      R"("modelId": null, "topK": 0, "candidate": {"id": "c", "onnxFile": "m.onnx"},
         "gates": {"requireCandidate": false, "minBaselineMrr": 1}, )"));
  ASSERT_TRUE(keyed.has_value()) << keyed.error().message();
  EXPECT_EQ(keyed->schema_version, 7u);
  EXPECT_EQ(keyed->model_id, std::nullopt);
  // Zero is kept as a value of its own and is not taken for an absent topK.
  EXPECT_EQ(keyed->top_k, 0u);
  ASSERT_TRUE(keyed->candidate && keyed->gates);
  EXPECT_EQ(keyed->candidate->label, std::nullopt);
  // The manifest writes the integer 1, which a floating point gate accepts. The topK field is
  // stricter the other way and refuses 2.0.
  EXPECT_EQ(keyed->gates->min_baseline_mrr, 1.0);
  ASSERT_EQ(keyed->documents.size(), 2u);
  EXPECT_EQ(keyed->documents[1].id, "d2");

  // In the array form position replaces the key: schema version, model id, topK, candidate, gates,
  // documents, queries. The two nulls hold the places of candidate and gates, since leaving them
  // out would shift the later elements.
  auto positional = parse_retrieval_manifest(
      R"([7, "minilm-l6-v2", 3, null, null, [["d1", "one"]], [["q1", "x", ["d1"]]]])");
  ASSERT_TRUE(positional.has_value()) << positional.error().message();
  EXPECT_EQ(positional->model_id, "minilm-l6-v2");
  EXPECT_EQ(positional->top_k, 3u);
}

TEST(RetrievalManifest, UnknownKeysAreRefusedNamingTheKnownOnes) {
  // A misspelt gate would otherwise be skipped and its check never made.
  const std::size_t depth = 100000;
  // Nests 100000 objects around a null and closes each of them, so the value is well formed and
  // its depth is the sole thing unusual about it. A parser that recursed into it could exhaust the
  // stack.
  std::string deep;
  for (std::size_t i = 0; i < depth; ++i) deep += "{\"k\":";
  deep += "null" + std::string(depth, '}');
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {manifest(R"("gates": {"min_baseline_mrr": 0.99}, )"),
       "unknown field `min_baseline_mrr`, expected one of `requireCandidate`, `minBaselineMrr`, `minCandidateMrr`, "
       "`minCandidateRecallAtK`, `maxCandidateMrrDrop`, `maxCandidateRecallAtKDrop`, `minMeanTopKOverlap`, "
       "`minMeanQueryVectorCosine` at line 1 column "},
      {manifest(R"("topk": 3, )"),
       "unknown field `topk`, expected one of `schemaVersion`, `modelId`, `topK`, `candidate`, `gates`, `documents`, "
       "`queries` at line 1 column "},
      {manifest(R"("candidate": {"id": "c", "onnxFile": "m.onnx", "lable": "x"}, )"),
       "unknown field `lable`, expected one of `id`, `label`, `onnxFile`"},
      {R"({"schemaVersion": 1, "documents": [{"ID": "a", "text": "t"}], "queries": []})",
       "unknown field `ID`, expected `id` or `text` at line 1 column "},
      {R"({"schemaVersion": 1, "documents": [], "queries": [{"id": "q", "text": "t", "relevant": []}]})",
       "unknown field `relevant`, expected one of `id`, `text`, `relevantDocumentIds`"},
      // Refused at the key, before a value of any depth is read.
      {manifest("\"notes\": " + deep + ", "), "unknown field `notes`"},
  };
  for (const auto& c : cases) {
    auto m = parse_retrieval_manifest(c.text);
    // The nested case is about 600000 characters long, so the failure output is cut to the first
    // 200.
    ASSERT_FALSE(m.has_value()) << c.text.substr(0, 200);
    EXPECT_THAT(m.error().message(), HasSubstr(c.message)) << c.text.substr(0, 200);
  }
}

// The table covers wrong types, wrong ranges, missing and repeated fields, and text around the
// document. 4294967296 is one more than a 32-bit unsigned integer can hold and must be refused,
// not wrapped to 0. A leading byte order mark is not skipped, and a second value after the
// manifest counts as trailing characters.
TEST(RetrievalManifest, ReadingErrorsCarryLineAndColumn) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {R"({"documents": [], "queries": []})", "missing field `schemaVersion` at line 1 column"},
      {manifest(R"("topK": -1, )"), "invalid value: integer `-1`, expected "},
      {manifest(R"("topK": 2.0, )"), "invalid type: floating point `2.0`, expected "},
      {manifest(R"("topK": "5", )"), "invalid type: string \"5\", expected "},
      {R"({"schemaVersion": 4294967296, "documents": [], "queries": []})", "invalid value: integer `4294967296`"},
      {R"({"schemaVersion": null, "documents": [], "queries": []})", "invalid type: null, expected "},
      {R"({"schemaVersion": 1, "documents": null, "queries": []})", "invalid type: null, expected a sequence"},
      {R"({"schemaVersion": 1, "documents": {}, "queries": []})", "invalid type: map, expected a sequence"},
      {R"({"schemaVersion": 1, "documents": [{"text": "t"}], "queries": []})", "missing field `id`"},
      {manifest(R"("modelId": null, "modelId": "x", )"), "duplicate field `modelId`"},
      {manifest(R"("candidate": {"id": "c"}, )"), "missing field `onnxFile`"},
      {manifest(R"("gates": {"minCandidateMrr": "high"}, )"), "invalid type: string \"high\", expected "},
      {R"({"schemaVersion": 1, "documents": [["a"]], "queries": []})",
       "invalid length 1, expected struct DocumentSpec with 2 elements"},
      {R"({"schemaVersion": 1, "documents": [["a", "b", "c"]], "queries": []})", "trailing characters"},
      {R"({"schemaVersion": 1, "documents": [], "queries": [{"id": "q", "text": "t", "relevantDocumentIds": "d"}]})",
       "invalid type: string \"d\", expected a sequence"},
      {manifest("") + " {}", "trailing characters"},
      {"\xEF\xBB\xBF" + manifest(""), "expected value"},
      {"{\"schemaVersion\": 1,\n\"queries\": []}", "missing field `documents` at line 2 column"},
  };
  for (const auto& c : cases) {
    auto m = parse_retrieval_manifest(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_THAT(m.error().message(), HasSubstr(c.message)) << c.text;
    // Some expected texts above leave out the position, so it is checked here for each case.
    EXPECT_THAT(m.error().message(), HasSubstr(" at line ")) << c.text;
  }
}

// The query lists d1 twice on purpose: repeated relevant ids are valid, and the passing check at
// the end of the next test relies on that.
RetrievalManifest valid() {
  RetrievalManifest m;
  m.documents = {{"d1", "one"}, {"d2", "two"}};
  m.queries = {{"q1", "x", {"d1", "d1"}}};
  return m;
}

// Several cases break two rules at once to pin down which is reported first. Setting the second
// document to d1 with a blank text yields the text message, not the duplicate one, and a second q1
// without relevant ids yields the missing ids message. The last case blanks a query and a
// document, and the document is reported. Blank includes tabs and the ideographic space U+3000.
TEST(ValidateManifest, TheTenMessagesInOrder) {
  struct Case {
    std::function<void(RetrievalManifest&)> edit;
    const char* message;
  } cases[] = {
      {[](auto& m) { m.documents.clear(); m.queries.clear(); }, "Manifest must include at least one document"},
      {[](auto& m) { m.queries.clear(); }, "Manifest must include at least one query"},
      {[](auto& m) { m.documents[1].id = " \t\u3000"; }, "Document id must not be empty"},
      {[](auto& m) { m.documents[1] = {"d1", " "}; }, "Document 'd1' text must not be empty"},
      {[](auto& m) { m.documents[1].id = "d1"; }, "Duplicate document id 'd1'"},
      {[](auto& m) { m.queries.push_back({"\n", "t", {"d1"}}); }, "Query id must not be empty"},
      {[](auto& m) { m.queries.push_back({"q2", "", {"d1"}}); }, "Query 'q2' text must not be empty"},
      {[](auto& m) { m.queries.push_back({"q1", "t", {}}); }, "Query 'q1' must include at least one relevant document id"},
      {[](auto& m) { m.queries.push_back({"q1", "t", {"d1"}}); }, "Duplicate query id 'q1'"},
      {[](auto& m) { m.queries[0].relevant_document_ids.push_back("d2 "); }, "Query 'q1' references unknown document id 'd2 '"},
      {[](auto& m) { m.queries[0].text = ""; m.documents[0].text = ""; }, "Document 'd1' text must not be empty"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh manifest, so one fault cannot hide the next.
    RetrievalManifest m = valid();
    c.edit(m);
    Status s = validate_manifest(m);
    ASSERT_FALSE(s.has_value()) << c.message;
    EXPECT_EQ(s.error().message(), c.message);
  }
  // Ids are compared exactly: D1 does not clash with d1, and a space inside an id is allowed. For
  // the same reason "d2 " above is unknown although d2 exists.
  RetrievalManifest ok = valid();
  ok.documents.push_back({"D1", "x"});
  ok.documents.push_back({"doc 1", "x"});
  EXPECT_TRUE(validate_manifest(ok).has_value());
}

TEST(ResolveCandidate, CommandLineWinsAndRelativePathsFollowTheModel) {
  const std::filesystem::path model = "/cache/minilm-l6-v2/model.safetensors";
  RetrievalManifest none = valid();
  // The result has two layers. The outer one tells success from error, and the inner one is empty
  // when neither the command line nor the manifest names a candidate, which is not an error.
  auto nothing = resolve_candidate(std::nullopt, none, model);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());

  auto cli = resolve_candidate("/models/m.onnx", none, model);
  ASSERT_TRUE(cli.has_value() && cli->has_value());
  EXPECT_EQ((*cli)->id, "minilm-onnx-candidate");
  EXPECT_EQ((*cli)->label, "MiniLM ONNX candidate (/models/m.onnx)");
  EXPECT_EQ((*cli)->path, "/models/m.onnx");

  // The command line replaces the manifest's file but keeps its id. With no label in the manifest,
  // one is made from the path as typed, not from the resolved path.
  RetrievalManifest with = valid();
  with.candidate = CandidateSpec{"c1", std::nullopt, "other.onnx"};
  auto relative = resolve_candidate("onnx/m.onnx", with, model);
  ASSERT_TRUE(relative.has_value() && relative->has_value());
  EXPECT_EQ((*relative)->id, "c1");
  EXPECT_EQ((*relative)->label, "MiniLM ONNX candidate (onnx/m.onnx)");
  EXPECT_EQ((*relative)->path, "/cache/minilm-l6-v2/onnx/m.onnx");

  with.candidate->label = "Mine";
  auto from_manifest = resolve_candidate(std::nullopt, with, model);
  ASSERT_TRUE(from_manifest.has_value() && from_manifest->has_value());
  EXPECT_EQ((*from_manifest)->label, "Mine");
  EXPECT_EQ((*from_manifest)->path, "/cache/minilm-l6-v2/other.onnx");

  // A bare file name has an empty parent path, so there is no folder to resolve m.onnx against.
  auto orphan = resolve_candidate("m.onnx", none, "model.safetensors");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().message(), "MiniLM model directory not found");
}

// Names from the manifest are checked by their parts, not by where they end up. "./m.onnx" and
// "onnx//m.onnx" would stay in the folder but are refused for their dot and empty parts, while
// "onnx/../../m.onnx" would climb to /cache/m.onnx.
TEST(ResolveCandidate, ManifestFilesStayInTheModelFolder) {
  const std::filesystem::path model = "/cache/minilm-l6-v2/model.safetensors";
  for (const char* file : {"../other/m.onnx", "/etc/passwd", "onnx/../../m.onnx", "", "./m.onnx", "onnx//m.onnx"}) {
    RetrievalManifest with = valid();
    with.candidate = CandidateSpec{"c1", std::nullopt, file};
    auto resolved = resolve_candidate(std::nullopt, with, model);
    ASSERT_FALSE(resolved.has_value()) << file;
    EXPECT_EQ(resolved.error().message(), fmt::format("Unsafe model file name '{}'", file));
  }
  // The operator's own command line still names any file.
  RetrievalManifest with = valid();
  // This manifest name would be refused by itself, but the command line path replaces it before it
  // matters. The expected path keeps its ".." because it is joined without being normalised.
  with.candidate = CandidateSpec{"c1", std::nullopt, "/etc/passwd"};
  auto cli = resolve_candidate("../shared/m.onnx", with, model);
  ASSERT_TRUE(cli.has_value() && cli->has_value());
  EXPECT_EQ((*cli)->path, "/cache/minilm-l6-v2/../shared/m.onnx");
}

}  // namespace
}  // namespace zarvo::eval
