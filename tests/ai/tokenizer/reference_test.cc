// Every fixture against the reference library's encodings of a fixed corpus
// (tests/ai/tokenizer/reference, written by make_reference.js): ids, type
// ids, masks, offsets and decoded texts must match exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "ai/tokenizer/test_util.h"
#include "platform/process/command.h"

namespace zarvo::ai::tokenizer {
namespace {

using testing_util::fixture;

std::filesystem::path source_dir() {
  return std::filesystem::path(ZARVO_TEST_SOURCE_DIR) / "ai" / "tokenizer";
}

nlohmann::json read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing " << path;
  return nlohmann::json::parse(in);
}

// The large fixtures are written by the same generator at test time.
std::filesystem::path large_fixture(const std::string& name) {
  static const std::filesystem::path dir = [] {
    auto out = std::filesystem::path(ZARVO_TEST_BINARY_DIR) / "tokenizer_large_fixtures";
    auto script = source_dir() / ".." / ".." / ".." / "scripts" / "tokenizer_fixtures.py";
    auto run = platform::process::Command(ZARVO_FIXTURE_PYTHON)
                   .args({script.string(), "large", out.string()})
                   .timeout(std::chrono::seconds(120))
                   .run();
    EXPECT_TRUE(run && run->status.success() && !run->timed_out)
        << "fixture generator failed: " << (run ? run->stderr_data : run.error().message());
    return out;
  }();
  return dir / name;
}

void check_against_reference(const std::filesystem::path& file, const std::string& expected_name) {
  auto tok = Tokenizer::from_file(file);
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  nlohmann::json expected = read_json(source_dir() / "reference" / expected_name);
  ASSERT_TRUE(expected.is_array());
  ASSERT_FALSE(expected.empty());
  for (const auto& entry : expected) {
    std::string text = entry["text"];
    SCOPED_TRACE(text);
    for (bool special : {true, false}) {
      SCOPED_TRACE(special ? "with special tokens" : "without special tokens");
      const auto& want = entry[special ? "with_special" : "without_special"];
      auto e = tok->encode(text, special);
      ASSERT_TRUE(e.has_value()) << e.error().message();
      EXPECT_EQ(e->ids, want["ids"].get<std::vector<std::uint32_t>>());
      EXPECT_EQ(e->type_ids, want["type_ids"].get<std::vector<std::uint32_t>>());
      EXPECT_EQ(e->attention_mask, want["attention_mask"].get<std::vector<std::uint32_t>>());
      std::vector<std::pair<std::size_t, std::size_t>> offsets;
      for (const Offset& o : e->offsets) offsets.emplace_back(o.start, o.end);
      EXPECT_EQ(offsets, (want["offsets"].get<std::vector<std::pair<std::size_t, std::size_t>>>()));
      auto decoded = tok->decode(e->ids, false);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(*decoded, want["decoded"].get<std::string>());
      auto skipped = tok->decode(e->ids, true);
      ASSERT_TRUE(skipped.has_value());
      EXPECT_EQ(*skipped, want["decoded_skip_special"].get<std::string>());
    }
  }
}

class SmallFixtureReferenceTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SmallFixtureReferenceTest, MatchesReferenceEncodings) {
  std::string name = GetParam();
  check_against_reference(fixture(name + ".json"), name + ".expected.json");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SmallFixtureReferenceTest,
                         ::testing::Values("bert", "minilm", "whisper", "clap", "gemma", "metaspace",
                                           "wordpiece_mix", "bpe_mix"));

class LargeFixtureReferenceTest : public ::testing::TestWithParam<std::string> {};

TEST_P(LargeFixtureReferenceTest, MatchesReferenceEncodings) {
  std::string name = GetParam();
  check_against_reference(large_fixture(name + ".json"), name + ".expected.json");
}

INSTANTIATE_TEST_SUITE_P(Generated, LargeFixtureReferenceTest,
                         ::testing::Values("large_whisper", "large_gemma", "large_bert"));

// Published files fetched by scripts/setup.sh into the dependency cache.
class PublishedFileReferenceTest : public ::testing::TestWithParam<std::string> {};

TEST_P(PublishedFileReferenceTest, LoadsAndMatchesReferenceEncodings) {
  std::string name = GetParam();
  auto path = std::filesystem::path(ZARVO_DEPS_PREFIX) / "tokenizer-files" / (name + "-3.7.2") / "tokenizer.json";
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: run scripts/setup.sh";
  check_against_reference(path, name + ".expected.json");
}

// gemma3: Gemma BPE with byte fallback and a 262k vocabulary (SigLIP 2's
// family); gpt2: the byte-level BPE that Whisper's vocabulary extends; qwen3:
// byte-level BPE behind a Split pattern; llama2: Prepend and Replace
// normalizers with byte fallback.
INSTANTIATE_TEST_SUITE_P(Published, PublishedFileReferenceTest,
                         ::testing::Values("gemma3", "gpt2", "qwen3", "llama2"));

}  // namespace
}  // namespace zarvo::ai::tokenizer
