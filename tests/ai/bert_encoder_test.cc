/*
 * Runs the BERT encoder over small generated checkpoints and compares its hidden states with
 * reference numbers written beside them. The encoder tests each make a fixture in a temporary
 * folder of their own, read config and weights from it, load the encoder and, where that should
 * succeed, call forward. Other cases feed in oversized inputs, damaged tensors and bad config
 * fields and check the error texts. The config test works on JSON in memory and needs no fixture.
 */
#include "ai/bert_encoder.h"

#include <cmath>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/bert_fixture.h"
#include "support/files.h"

namespace zarvo::ai {
namespace {

using ::testing::HasSubstr;
using tensor::SafetensorsFile;
using tensor::Tensor;

std::vector<std::uint32_t> ids_of(const nlohmann::json& value) { return value.get<std::vector<std::uint32_t>>(); }

// Members are destroyed in reverse order, so the weights are still held here while the encoder
// goes away.
struct Loaded {
  BertConfig config;
  std::shared_ptr<const SafetensorsFile> weights;
  BertEncoder encoder;
};

// The encoder needs both the parsed config and the open weights, so it comes last. The first step
// that fails returns its own error.
Result<Loaded> load(const std::filesystem::path& dir) {
  ZARVO_ASSIGN_OR_RETURN(BertConfig config, BertConfig::read_file((dir / "config.json").string()));
  ZARVO_ASSIGN_OR_RETURN(auto weights, SafetensorsFile::open((dir / "model.safetensors").string()));
  ZARVO_ASSIGN_OR_RETURN(BertEncoder encoder, BertEncoder::load(*weights, config));
  return Loaded{config, weights, std::move(encoder)};
}

// A failed ASSERT returns from this helper only, and the calling test carries on. The size check
// must come first because the loop indexes both sides by the length of the expected values.
void expect_hidden_near(const Tensor& got, const nlohmann::json& want, double tolerance, const std::string& what) {
  const auto values = want.get<std::vector<double>>();
  ASSERT_EQ(got.size(), values.size()) << what;
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_NEAR(got[i], values[i], tolerance) << what << " at " << i;
}

TEST(BertEncoderTest, MatchesTheReferenceForwardPassInEveryLayout) {
  zarvo::testing::TempDir dir("bert-encoder");
  const auto f32_refs = testing::make_bert_fixture(dir / "f32");
  // Storing weights in half precision rounds them, so those models may drift from the f32 outputs:
  // 1e-2 for f16 with its 10 fraction bits, 8e-2 for bf16 with 7. A negative limit switches that
  // comparison off, as for relu, where another activation gives other outputs.
  const struct {
    const char* name;
    std::vector<std::string> flags;
    double to_f32;  // distance allowed from the f32 model's outputs
  } cases[] = {
      {"f32", {}, 1e-5},
      {"prefixed", {"--prefix", "--gamma-beta"}, 1e-5},
      {"relu", {"--act", "relu"}, -1},
      {"f16", {"--dtype", "f16"}, 1e-2},
      {"bf16", {"--dtype", "bf16"}, 8e-2},
  };
  for (const auto& c : cases) {
    const auto folder = dir / c.name;
    // The f32 fixture already exists because the later cases are measured against it, so the
    // script is not run a second time for that folder.
    const auto refs = std::string(c.name) == "f32" ? f32_refs : testing::make_bert_fixture(folder, c.flags);
    auto loaded = load(folder);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
    for (std::size_t t = 0; t < refs["texts"].size(); ++t) {
      const auto& text = refs["texts"][t];
      const auto ids = ids_of(text["ids"]);
      const std::vector<std::uint32_t> types(ids.size(), 0);
      auto hidden = loaded->encoder.forward(ids, types);
      ASSERT_TRUE(hidden) << c.name << ": " << hidden.error().message();
      // Against the script's forward pass over the same stored weights.
      expect_hidden_near(*hidden, text["hidden"], 1e-5, std::string(c.name) + " text " + std::to_string(t));
      if (c.to_f32 > 0) {
        // Index t has to mean the same text in both reference sets, so the script must list its
        // texts in the same order whatever its flags.
        expect_hidden_near(*hidden, f32_refs["texts"][t]["hidden"], c.to_f32,
                           std::string(c.name) + " against f32, text " + std::to_string(t));
      }
    }
    // The loop above passes type 0 for every token; this entry brings its own token types.
    const auto& typed = refs["typed"];
    auto hidden = loaded->encoder.forward(ids_of(typed["ids"]), ids_of(typed["types"]));
    ASSERT_TRUE(hidden);
    expect_hidden_near(*hidden, typed["hidden"], 1e-5, std::string(c.name) + " with token types");
  }
}

TEST(BertEncoderTest, RefusesInputsOutsideItsTables) {
  zarvo::testing::TempDir dir("bert-encoder");
  const auto refs = testing::make_bert_fixture(dir.path());
  auto loaded = load(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  const auto long_ids = ids_of(refs["long_ids"]);
  // One more than the 32 positions, so the first case fails on length and its first 32 ids can
  // serve for the passing call at the end.
  ASSERT_EQ(long_ids.size(), 33u);
  // The first three cases go just past a limit: 33 tokens for 32 positions, id 40 where 0 to 39
  // are valid, type 2 where 0 and 1 are valid. Positions in the messages count from zero, so the
  // second token is position 1.
  const struct {
    std::vector<std::uint32_t> ids, types;
    const char* message;
  } cases[] = {
      {long_ids, std::vector<std::uint32_t>(33, 0), "input of 33 tokens is longer than max_position_embeddings 32"},
      {{2, 40, 3}, {0, 0, 0}, "token id 40 at position 1 is not below vocab_size 40"},
      {{2, 5, 3}, {0, 2, 0}, "token type id 2 at position 1 is not below type_vocab_size 2"},
      {{2, 5, 3}, {0, 0}, "3 token ids but 2 token type ids"},
  };
  for (const auto& c : cases) {
    auto out = loaded->encoder.forward(c.ids, c.types);
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error().message(), c.message);
  }
  // Exactly 32 positions still run.
  std::vector<std::uint32_t> full(long_ids.begin(), long_ids.begin() + 32);
  EXPECT_TRUE(loaded->encoder.forward(full, std::vector<std::uint32_t>(32, 0)));
}

TEST(BertEncoderTest, MissingOrMisshapenTensorsAreNamed) {
  zarvo::testing::TempDir dir("bert-encoder");
  testing::make_bert_fixture(dir.path());
  auto config = BertConfig::read_file((dir / "config.json").string());
  ASSERT_TRUE(config);
  auto original = SafetensorsFile::open((dir / "model.safetensors").string());
  ASSERT_TRUE(original);
  // A weight outside layer 0, so the error also has to carry the right layer number.
  const std::string victim = "encoder.layer.1.intermediate.dense.weight";
  // With `drop` the tensor is left out of the copy; otherwise a [4, 8] tensor takes its place
  // where [16, 8] is expected.
  const struct {
    bool drop;
    const char* message;
  } cases[] = {
      {true, "tensor `encoder.layer.1.intermediate.dense.weight` not found in"},
      {false, "tensor `encoder.layer.1.intermediate.dense.weight` has shape [4, 8], expected [16, 8]"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, Tensor>> tensors;
    for (const auto& name : (*original)->names()) {
      // Missing from the copy in both cases, yet the expected error names the other tensor, so its
      // absence must not be what stops the load.
      if (name == "embeddings.position_ids") continue;
      if (name == victim) {
        if (!c.drop) tensors.emplace_back(name, Tensor({4, 8}));
        continue;
      }
      auto t = (*original)->fetch(name);
      ASSERT_TRUE(t);
      tensors.emplace_back(name, *t);
    }
    // Both cases write to this one path. The handle opened on it lives inside the loop body and is
    // gone before the next case writes again.
    const auto path = dir / "damaged.safetensors";
    ASSERT_TRUE(tensor::write_safetensors(path.string(), tensors));
    auto weights = SafetensorsFile::open(path.string());
    ASSERT_TRUE(weights);
    auto encoder = BertEncoder::load(**weights, *config);
    ASSERT_FALSE(encoder);
    // A substring match, because the missing-tensor message goes on after the part given in the
    // table.
    EXPECT_THAT(encoder.error().message(), HasSubstr(c.message));
  }
}

TEST(BertConfigTest, ReadsTheSizesAndRejectsWhatItCannotRun) {
  // Holds none of the three fields checked just below, so those expectations test the defaults.
  const nlohmann::json base = {{"vocab_size", 40},         {"hidden_size", 8},        {"num_hidden_layers", 2},
                               {"num_attention_heads", 2}, {"intermediate_size", 16}, {"max_position_embeddings", 32}};
  auto c = BertConfig::from_json(base);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hidden_act, "gelu");
  EXPECT_EQ(c->type_vocab_size, 2u);
  EXPECT_EQ(c->layer_norm_eps, 1e-12);
  // A null value in this table means that the key is erased, not that a JSON null is stored.
  const struct {
    const char* key;
    nlohmann::json value;
    const char* message;
  } cases[] = {
      {"hidden_size", nullptr, "missing field `hidden_size`"},
      {"num_attention_heads", 3, "hidden_size 8 is not a multiple of num_attention_heads 3"},
      {"vocab_size", -1, "config field `vocab_size` must be a positive integer"},
      {"position_embedding_type", "relative_key", "unsupported position_embedding_type \"relative_key\""},
      {"layer_norm_eps", "small", "config field `layer_norm_eps` must be a positive number"},
  };
  for (const auto& k : cases) {
    // Each case starts from a fresh copy of the valid config, so its one changed field is the sole
    // cause of the error. For example, 8 hidden units over 3 heads leave a remainder of 2.
    nlohmann::json j = base;
    if (k.value.is_null()) {
      j.erase(k.key);
    } else {
      j[k.key] = k.value;
    }
    auto bad = BertConfig::from_json(j);
    ASSERT_FALSE(bad) << k.key;
    EXPECT_EQ(bad.error().message(), k.message);
  }
}

}  // namespace
}  // namespace zarvo::ai
