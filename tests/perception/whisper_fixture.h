// Tiny random Whisper checkpoints and numpy references written by
// make_whisper_fixture.py, and a scripted network for decoder tests.
#pragma once

#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/system/command_runner.h"
#include "perception/whisper_model.h"

namespace zarvo::perception::testing {

// Runs the script with `args`; fails the test loudly when Debian's python3
// with numpy is missing.
inline void run_whisper_script(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ZARVO_FIXTURE_PYTHON,
                                std::string(ZARVO_TEST_SOURCE_DIR) + "/perception/make_whisper_fixture.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::system::SystemCommandRunner runner;
  auto run = runner.run(argv, std::chrono::seconds(300));
  ASSERT_TRUE(run && run->success()) << "Whisper fixture script failed (python3-numpy installed?): "
                                     << (run ? run->stderr_data : run.error().message());
}

inline void make_whisper_model(const std::filesystem::path& dir, std::vector<std::string> flags = {}) {
  std::filesystem::create_directories(dir);
  flags.insert(flags.begin(), {"model", dir.string()});
  run_whisper_script(flags);
}

inline nlohmann::json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

inline std::vector<float> read_f32(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// Ids of the fixture tokenizer: 256 byte tokens, four words, the specials,
// then the 1501 timestamps.
namespace ids {
inline constexpr std::uint32_t kHello = 256, kWorld = 257, kThe = 258, kCat = 259;
inline constexpr std::uint32_t kEot = 260, kSot = 261, kEn = 262, kDe = 263, kHaw = 264, kTranslate = 265,
                               kTranscribe = 266, kStartOfLm = 267, kStartOfPrev = 268, kNoSpeech = 269,
                               kNoTimestamps = 270, kT0 = 271;
inline constexpr std::uint32_t kVocab = 271 + 1501;
constexpr std::uint32_t t(double seconds) { return kT0 + static_cast<std::uint32_t>(seconds / 0.02 + 0.5); }
}  // namespace ids

// Logits from a script of the sequence so far; encode does nothing.
class ScriptedNetwork final : public WhisperNetwork {
 public:
  using Script = std::function<std::vector<float>(std::span<const std::uint32_t>)>;
  ScriptedNetwork(Script script, std::size_t max_target = 448)
      : script_(std::move(script)), max_target_(max_target) {}
  Result<EncodedAudio> encode(const ai::tensor::Tensor& mel) const override {
    ++encodes;
    mels.push_back(mel);
    return EncodedAudio{};
  }
  Result<std::vector<float>> last_logits(const EncodedAudio&, std::span<const std::uint32_t> tokens) const override {
    calls.emplace_back(tokens.begin(), tokens.end());
    return script_(tokens);
  }
  std::size_t max_target_positions() const override { return max_target_; }

  mutable std::vector<std::vector<std::uint32_t>> calls;
  mutable int encodes = 0;
  mutable std::vector<ai::tensor::Tensor> mels;

 private:
  Script script_;
  std::size_t max_target_;
};

// A script that steers greedy decoding to `generated` after the 3-token
// prompt: the wanted id gets 20, the rest 0.
inline ScriptedNetwork::Script follow(std::vector<std::uint32_t> generated, std::uint32_t language_winner = ids::kEn) {
  return [generated, language_winner](std::span<const std::uint32_t> tokens) {
    std::vector<float> logits(ids::kVocab, 0.0f);
    if (tokens.size() == 1) {
      logits[language_winner] = 20.0f;
    } else if (tokens.size() >= 3 && tokens.size() - 3 < generated.size()) {
      logits[generated[tokens.size() - 3]] = 20.0f;
    } else {
      logits[ids::kEot] = 20.0f;
    }
    return logits;
  };
}

}  // namespace zarvo::perception::testing

#include "ai/tokenizer/tokenizer.h"
#include "support/files.h"

namespace zarvo::perception::testing {

// One default fixture per test program, made on first use.
inline const std::filesystem::path& shared_model_dir() {
  static zarvo::testing::TempDir dir("zarvo-whisper");
  static const std::filesystem::path path = [] {
    make_whisper_model(dir.path() / "tiny");
    return dir.path() / "tiny";
  }();
  return path;
}

inline nlohmann::json shared_tokenizer_json() { return read_json(shared_model_dir() / "tokenizer.json"); }

inline ai::tokenizer::Tokenizer tokenizer_from(const nlohmann::json& json) {
  auto tokenizer = ai::tokenizer::Tokenizer::from_json(json.dump());
  EXPECT_TRUE(tokenizer) << tokenizer.error().message();
  return *tokenizer;
}

// The fixture tokenizer without the added tokens whose text is in `drop`.
inline ai::tokenizer::Tokenizer tokenizer_without(const std::vector<std::string>& drop,
                                                  bool drop_timestamps = false) {
  nlohmann::json json = shared_tokenizer_json();
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& token : json["added_tokens"]) {
    const std::string content = token["content"];
    const bool timestamp = content.size() > 3 && content[2] >= '0' && content[2] <= '9';
    if (std::find(drop.begin(), drop.end(), content) != drop.end() || (drop_timestamps && timestamp)) continue;
    kept.push_back(token);
  }
  json["added_tokens"] = kept;
  return tokenizer_from(json);
}

}  // namespace zarvo::perception::testing
