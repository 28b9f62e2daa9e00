// Every fixture against the reference library's encodings of the corpus
// (tests/ai/tokenizer/reference, written by make_reference.js): ids, type
// ids, masks, offsets and decoded texts must match exactly, except for the
// listed known differences, which must still differ (a fixed one is taken
// off the list).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "ai/tokenizer/reference_check.h"
#include "ai/tokenizer/test_util.h"
#include "platform/process/command.h"

namespace zarvo::ai::tokenizer {
namespace {

using testing_util::fixture;

std::filesystem::path source_dir() {
  return std::filesystem::path(ZARVO_TEST_SOURCE_DIR) / "ai" / "tokenizer";
}

// The large fixtures are written by the same generator at test time.
std::filesystem::path large_fixture(const std::string& name) {
  // The static's initializer runs the generator on the first call in a process; later calls reuse
  // the directory, whether or not the run succeeded.
  static const std::filesystem::path dir = [] {
    auto out = std::filesystem::path(ZARVO_TEST_BINARY_DIR) / "tokenizer_large_fixtures";
    // Climbs out of tokenizer, ai and the test root, so scripts is looked up beside
    // ZARVO_TEST_SOURCE_DIR.
    auto script = source_dir() / ".." / ".." / ".." / "scripts" / "tokenizer_fixtures.py";
    auto run = platform::process::Command(ZARVO_FIXTURE_PYTHON)
                   .args({script.string(), "large", out.string()})
                   .timeout(std::chrono::seconds(120))
                   .run();
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this lambda
    // must return a path. The failure is recorded in the test that made the first call.
    EXPECT_TRUE(run && run->status.success() && !run->timed_out)
        << "fixture generator failed: " << (run ? run->stderr_data : run.error().message());
    return out;
  }();
  return dir / name;
}

std::string describe(const reference::Parts& want, const reference::Parts& got) {
  // An error on either side ends the description here: the failed side has no size or digests to
  // set against the other.
  if (want.error || got.error)
    return fmt::format("error: expected `{}`, got `{}`", want.error.value_or("none"), got.error.value_or("none"));
  std::vector<std::string> parts;
  if (want.size != got.size) parts.push_back(fmt::format("size {} vs {}", want.size, got.size));
  if (want.ids != got.ids) parts.push_back("ids");
  if (want.offsets != got.offsets) parts.push_back("offsets");
  if (want.masks != got.masks) parts.push_back("masks");
  if (want.decoded != got.decoded) parts.push_back("decoded text");
  return fmt::format("differs in {}", fmt::join(parts, ", "));
}

// Encodes each corpus text with and without special tokens and compares the digests with the
// expected ones. The ASSERT macros return from this function only, so it must stay void, and a
// caller that adds steps after it has to check for a fatal failure itself.
void check_against_reference(const std::filesystem::path& file, const std::string& name) {
  auto tok = Tokenizer::from_file(file);
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  const nlohmann::json corpus = reference::read_json(source_dir() / "reference" / "corpus.json");
  const nlohmann::json expected = reference::read_json(source_dir() / "reference" / (name + ".expected.json"));
  // Not asserted below: a missing list reads as empty, and every difference then fails.
  const nlohmann::json known = reference::read_json(source_dir() / "reference" / "known_differences.json");
  ASSERT_TRUE(corpus.is_array());
  ASSERT_TRUE(expected.is_array());
  // Catches a corpus that has grown or shrunk; the text check in the loop catches an entry edited
  // in place.
  ASSERT_EQ(expected.size(), corpus.size()) << "expected file out of date: run scripts/tokenizer_reference.sh";
  for (const auto& entry : expected) {
    const auto index = entry.at("index").get<std::size_t>();
    const std::string text = reference::expand(corpus.at(index));
    // An entry carries its text or, without one, a digest of it. Checking this before encoding
    // reports a stale expected file as such, not as a tokenizer difference.
    if (entry.contains("text")) ASSERT_EQ(entry["text"].get<std::string>(), text) << "corpus entry " << index;
    else ASSERT_EQ(entry["text_digest"].get<std::string>(), reference::digest(text)) << "corpus entry " << index;
    // Attached to each failure up to the end of this iteration; the precision keeps long repeated
    // texts from flooding the output.
    SCOPED_TRACE(fmt::format("corpus entry {}: {:.80}", index, text));
    const auto cause = reference::known_difference(known, name, index);
    bool differs = false;
    for (bool special : {true, false}) {
      const auto& want_json = entry[special ? "with_special" : "without_special"];
      const reference::Parts want = reference::expected_parts(want_json);
      const reference::Parts got = reference::parts_of(*tok, text, special);
      if (want == got) continue;
      differs = true;
      // The list has no field for special tokens, so one entry excuses both passes, and a
      // difference in either pass is enough to keep it valid.
      if (cause) continue;
      ADD_FAILURE() << (special ? "with" : "without") << " special tokens: " << describe(want, got);
      // A short encoding is written out in full: show it against ours.
      if (want_json.contains("ids") && want_json["ids"].is_array() && !got.error) {
        // Encoded again because Parts keeps only digests of the ids and offsets. With got.error
        // empty, the same call has already succeeded on this input.
        auto e = tok->encode(text, special);
        std::vector<std::string> offsets;
        for (const Offset& o : e->offsets) offsets.push_back(fmt::format("[{},{}]", o.start, o.end));
        ADD_FAILURE() << "expected ids " << want_json["ids"].dump() << " offsets " << want_json["offsets"].dump()
                      << "\n     got ids [" << reference::joined(e->ids) << "] offsets ["
                      << reference::joined(offsets) << "]";
      }
    }
    // Has to wait for both passes, since a known difference may show in just one of them.
    if (cause && !differs) {
      ADD_FAILURE() << "listed as a known difference (" << *cause
                    << ") but now equal: take it off known_differences.json";
    }
  }
}

// The parameter names both files: "bert" loads the fixture bert.json and is compared with
// reference/bert.expected.json. A name added below needs both.
class SmallFixtureReferenceTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SmallFixtureReferenceTest, MatchesReferenceEncodings) {
  std::string name = GetParam();
  check_against_reference(fixture(name + ".json"), name);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SmallFixtureReferenceTest,
                         ::testing::Values("bert", "minilm", "whisper", "clap", "clap_prefix_space", "gemma",
                                           "metaspace", "wordpiece_mix", "bpe_mix", "nfc_symbols"));

class LargeFixtureReferenceTest : public ::testing::TestWithParam<std::string> {};

// Whichever of these tests runs first in the process also runs the generator, through
// large_fixture.
TEST_P(LargeFixtureReferenceTest, MatchesReferenceEncodings) {
  std::string name = GetParam();
  check_against_reference(large_fixture(name + ".json"), name);
}

INSTANTIATE_TEST_SUITE_P(Generated, LargeFixtureReferenceTest,
                         ::testing::Values("large_whisper", "large_gemma", "large_bert"));

// Published files fetched by scripts/setup.sh into the dependency cache.
class PublishedFileReferenceTest : public ::testing::TestWithParam<std::string> {};

TEST_P(PublishedFileReferenceTest, LoadsAndMatchesReferenceEncodings) {
  std::string name = GetParam();
  // The suffix belongs to the directory only; the expected file is found by the bare name, as in
  // gpt2.expected.json.
  auto path = std::filesystem::path(ZARVO_DEPS_PREFIX) / "tokenizer-files" / (name + "-3.7.2") / "tokenizer.json";
  // Checked ahead of the load so that a file not yet fetched fails with the setup step to run.
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: run scripts/setup.sh";
  check_against_reference(path, name);
}

// gemma3: Gemma BPE with byte fallback and a 262k vocabulary (SigLIP 2's
// family); gpt2: the byte-level BPE that Whisper's vocabulary extends; qwen3:
// byte-level BPE behind a Split pattern; llama2: Prepend and Replace
// normalizers with byte fallback.
INSTANTIATE_TEST_SUITE_P(Published, PublishedFileReferenceTest,
                         ::testing::Values("gemma3", "gpt2", "qwen3", "llama2"));

}  // namespace
}  // namespace zarvo::ai::tokenizer
