/*
 * Runs the native Whisper model against numpy references, and against itself with and without a
 * cached decoder state. Engines are loaded with NativeWhisperEngine::create from a directory that
 * holds config.json, tokenizer.json and a weights file; the load's printed text is captured,
 * because the migration tests read from it what the loader did. The checkpoint in shared_model_dir
 * is made once and shared, so tests that alter files write to temporary directories of their own.
 * Config parsing and the check of tensor shapes against the config are tested directly, without an
 * engine.
 */
#include "perception/whisper_model.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/tensor/safetensors.h"
#include "perception/native_whisper_engine.h"
#include "perception/whisper_config.h"
#include "perception/whisper_decoder.h"
#include "perception/whisper_fixture.h"
#include "support/files.h"

namespace zarvo::perception {
namespace {

namespace fs = std::filesystem;
namespace ts = ai::tensor;
using ::testing::HasSubstr;

// Sends the engine's messages to `out` and pins the CPU, so the numeric tolerances below don't
// depend on the machine's other devices. The options hold the address of `out`, so the stream has
// to be declared before the engine and outlive it.
NativeWhisperOptions quiet(std::ostream& out) { return {&out, ai::hardware::ComputeDevice::kCpu}; }

// Compares both halves of the network with the files the fixture script left in `dir`: first the
// encoder output for mel.f32, then the logits for the tokens in refs.json. The decoder is fed the
// encoder output just computed, so the encoder goes first and a deviation there is reported as
// such. An ASSERT in a helper like this ends only the helper; the calling test is marked failed
// but carries on.
void expect_forward_matches(const fs::path& dir, double tolerance) {
  std::ostringstream out;
  auto engine = NativeWhisperEngine::create(dir, quiet(out));
  ASSERT_TRUE(engine) << engine.error().message();
  const std::vector<float> mel_values = testing::read_f32(dir / "mel.f32");
  // One batch of 80 mel bins by 3000 frames, so mel.f32 has to hold 240000 floats.
  auto mel = ts::Tensor::from_values({1, 80, 3000}, mel_values);
  ASSERT_TRUE(mel);
  auto audio = (*engine)->model().encode(*mel);
  ASSERT_TRUE(audio) << audio.error().message();
  const std::vector<float> expected = testing::read_f32(dir / "encoder.f32");
  // The loop indexes both vectors up to expected.size(), so the sizes must agree first. read_f32
  // gives an empty vector for a file it can't open; this check keeps the loop from passing after
  // zero rounds.
  ASSERT_EQ(audio->hidden.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NEAR(audio->hidden[i], expected[i], tolerance) << "encoder value " << i;
  }
  const nlohmann::json refs = testing::read_json(dir / "refs.json");
  const std::vector<std::uint32_t> tokens = refs["tokens"].get<std::vector<std::uint32_t>>();
  const std::vector<float> want = refs["logits"].get<std::vector<float>>();
  auto logits = (*engine)->model().last_logits(*audio, tokens);
  ASSERT_TRUE(logits) << logits.error().message();
  ASSERT_EQ(logits->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR((*logits)[i], want[i], tolerance) << "logit " << i;
}

// One tolerance serves both precisions. A weight of 0.1, for example, is stored in F16 as about
// 0.0999756, and both sides compute with that number, so the rounding adds no difference.
TEST(WhisperModelTest, ForwardMatchesNumpyInF32AndF16) {
  expect_forward_matches(testing::shared_model_dir(), 1e-4);
  zarvo::testing::TempDir dir("zarvo-whisper-f16");
  testing::make_whisper_model(dir.path(), {"--f16"});
  // The F16 weights are widened exactly; the reference used the same rounded values.
  expect_forward_matches(dir.path(), 1e-4);
}

// Loads one unchanged weights file under a config with a single altered field, so a case can fail
// only because the two disagree. The error has to name the tensor or the quantity that doesn't
// fit.
TEST(WhisperModelTest, ShapesAreCheckedAgainstTheConfig) {
  auto file = ts::SafetensorsFile::open((testing::shared_model_dir() / "model.safetensors").string());
  ASSERT_TRUE(file);
  auto config = WhisperConfig::read_file((testing::shared_model_dir() / "config.json").string());
  ASSERT_TRUE(config);
  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*edit)(WhisperConfig&);
    const char* message;
  };
  // The vocab case asks for 1773 embedding rows where the fixture has 271 + 1501 = 1772. Two
  // decoder layers make the loader look for model.decoder.layers.1, which a checkpoint with only
  // layer 0 lacks. The head count has no tensor of its own to compare with: 3 heads simply don't
  // divide a width of 8.
  for (const Case& c : {
           Case{"d_model", [](WhisperConfig& k) { k.d_model = 16; }, "model.encoder.conv1.weight"},
           Case{"vocab", [](WhisperConfig& k) { k.vocab_size += 1; }, "model.decoder.embed_tokens.weight"},
           Case{"layers", [](WhisperConfig& k) { k.decoder_layers = 2; }, "model.decoder.layers.1"},
           Case{"source positions", [](WhisperConfig& k) { k.max_source_positions = 1499; }, "1500"},
           Case{"heads", [](WhisperConfig& k) { k.encoder_attention_heads = 3; }, "heads"},
       }) {
    // Each case edits a fresh copy. With a shared one the d_model error of the first case would
    // come up again and hide the later ones.
    WhisperConfig edited = *config;
    c.edit(edited);
    auto model = WhisperModel::load(**file, edited);
    ASSERT_FALSE(model) << c.what;
    EXPECT_THAT(model.error().message(), HasSubstr(c.message)) << c.what;
  }
}

// Legacy documents are lenient: a missing or unusable field falls back to its default. The current
// key set is strict, as the missing d_model at the end shows.
TEST(WhisperConfigTest, CurrentAndLegacyKeySets) {
  struct Case {
    const char* json;
    std::size_t mels, vocab, width, enc_layers, sources, targets;
    // Null when parsing should succeed, and then the six numbers are compared. Otherwise it is
    // text the error must contain, and the numbers are ignored.
    const char* error;
  };
  // Needs a name because the last case keeps a pointer from c_str(), and because it is parsed
  // twice more after the loop.
  const std::string current =
      R"({"num_mel_bins":80,"max_source_positions":1500,"d_model":384,"encoder_attention_heads":6,)"
      R"("encoder_layers":4,"vocab_size":51865,"max_target_positions":448,"decoder_attention_heads":6,)"
      R"("decoder_layers":4})";
  // 1e3 is parsed as a floating-point number, not an integer, so n_vocab stays at 51865 instead of
  // becoming 1000. The string "512" and 2^64 - 1 are passed over in the same way, and a document
  // that isn't an object yields the defaults. A negative count is the one legacy value here that
  // is refused.
  for (const Case& c : std::vector<Case>{
           {R"({"n_mels":128})", 128, 51865, 1280, 32, 1500, 448, nullptr},
           {R"({"n_vocab":51865.0,"n_mels":80})", 80, 51865, 1280, 32, 1500, 448, nullptr},
           {R"({"n_vocab":1e3})", 80, 51865, 1280, 32, 1500, 448, nullptr},
           {R"({"n_audio_state":"512"})", 80, 51865, 1280, 32, 1500, 448, nullptr},
           {R"({"n_text_ctx":18446744073709551615})", 80, 51865, 1280, 32, 1500, 448, nullptr},
           {R"({})", 80, 51865, 1280, 32, 1500, 448, nullptr},
           {R"([1,2])", 80, 51865, 1280, 32, 1500, 448, nullptr},
           {R"({"n_audio_layer":-1})", 0, 0, 0, 0, 0, 0, "invalid value"},
           {current.c_str(), 80, 51865, 384, 4, 1500, 448, nullptr},
       }) {
    auto config = WhisperConfig::from_json(nlohmann::json::parse(c.json));
    if (c.error != nullptr) {
      ASSERT_FALSE(config) << c.json;
      EXPECT_THAT(config.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(config) << c.json << ": " << config.error().message();
    EXPECT_EQ(config->num_mel_bins, c.mels) << c.json;
    EXPECT_EQ(config->vocab_size, c.vocab) << c.json;
    EXPECT_EQ(config->d_model, c.width) << c.json;
    EXPECT_EQ(config->encoder_layers, c.enc_layers) << c.json;
    EXPECT_EQ(config->max_source_positions, c.sources) << c.json;
    EXPECT_EQ(config->max_target_positions, c.targets) << c.json;
    // None of the accepted documents has suppress_tokens; leaving it out means an empty list, not
    // an error.
    EXPECT_TRUE(config->suppress_tokens.empty()) << c.json;
  }
  auto without_suppress = WhisperConfig::from_json(nlohmann::json::parse(current));
  ASSERT_TRUE(without_suppress);
  // With the other current keys present, a missing width must not be filled with the legacy
  // default of 1280, which would only surface later as a shape mismatch.
  nlohmann::json no_width = nlohmann::json::parse(current);
  no_width.erase("d_model");
  auto missing = WhisperConfig::from_json(no_width);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `d_model`");
}

// Copies the shared fixture's config and tokenizer into `dir`.
void copy_text_files(const fs::path& dir) {
  fs::create_directories(dir);
  // Weights are left out on purpose, so each caller decides which weights file the directory has.
  for (const char* name : {"config.json", "tokenizer.json"}) {
    fs::copy_file(testing::shared_model_dir() / name, dir / name, fs::copy_options::overwrite_existing);
  }
}

// Performs one complete load, with all its effects on the files in `dir`, and returns the error
// message, or an empty string on success. `printed` is replaced rather than appended to, so a test
// can reuse one string and see only the latest load's messages. It is filled after a failed load
// too.
std::string load_error(const fs::path& dir, std::string* printed = nullptr) {
  std::ostringstream out;
  auto engine = NativeWhisperEngine::create(dir, quiet(out));
  if (printed != nullptr) *printed = out.str();
  return engine ? std::string() : engine.error().message();
}

// Every scenario has its own subdirectory, so a deletion in one can't affect another. The steps on
// `legacy` do build on each other: convert, reuse the result, then rebuild it.
TEST(WhisperIntegrityTest, DeletesOnlyWhisperFilesAndConvertsLegacyWeights) {
  zarvo::testing::TempDir root("zarvo-whisper-integrity");
  // Legacy weights: converted once into model.safetensors, weights kept.
  const fs::path legacy = root.path() / "legacy";
  fs::create_directories(legacy);
  testing::make_whisper_model(legacy, {"--legacy"});
  std::string printed;
  EXPECT_EQ(load_error(legacy, &printed), "");
  EXPECT_THAT(printed, HasSubstr("Migration: checking weights format in \"" + (legacy / "weights.safetensors").string()));
  EXPECT_THAT(printed, HasSubstr("Migration: Permuting encoder.conv1.weight [8, 3, 80] -> [8, 80, 3]"));
  EXPECT_THAT(printed, HasSubstr("Migration: Saved converted weights."));
  EXPECT_TRUE(fs::exists(legacy / "weights.safetensors"));
  auto converted = ts::SafetensorsFile::open((legacy / "model.safetensors").string());
  ASSERT_TRUE(converted);
  // The conversion swaps the last two axes of the convolution kernels. conv2 has 8 channels on
  // both sides, so only the position of the 3 shows that its kernel was swapped as well.
  EXPECT_EQ((*converted)->info("model.encoder.conv1.weight")->shape, (ts::Shape{8, 80, 3}));
  EXPECT_EQ((*converted)->info("model.encoder.conv2.weight")->shape, (ts::Shape{8, 8, 3}));
  // Shapes alone don't prove the conversion: relabelling [8, 3, 80] as [8, 80, 3] without moving
  // the values would pass the checks above, but not this comparison with the reference output.
  expect_forward_matches(legacy, 1e-4);
  // A second load uses the converted file without converting again.
  EXPECT_EQ(load_error(legacy, &printed), "");
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("Migration")));

  // A stale model.safetensors with a misshapen kernel is deleted and rebuilt.
  ASSERT_TRUE(ts::write_safetensors((legacy / "model.safetensors").string(),
                                    {{"model.encoder.conv1.weight", ts::Tensor({8, 3, 80})}}));
  // The stale file holds just one tensor, yet the load succeeds, because the first conversion kept
  // weights.safetensors and it can be converted again.
  EXPECT_EQ(load_error(legacy, &printed), "");
  EXPECT_THAT(printed, HasSubstr("Detected corrupted/legacy model.safetensors (shape mismatch). Deleting..."));
  EXPECT_THAT(printed, HasSubstr("Migration: Saved converted weights."));

  // The same without weights.safetensors: deleted, then nothing to load.
  const fs::path stale = root.path() / "stale";
  copy_text_files(stale);
  ASSERT_TRUE(ts::write_safetensors((stale / "model.safetensors").string(),
                                    {{"model.encoder.conv1.weight", ts::Tensor({8, 3, 80})}}));
  EXPECT_EQ(load_error(stale), "No model.safetensors or weights.safetensors found in \"" + stale.string() + "\"");
  EXPECT_FALSE(fs::exists(stale / "model.safetensors"));

  // Another model's weights (a MiniLM checkpoint) are an error and stay.
  const fs::path foreign = root.path() / "foreign";
  copy_text_files(foreign);
  ASSERT_TRUE(ts::write_safetensors((foreign / "model.safetensors").string(),
                                    {{"embeddings.word_embeddings.weight", ts::Tensor({4, 8})},
                                     {"encoder.layer.0.attention.self.query.weight", ts::Tensor({8, 8})}}));
  // Neither tensor name belongs to Whisper, so the file is refused for its names. Deletion is
  // reserved for Whisper files with outdated shapes; a wrongly chosen directory must not cost the
  // user another model.
  EXPECT_THAT(load_error(foreign), HasSubstr("is not a Whisper checkpoint"));
  EXPECT_TRUE(fs::exists(foreign / "model.safetensors"));

  // weights.safetensors already in the published naming: used as it is.
  const fs::path published = root.path() / "published";
  copy_text_files(published);
  fs::copy_file(testing::shared_model_dir() / "model.safetensors", published / "weights.safetensors");
  // The load succeeds from weights.safetensors alone, and the checks below show that no second
  // copy was written for it.
  EXPECT_EQ(load_error(published, &printed), "");
  EXPECT_FALSE(fs::exists(published / "model.safetensors"));
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("converting")));
}

TEST(WhisperIntegrityTest, CrashDuringConversionLeavesTheOldState) {
  // The conversion writes a temporary sibling and renames it; a crash
  // before the rename leaves that sibling and no model.safetensors, so the
  // next load converts again from the untouched weights.
  zarvo::testing::TempDir root("zarvo-whisper-crash");
  const fs::path dir = root.path();
  testing::make_whisper_model(dir, {"--legacy"});
  // The temporary stream closes the file at the end of this statement, before the load looks at
  // the directory. The leftover must neither be taken for weights nor block a new conversion.
  std::ofstream(dir / "model.safetensors.tmp-crashed") << "partial";
  // Confirms the starting point, so that the file found after the load must have been made by that
  // load.
  EXPECT_FALSE(fs::exists(dir / "model.safetensors"));
  EXPECT_EQ(load_error(dir), "");
  EXPECT_TRUE(fs::exists(dir / "model.safetensors"));
  expect_forward_matches(dir, 1e-4);
}

TEST(WhisperLoadTest, TokenIdsOutsideTheVocabularyFailTheLoad) {
  zarvo::testing::TempDir root("zarvo-whisper-vocab");
  const fs::path dir = root.path();
  copy_text_files(dir);
  fs::copy_file(testing::shared_model_dir() / "model.safetensors", dir / "model.safetensors");
  nlohmann::json config = testing::read_json(dir / "config.json");
  // kSot is 261, so the valid ids become 0 to 260. The weights still have 1772 rows, so the
  // message expected below also shows that the token ids are reported ahead of the shape mismatch.
  config["vocab_size"] = testing::ids::kSot;  // start-of-transcript falls outside
  std::ofstream(dir / "config.json") << config.dump();
  EXPECT_THAT(load_error(dir), HasSubstr("outside the model's vocab_size"));
  // And the failing parts of a directory.
  const fs::path empty = root.path() / "empty";
  fs::create_directories(empty);
  EXPECT_THAT(load_error(empty), HasSubstr("config.json"));
  copy_text_files(empty);
  // A lone brace is not valid JSON. There is no weights file here either, so this error shows that
  // the tokenizer is reported before the missing weights.
  std::ofstream(empty / "tokenizer.json") << "{";
  EXPECT_THAT(load_error(empty), HasSubstr("Failed to load tokenizer: "));
}

// The model with its decoder state hidden: every step runs the whole sequence.
class StatelessNetwork final : public WhisperNetwork {
 public:
  // Forwards three functions and nothing that concerns decoder state, so a decoder given this
  // wrapper can't reach the model's cache.
  explicit StatelessNetwork(const WhisperNetwork& model) : model_(model) {}
  Result<EncodedAudio> encode(const ts::Tensor& mel) const override { return model_.encode(mel); }
  Result<std::vector<float>> last_logits(const EncodedAudio& audio,
                                         std::span<const std::uint32_t> tokens) const override {
    return model_.last_logits(audio, tokens);
  }
  std::size_t max_target_positions() const override { return model_.max_target_positions(); }

 private:
  // Borrowed: the model has to outlive the wrapper.
  const WhisperNetwork& model_;
};

// Allows 1e-5, tighter than the 1e-4 used against numpy, because both sides come from the same
// loaded model. `what` names the step or case in each failure.
void expect_logits_near(const Result<std::vector<float>>& got, const Result<std::vector<float>>& want,
                        const std::string& what) {
  ASSERT_TRUE(got) << what << ": " << got.error().message();
  ASSERT_TRUE(want) << what << ": " << want.error().message();
  ASSERT_EQ(got->size(), want->size()) << what;
  for (std::size_t i = 0; i < want->size(); ++i) ASSERT_NEAR((*got)[i], (*want)[i], 1e-5) << what << ", logit " << i;
}

// next_logits gets a state that lives on between calls, last_logits gets none, and both must give
// the same answer. The caller never says whether the tokens grew, shrank or changed, or whether
// the audio did; the state has to cope with all of these.
TEST(WhisperDecoderStateTest, CachedStepsMatchTheWholeSequence) {
  std::ostringstream out;
  auto engine = NativeWhisperEngine::create(testing::shared_model_dir(), quiet(out));
  ASSERT_TRUE(engine) << engine.error().message();
  const WhisperModel& model = (*engine)->model();
  std::vector<float> mel_values = testing::read_f32(testing::shared_model_dir() / "mel.f32");
  auto mel = ts::Tensor::from_values({1, 80, 3000}, mel_values);
  // Makes a second window that differs from the first: a value of 1 becomes 0.6. With equal audio,
  // results held over from the old window would go unnoticed.
  for (float& v : mel_values) v = 0.5f * v + 0.1f;
  auto other_mel = ts::Tensor::from_values({1, 80, 3000}, mel_values);
  ASSERT_TRUE(mel && other_mel);
  auto audio = model.encode(*mel);
  auto other_audio = model.encode(*other_mel);
  ASSERT_TRUE(audio && other_audio);

  // Prompt, a timestamp, words; the fixture allows 16 positions.
  const std::vector<std::uint32_t> sequence{261, 262, 266, 271, 256, 257, 258, 259, 300, 272, 40, 41, 42, 43};
  // Agrees with `sequence` in the first five ids and departs at the sixth, 99 instead of 257, so
  // whatever the copy holds beyond position five no longer applies.
  const std::vector<std::uint32_t> branch{261, 262, 266, 271, 256, 99, 98, 97};
  // The span points into `v`, so it is used only with named vectors, and n must not exceed their
  // size.
  auto first = [](const std::vector<std::uint32_t>& v, std::size_t n) { return std::span(v).first(n); };

  auto state = model.new_decoder_state();
  ASSERT_NE(state, nullptr);
  // Adds one token per step, as a decoding loop does, and leaves the state holding all 14 tokens
  // for the cases below.
  for (std::size_t n = 1; n <= sequence.size(); ++n) {
    expect_logits_near(model.next_logits(*audio, first(sequence, n), state.get()),
                       model.last_logits(*audio, first(sequence, n)), fmt::format("step {}", n));
  }
  // A copy goes its own way; the original keeps its tokens.
  auto copy = state->clone();
  struct Case {
    const char* what;
    DecoderState* state;
    const EncodedAudio* audio;
    std::span<const std::uint32_t> tokens;
  };
  // The order matters, since four cases share `state` and each starts from what the one before
  // left. The copy moves first, so the original would give wrong logits if the two shared memory.
  // The other window is then tried with 7 tokens whose first 6 were just used with the old audio:
  // matching tokens alone must not be enough for reuse.
  for (const Case& c : {
           Case{"copy on a branch", copy.get(), &*audio, first(branch, 8)},
           Case{"original after the copy moved", state.get(), &*audio, first(sequence, 14)},
           Case{"original back on a shorter prefix", state.get(), &*audio, first(sequence, 6)},
           Case{"same tokens, another window", state.get(), &*other_audio, first(sequence, 7)},
           Case{"one token", state.get(), &*other_audio, first(sequence, 1)},
       }) {
    expect_logits_near(model.next_logits(*c.audio, c.tokens, c.state), model.last_logits(*c.audio, c.tokens), c.what);
  }
  // Seventeen tokens are one more than the fixture's 16 positions, which has to come back as an
  // error.
  auto too_long = model.next_logits(*audio, std::vector<std::uint32_t>(17, 40), state.get());
  EXPECT_FALSE(too_long);
}

TEST(WhisperDecoderStateTest, GreedyAndBeamDecodingMatchTheStatelessModel) {
  std::ostringstream out;
  auto engine = NativeWhisperEngine::create(testing::shared_model_dir(), quiet(out));
  ASSERT_TRUE(engine) << engine.error().message();
  const WhisperModel& model = (*engine)->model();
  const StatelessNetwork stateless(model);
  auto mel = ts::Tensor::from_values({1, 80, 3000}, testing::read_f32(testing::shared_model_dir() / "mel.f32"));
  ASSERT_TRUE(mel);
  auto audio = model.encode(*mel);
  ASSERT_TRUE(audio);
  // These are kSot, kEn and kTranscribe from testing::ids.
  const std::uint32_t prompt[] = {261, 262, 266};
  for (const auto& [mode, width] : {std::pair{DecodingMode::kFullContextGreedy, std::size_t{1}},
                                    std::pair{DecodingMode::kBeamSearch, std::size_t{3}}}) {
    std::vector<std::vector<std::uint32_t>> results;
    // The two pointers differ in type and a braced list needs a single one, hence the casts to the
    // common base.
    for (const WhisperNetwork* network : {static_cast<const WhisperNetwork*>(&model),
                                          static_cast<const WhisperNetwork*>(&stateless)}) {
      // A new decoder for each run, so nothing carries over from one network to the other.
      GreedyDecoder decoder(*network, testing::tokenizer_from(testing::shared_tokenizer_json()), width, mode);
      auto tokens = decoder.load_tokens();
      ASSERT_TRUE(tokens) << tokens.error().message();
      auto sequence = decoder.decode_tokens(*audio, *tokens, prompt, nullptr, nullptr);
      ASSERT_TRUE(sequence) << sequence.error().message();
      results.push_back(*sequence);
    }
    EXPECT_EQ(results[0], results[1]) << decoding_mode_name(mode);
    // Demands at least five ids, so two runs that both stop at once can't pass as a match.
    EXPECT_GT(results[0].size(), 4u) << decoding_mode_name(mode);
  }
}

}  // namespace
}  // namespace zarvo::perception
