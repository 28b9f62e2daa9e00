// Files are outside input: every malformed or unsupported part is an error
// naming its JSON path, and encoding stays bounded; loaded tables are shared
// by copies and by threads.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/tokenizer/test_util.h"

namespace zarvo::ai::tokenizer {
namespace {

using json = nlohmann::json;
using testing_util::load_fixture;
using testing_util::read_fixture_text;

// A small document that holds every section the cases below edit. Its vocabulary has ids 0 to 2
// only, so 3 is the first id outside it, and "a b" is a valid merge because "a", "b" and "ab" are
// all present. Keep it loadable: a second fault here could be reported in place of the one a case
// plants.
json base_doc() {
  return {{"added_tokens", json::array()},
          {"normalizer", nullptr},
          {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
          {"post_processor", nullptr},
          {"decoder", nullptr},
          {"model", {{"type", "BPE"}, {"vocab", {{"a", 0}, {"b", 1}, {"ab", 2}}}, {"merges", {"a b"}}}}};
}

// Wraps a Lowercase normalizer in `depth` Sequence layers, from the inside out: 0 gives the bare
// Lowercase, 2 gives a Sequence holding a Sequence holding it.
json nested_sequence(int depth) {
  json n = {{"type", "Lowercase"}};
  for (int i = 0; i < depth; ++i) n = {{"type", "Sequence"}, {"normalizers", {n}}};
  return n;
}

TEST(LoadErrorsTest, NamesTheOffendingPath) {
  struct Case {
    std::string name;
    // Changes a fresh base_doc() in place, so no case sees another's edit.
    std::function<void(json&)> edit;
    std::string message;  // expected part of the error
  };
  // Some rows differ from valid input by one detail. 4000000000 still fits an unsigned 32-bit
  // integer, so its refusal shows a lower bound on ids. In "b a" both halves are known tokens, but
  // the joined "ba" is not.
  const std::vector<Case> cases = {
      {"unigram", [](json& d) { d["model"] = {{"type", "Unigram"}, {"vocab", json::array()}}; },
       "model: unsupported model `Unigram`"},
      {"wordlevel", [](json& d) { d["model"]["type"] = "WordLevel"; }, "model: unsupported model `WordLevel`"},
      {"unknown normalizer", [](json& d) { d["normalizer"] = {{"type", "Precompiled"}}; },
       "normalizer: unsupported normalizer `Precompiled`"},
      {"unknown decoder", [](json& d) { d["decoder"] = {{"type", "CTC"}}; }, "decoder: unsupported decoder `CTC`"},
      {"id not a number", [](json& d) { d["model"]["vocab"]["b"] = "x"; }, "model.vocab.b: expected a token id"},
      {"id out of range", [](json& d) { d["model"]["vocab"]["b"] = 4000000000u; }, "model.vocab.b: expected a token id"},
      {"merge of unknown token", [](json& d) { d["model"]["merges"] = {"a zz"}; },
       "model.merges[0]: unknown token `zz`"},
      {"merge result unknown", [](json& d) { d["model"]["merges"] = {"b a"}; }, "model.merges[0]: unknown token `ba`"},
      {"malformed merge", [](json& d) { d["model"]["merges"] = {3}; }, "model.merges[0]: expected a merge"},
      {"merge with three parts", [](json& d) { d["model"]["merges"] = {"a b c"}; },
       "model.merges[0]: expected two tokens"},
      {"deep sequence", [](json& d) { d["normalizer"] = nested_sequence(20); }, "nested too deeply"},
      {"bad pattern", [](json& d) {
         // The group is never closed. The error has to come from loading, before any text is
         // encoded.
         d["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(a"}}}, {"behavior", "Isolated"}};
       }, "pre_tokenizer.pattern.Regex: invalid pattern"},
      {"bad behavior", [](json& d) {
         // The pattern is valid here, which leaves the behavior as the only thing to refuse.
         d["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", "a"}}}, {"behavior", "Sideways"}};
       }, "pre_tokenizer.behavior: unknown split behavior `Sideways`"},
      {"added token id", [](json& d) {
         d["added_tokens"] = {{{"id", "one"}, {"content", "x"}}};
       }, "added_tokens[0].id: expected an unsigned integer"},
      {"processor id out of range", [](json& d) {
         // `sep` is correct, as "b" has id 1, so the error must name `cls`. The [1] in the path is
         // the id's place in the pair.
         d["post_processor"] = {{"type", "BertProcessing"}, {"sep", json::array({"b", 1})},
                                {"cls", json::array({"z", 7})}};
       }, "post_processor.cls[1]: token id 7 is outside the vocabulary"},
      {"pad id out of range", [](json& d) { d["padding"] = {{"strategy", "BatchLongest"}, {"pad_id", 3}}; },
       "padding.pad_id: token id 3 is outside the vocabulary"},
      {"missing model", [](json& d) { d.erase("model"); }, "missing field `model`"},
      {"template special missing", [](json& d) {
         // The template uses [CLS] while the table that should give its ids is an empty object.
         d["post_processor"] = {{"type", "TemplateProcessing"},
                                {"single", {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}}}},
                                {"special_tokens", json::object()}};
       }, "missing special token `[CLS]`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = base_doc();
    c.edit(doc);
    auto tok = Tokenizer::from_json(doc.dump());
    ASSERT_FALSE(tok.has_value());
    EXPECT_NE(tok.error().message().find(c.message), std::string::npos) << tok.error().message();
  }
  // Text that is not JSON must come back as an error value; an exception escaping from the parser
  // would fail the test.
  EXPECT_FALSE(Tokenizer::from_json("{not json").has_value());
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::kIo));
}

TEST(LoadErrorsTest, PathologicalPatternFailsInsteadOfHanging) {
  json doc = base_doc();
  // The pattern is well formed, so loading accepts it. Both alternatives can match each "a", so
  // the ways to match a run double with every letter.
  doc["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "^(a|a?)+$"}}}, {"behavior", "Isolated"}};
  auto tok = Tokenizer::from_json(doc.dump());
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  // The final "!" keeps `$` from matching, so a backtracking matcher would try about 2^64 ways
  // over the 64 letters before giving up.
  auto e = tok->encode(std::string(64, 'a') + "!", false);
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().message().find("failed"), std::string::npos) << e.error().message();
  // Ordinary text still goes through.
  EXPECT_TRUE(tok->encode("ab", false).has_value());
}

TEST(ConcurrencyTest, CopiesShareTablesAndEncodeInParallel) {
  Tokenizer tok = load_fixture("whisper.json");
  auto corpus = json::parse(read_fixture_text("../reference/corpus.json"));
  // The corpus's plain texts (its long repeated ones are left to the reference tests).
  std::vector<std::string> texts;
  for (const auto& item : corpus)
    if (item.is_string()) texts.push_back(item.get<std::string>());
  // Filled on one thread before the others start; expected[i] holds the ids of texts[i].
  std::vector<std::vector<std::uint32_t>> expected;
  for (const auto& t : texts) {
    auto e = tok.encode(t, true);
    ASSERT_TRUE(e.has_value());
    expected.push_back(e->ids);
  }
  std::atomic<int> mismatches{0};
  {
    // Leaving this block joins the threads, so the count is final when it is checked, and the
    // vectors captured by reference outlive their readers.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      Tokenizer copy = tok;  // shares the loaded tables
      threads.emplace_back([copy, &texts, &expected, &mismatches, t] {
        for (int round = 0; round < 50; ++round) {
          // Thread t takes texts t, t + 8, t + 16 and so on, wrapping at the end: thread 3 in
          // round 2 takes index 19. The remainder needs at least one plain text in the corpus.
          std::size_t i = static_cast<std::size_t>(round * 8 + t) % texts.size();
          auto e = copy.encode(texts[i], true);
          if (!e || e->ids != expected[i]) ++mismatches;
          auto d = copy.decode(expected[i], true);
          // Only success is checked here; the decoded text is not compared.
          if (!d) ++mismatches;
        }
      });
    }
  }
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace zarvo::ai::tokenizer
