/*
 * Runs small generated ONNX graphs through the MiniLM embedding code and checks both the vectors
 * and the refusals, mostly by exact error message. A Python script writes each graph into the
 * test's own scratch folder and, when given token ids, a reference vector computed for the same
 * ids. The text side comes from a tiny hand-written tokenizer, so its ids, the ids handed to the
 * script and the graph's sizes have to agree. The tests start with one session or one output
 * tensor, go on to embedding whole sets of documents and queries from files, and end with the
 * bench's probe over a model folder.
 */
#include "eval/minilm_onnx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/onnx/ort_session.h"
#include "ai/onnx/session_builder.h"
#include "eval/baseline_probes.h"
#include "eval_test_support.h"
#include "platform/system/command_runner.h"

namespace zarvo::eval {
namespace {

using testing::ScratchDir;

// A hand-written WordPiece tokenizer: [CLS] text [SEP], lower-cased words.
std::string tokenizer_json(bool with_specials) {
  // The ids are relied on elsewhere: the tests spell out encodings such as 2 7 6 3, and the
  // template below repeats 2 and 3 for [CLS] and [SEP]. Renumbering a word means changing those
  // places too.
  nlohmann::json vocab = {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"cat", 4},  {"dog", 5},
                          {"car", 6},   {"red", 7},   {"blue", 8},  {"fast", 9},  {"the", 10}, {"sat", 11}};
  nlohmann::json t = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", nlohmann::json::array()},
      {"normalizer", {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true},
                      {"strip_accents", nullptr}, {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor", nullptr},
      {"decoder", nullptr},
      {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
                 {"max_input_chars_per_word", 100}, {"vocab", vocab}}}};
  for (const char* s : {"[PAD]", "[UNK]", "[CLS]", "[SEP]"}) {
    t["added_tokens"].push_back({{"id", vocab[s]}, {"content", s}, {"single_word", false}, {"lstrip", false},
                                 {"rstrip", false}, {"normalized", false}, {"special", true}});
  }
  // Without this template nothing is put around the text, so a text of blanks encodes to no tokens
  // at all. With it, even such a text yields [CLS] [SEP]. The empty-input tests need the bare
  // form.
  if (with_specials) {
    t["post_processor"] = {
        {"type", "TemplateProcessing"},
        {"single", {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                    {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}}},
        {"pair", {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "B"}, {"type_id", 1}}}}}},
        {"special_tokens", {{"[CLS]", {{"id", "[CLS]"}, {"ids", {2}}, {"tokens", {"[CLS]"}}}},
                            {"[SEP]", {{"id", "[SEP]"}, {"ids", {3}}, {"tokens", {"[SEP]"}}}}}}};
  }
  return t.dump();
}

// Writes the candidate graph `variant` into `dir`; returns its path and, when
// `ids` are given, the numpy vector for them.
std::pair<std::filesystem::path, std::vector<float>> candidate(const std::filesystem::path& dir,
                                                               const std::string& variant,
                                                               const std::vector<int>& ids = {},
                                                               const std::string& file = "") {
  // A name of its own is needed when the variant cannot serve as one, as with
  // "external=../outside.bin", whose slash would point into another folder.
  const auto path = dir / (file.empty() ? variant + ".onnx" : file);
  // The 12 equals the number of vocabulary entries and the 4 the vector width the tests expect, so
  // both must move together with them.
  std::vector<std::string> argv{ZARVO_FIXTURE_PYTHON, std::string(ZARVO_TEST_SOURCE_DIR) + "/eval/make_candidate_onnx.py",
                                path.string(), "12", "4", variant};
  for (int id : ids) argv.push_back(std::to_string(id));
  platform::system::SystemCommandRunner runner;
  auto run = runner.run(argv, std::chrono::seconds(120));
  // EXPECT is used because gtest's ASSERT macros return without a value, which a function
  // returning a pair cannot do. The message takes the script's standard error if it ran, otherwise
  // the runner's own error.
  EXPECT_TRUE(run && run->success()) << "candidate script failed (python3-onnx installed?): "
                                     << (run ? run->stderr_data : run.error().message());
  std::vector<float> ref;
  // The reference is read only when ids were passed; other callers get an empty vector and use
  // just the path. For "standard.onnx" it is read from "standard.onnx.refs.json".
  if (!ids.empty()) ref = nlohmann::json::parse(testing::read_file(path.string() + ".refs.json")).get<std::vector<float>>();
  return {path, ref};
}

std::unique_ptr<ai::onnx::OnnxSession> open(const std::filesystem::path& path) {
  auto builder = ai::onnx::SessionBuilder::create();
  EXPECT_TRUE(builder.has_value());
  auto session = ai::onnx::create_onnx_session_with_error_handling(std::move(*builder), path, "test");
  EXPECT_TRUE(session.has_value()) << session.error().message();
  return std::move(*session);
}

// Every test gets a new fixture object and so starts with an empty folder, which goes away with
// the object. Graphs written by one test are not there for the next.
class MiniLmOnnx : public ::testing::Test {
 protected:
  MiniLmOnnx() : dir_("minilm-onnx") {}
  ScratchDir dir_;
  ai::tokenizer::Tokenizer tokenizer_ = *ai::tokenizer::Tokenizer::from_json(tokenizer_json(true));
};

TEST_F(MiniLmOnnx, InputNamesAndOutputShapes) {
  // "Red car" -> [CLS] red car [SEP] = 2 7 6 3.
  const std::vector<int> ids = {2, 7, 6, 3};
  for (const char* variant : {"standard", "two_inputs", "upper_names", "rows_2d", "pooled_2d", "pooled_1d"}) {
    auto [path, ref] = candidate(dir_.path(), variant, ids);
    auto session = open(path);
    // The capital R matters: the vocabulary holds only "red", so the ids match the reference only
    // if the normalizer lower-cases the text first.
    auto vector = run_minilm_onnx(*session, tokenizer_, "Red car");
    ASSERT_TRUE(vector.has_value()) << variant << ": " << vector.error().message();
    // Must stop the test on a mismatch, since the loop below indexes the result by the reference's
    // length.
    ASSERT_EQ(vector->size(), ref.size()) << variant;
    for (std::size_t i = 0; i < ref.size(); ++i) EXPECT_FLOAT_EQ((*vector)[i], ref[i]) << variant << " " << i;
  }
  auto zeros = open(candidate(dir_.path(), "zeros").first);
  auto zero = run_minilm_onnx(*zeros, tokenizer_, "cat");
  ASSERT_TRUE(zero.has_value());
  // Exact comparison also catches a division by a zero length, because NaN equals nothing.
  EXPECT_EQ(*zero, std::vector<float>(4, 0.0f));
}

TEST_F(MiniLmOnnx, Refusals) {
  auto batch = open(candidate(dir_.path(), "batch2").first);
  auto b = run_minilm_onnx(*batch, tokenizer_, "cat dog");
  ASSERT_FALSE(b.has_value());
  // "cat dog" becomes four tokens with [CLS] and [SEP], so the shape reads as batch 2, 4 tokens,
  // width 4. Only a batch of one can be pooled into a single vector.
  EXPECT_EQ(b.error().message(), "Unexpected MiniLM ONNX output shape: [2, 4, 4]");

  auto none = open(candidate(dir_.path(), "no_match").first);
  auto n = run_minilm_onnx(*none, tokenizer_, "cat");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "MiniLM ONNX session has no recognized inputs");

  auto bare = *ai::tokenizer::Tokenizer::from_json(tokenizer_json(false));
  auto standard = open(candidate(dir_.path(), "standard").first);
  auto empty = run_minilm_onnx(*standard, bare, "   ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "MiniLM ONNX text produced no tokens");
  // The bench's form feeds the empty encoding as a one-token sequence without
  // data, which the session layer refuses: no zero vector reads as "ok".
  auto bench_empty = run_minilm_onnx(*standard, bare, "   ", EmptyPooling::kZeroVector);
  ASSERT_FALSE(bench_empty.has_value());
  EXPECT_THAT(bench_empty.error().message(), ::testing::HasSubstr("holds 0 values but its shape [1, 1] needs 1"));

  // The tensors carry no values, so these messages also show that the shape is judged before the
  // data: [1, 1, 1, 4] would need four values, yet it is its shape that is reported.
  struct Case {
    std::vector<std::int64_t> shape;
    const char* message;
  } shapes[] = {{{0, 4}, "Unexpected MiniLM ONNX output shape: [0, 4]"},
                {{1, 0, 4}, "Unexpected MiniLM ONNX output shape: [1, 0, 4]"},
                {{}, "Unexpected MiniLM ONNX output shape: []"},
                {{1, 1, 1, 4}, "Unexpected MiniLM ONNX output shape: [1, 1, 1, 4]"},
                {{1, -1}, "Invalid tensor dimension: -1"}};
  for (const auto& c : shapes) {
    auto v = pool_minilm_output(ai::onnx::FloatTensor{c.shape, {}}, EmptyPooling::kRefuse);
    ASSERT_FALSE(v.has_value()) << c.message;
    EXPECT_EQ(v.error().message(), c.message);
  }
  // The bench's form keeps an empty output as a zero vector instead.
  auto kept = pool_minilm_output(ai::onnx::FloatTensor{{0, 4}, {}}, EmptyPooling::kZeroVector);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, std::vector<float>(4, 0.0f));
  auto rows = pool_minilm_output(ai::onnx::FloatTensor{{2, 2}, {3, 0, 1, 0}}, EmptyPooling::kRefuse);
  ASSERT_TRUE(rows.has_value());
  // The rows (3, 0) and (1, 0) average to (2, 0), which scaled to length 1 gives (1, 0).
  EXPECT_EQ(*rows, (std::vector<float>{1.0f, 0.0f}));
}

TEST_F(MiniLmOnnx, EmbedOnnxFilesAndErrors) {
  const auto model_dir = dir_.path() / "minilm-l6-v2";
  // This file is never written. The successful call below shows that its path only serves to
  // locate the folder holding the tokenizer.
  const auto model = model_dir / "model.safetensors";
  const std::vector<DocumentSpec> documents = {{"d1", "red car"}, {"d2", "blue dog"}};
  const std::vector<QuerySpec> queries = {{"q1", "car", {"d1"}}};
  // Neither graph nor tokenizer exists yet, and the graph is the one reported. The steps below add
  // one missing file at a time, so their order decides which error is seen.
  auto both = embed_onnx(model, model_dir / "m.onnx", documents, queries);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(), "MiniLM ONNX model not found: " + (model_dir / "m.onnx").string());

  std::filesystem::create_directories(model_dir);
  const auto path = candidate(model_dir, "standard").first;
  auto no_tokenizer = embed_onnx(model, path, documents, queries);
  ASSERT_FALSE(no_tokenizer.has_value());
  EXPECT_EQ(no_tokenizer.error().message(), "MiniLM tokenizer not found: " + (model_dir / "tokenizer.json").string());

  testing::write_file(model_dir / "tokenizer.json", tokenizer_json(true));
  auto vectors = embed_onnx(model, path, documents, queries);
  ASSERT_TRUE(vectors.has_value()) << vectors.error().message();
  EXPECT_EQ(vectors->documents.size(), 2u);
  EXPECT_EQ(vectors->queries.at("q1").size(), 4u);

  const auto positions = candidate(model_dir, "position_ids").first;
  auto required = embed_onnx(model, positions, documents, queries);
  ASSERT_FALSE(required.has_value());
  // Only the start is compared, as the rest comes from the layer below. Naming d1 shows that the
  // first document is embedded before any query.
  EXPECT_THAT(required.error().message(), ::testing::StartsWith("Failed to embed document 'd1': "));

  // A bare file name has no parent folder, so there is nowhere to look for a tokenizer even though
  // the graph itself exists.
  auto orphan = embed_onnx("model.safetensors", path, documents, queries);
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().message(), "MiniLM model directory not found");
}

// The bench's ONNX probe over a model folder holding a tokenizer and the
// standard candidate as model.onnx.
class MiniLmProbe : public MiniLmOnnx {
 protected:
  // The folder path is set by its member initializer before this body runs, and that initializer
  // in turn needs the base fixture's scratch folder.
  MiniLmProbe() {
    std::filesystem::create_directories(model_dir_);
    testing::write_file(model_dir_ / "tokenizer.json", tokenizer_json(true));
    candidate(model_dir_, "standard", {}, "model.onnx");
  }
  Result<Metrics> probe(std::optional<std::string> onnx_file, std::optional<std::string> text = std::nullopt) {
    ProbeSpec spec;
    spec.id = "p";
    spec.model_id = "minilm-l6-v2";
    spec.runtime = "embedding-onnx";
    spec.onnx_file = std::move(onnx_file);
    spec.sample_text = std::move(text);
    spec.warm_iterations = 0;
    return probe_embedding_onnx(std::nullopt, spec, model_dir_ / "model.safetensors", false);
  }
  // Lies two levels below the scratch folder, which the relative names in the tests count on:
  // "../../outside.onnx" from here is outside.onnx directly in the scratch folder.
  std::filesystem::path model_dir_ = dir_.path() / "cache" / "minilm-l6-v2";
};

TEST_F(MiniLmProbe, ModelFilesStayInsideTheModelFolder) {
  auto plain = probe(std::nullopt, "red car");
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ((*plain)["vector"]["finiteCount"], 4u);

  // A loadable graph outside the folder, reachable by each hostile name.
  const auto outside = candidate(dir_.path(), "standard", {}, "outside.onnx").first;
  // The third name steps into sub and back out, then up twice, ending at the same graph as the
  // second. It catches a check that looks only at how a name begins.
  for (const std::string& name : {outside.string(), std::string("../../outside.onnx"),
                                 std::string("sub/../../../outside.onnx"), std::string("")}) {
    auto refused = probe(name, "red car");
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().message(), fmt::format("Unsafe model file name '{}'", name));
  }

  // External data must lie inside the folder too; a plain relative location
  // still loads.
  struct Case {
    std::string location;
    bool loads;
  } cases[] = {{"weights.bin", true},
               {"../outside.bin", false},
               {(dir_.path() / "absolute.bin").string(), false},
               {"sub/../../outside.bin", false}};
  int n = 0;
  for (const Case& c : cases) {
    // A numbered name keeps the cases' graphs apart and keeps the location's slashes out of the
    // file name.
    const std::string file = fmt::format("external{}.onnx", n++);
    // The system can resolve "sub/.." only if sub exists. With the folder in place the location
    // really leads to outside.bin in the cache folder, so the refusal cannot come from a broken
    // path.
    if (c.location.find("sub/") == 0) std::filesystem::create_directories(model_dir_ / "sub");
    candidate(model_dir_, "external=" + c.location, {}, file);
    auto result = probe(file, "red car");
    if (c.loads) {
      EXPECT_TRUE(result.has_value()) << c.location << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value()) << c.location;
      // The message quotes the location as the graph states it, not the resolved path.
      EXPECT_EQ(result.error().message(),
                fmt::format("External data location '{}' of tensor 'table' leaves the model folder", c.location));
    }
  }
}

TEST_F(MiniLmProbe, EmptyEncodingsAndNonFiniteVectorsFail) {
  // Replacing the file between calls works because the probe reads the tokenizer from the folder
  // on each run.
  testing::write_file(model_dir_ / "tokenizer.json", tokenizer_json(false));
  auto empty = probe(std::nullopt, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(empty.error().message(), ::testing::HasSubstr("holds 0 values but its shape [1, 1] needs 1"));

  // Puts the special tokens back, so that the next failure can only come from the vector's values.
  testing::write_file(model_dir_ / "tokenizer.json", tokenizer_json(true));
  candidate(model_dir_, "nan", {}, "nan.onnx");
  auto nan = probe("nan.onnx", "red car");
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().message(), "The text vector holds non-finite values (0 of 4 finite)");
}

}  // namespace
}  // namespace zarvo::eval
