// The text engine on libllama itself, with tiny GGUF models written by
// make_gguf_fixture.py: a bigram model whose greedy answer is known ("ABCé"
// then "<|im_end|>" after any prompt, nothing after a prompt ending in "Z"),
// and a small random model.
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "llm/llm_engine.h"
#include "platform/shell/recording_event_sink.h"
#include "platform/system/command_runner.h"
#include "support/files.h"

namespace zarvo::llm {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using platform::shell::RecordingEventSink;

// Runs the engine on the real libllama over GGUF files that Python scripts write once for the
// whole suite. Each test has its own engine and event sink but shares the files, so a test must
// leave them unchanged. Results are checked through the returned text, the recorded events and the
// engine's status. The bigram model allows exact answers and context limits; the other two serve
// for switching between files. A failed fixture script is reported through EXPECT and the path is
// still returned, so loading it fails later as well.
fs::path make_fixture(const fs::path& dir, const std::string& name, std::vector<std::string> args) {
  const fs::path out = dir / name;
  std::vector<std::string> argv{ZARVO_FIXTURE_PYTHON,
                                std::string(ZARVO_TEST_SOURCE_DIR) + "/llm/make_gguf_fixture.py",
                                "--out", out.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::system::SystemCommandRunner runner;
  auto run = runner.run(argv, std::chrono::seconds(120));
  EXPECT_TRUE(run && run->success()) << "GGUF fixture script failed (python3-numpy installed?): "
                                     << (run ? run->stderr_data : run.error().message());
  return out;
}

class LlmEngineLlamaTest : public ::testing::Test {
 protected:
  // Runs once before the first test, as starting Python for each test would be slow. The paths are
  // held by static pointers because they depend on a folder made at run time.
  static void SetUpTestSuite() {
    dir_ = new ::zarvo::testing::TempDir("llm-llama-test");
    bigram_ = new fs::path(make_fixture(dir_->path(), "bigram.gguf", {"--kind", "bigram"}));
    random_ = new fs::path(make_fixture(dir_->path(), "random.gguf",
                                        {"--kind", "random", "--n-embd", "64", "--layers", "2",
                                         "--heads", "4", "--ff", "128", "--vocab", "512",
                                         "--dtype", "f32"}));
    // The vision and chat server tests' model: a sentencepiece vocabulary.
    spm_ = new fs::path(dir_->path() / "tiny-spm.gguf");
    platform::system::SystemCommandRunner runner;
    auto run = runner.run({ZARVO_FIXTURE_PYTHON,
                           std::string(ZARVO_TEST_SOURCE_DIR) + "/fixtures/llm/make_tiny_gguf.py",
                           spm_->string()},
                          std::chrono::seconds(120));
    EXPECT_TRUE(run && run->success()) << (run ? run->stderr_data : run.error().message());
  }
  // The folder object goes last, after the paths that point into it.
  static void TearDownTestSuite() {
    delete bigram_;
    delete random_;
    delete spm_;
    delete dir_;
  }

  LlmEngineLlamaTest() : sink_(std::make_shared<RecordingEventSink>()) {
    engine_.set_app_handle(platform::shell::AppHandle::for_test({}, sink_));
  }

  // Token events in the order sent, including empty pieces, so the count also tells how many
  // pieces the engine sent.
  std::vector<std::string> tokens_sent() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events_named("llm-token")) out.push_back(e.payload["token"]);
    return out;
  }

  static ::zarvo::testing::TempDir* dir_;
  static fs::path* bigram_;
  static fs::path* random_;
  static fs::path* spm_;
  LlmEngine engine_;
  std::shared_ptr<RecordingEventSink> sink_;
};

::zarvo::testing::TempDir* LlmEngineLlamaTest::dir_ = nullptr;
fs::path* LlmEngineLlamaTest::bigram_ = nullptr;
fs::path* LlmEngineLlamaTest::random_ = nullptr;
fs::path* LlmEngineLlamaTest::spm_ = nullptr;

TEST_F(LlmEngineLlamaTest, LoadsWithStatusEventsAndGeneratesTheKnownAnswer) {
  ASSERT_TRUE(engine_.load_model(bigram_->string()));
  auto status = sink_->events_named("engine-status-update");
  // One event announces the load and one reports its end; the second names the file without its
  // folder, while status() gives the full path.
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].payload.dump(),
            R"({"engine":"text","isRunning":false,"loadedModel":"Loading model..."})");
  EXPECT_EQ(status[1].payload.dump(), R"({"engine":"text","isRunning":true,"loadedModel":"bigram.gguf"})");
  EXPECT_EQ(engine_.status(), (TextStatus{"hot", bigram_->string(), std::nullopt, true}));

  sink_->clear();
  EXPECT_EQ(engine_.generate("hello x", 10).value(), "ABC\xC3\xA9");
  // The half character goes out as an empty piece, the marker's piece is sent.
  EXPECT_THAT(tokens_sent(), ElementsAre("A", "B", "C", "", "\xC3\xA9", "<|im_end|>"));
  EXPECT_EQ(sink_->events().back().payload.dump(), R"({"status":"Idle"})");

  // The budget counts tokens, so 2 stops after "AB" although the model would go on to "C".
  EXPECT_EQ(engine_.generate("<|im_start|>user\nhi<|im_end|>\n", 2).value(), "AB");
  sink_->clear();
  // Here the model ends at once, and its end token is not sent as a piece.
  EXPECT_EQ(engine_.completion("ends in Z").value(), "");
  EXPECT_TRUE(tokens_sent().empty());
}

TEST_F(LlmEngineLlamaTest, TokenizesBytesMergesAndSpecialTokens) {
  // One backend per process, whichever way it is reached.
  auto backend = get_llama_backend();
  ASSERT_TRUE(backend);
  // Both ways must give the same backend, since llama.cpp keeps its backend state per process.
  EXPECT_EQ(real_llama_api()->backend().value(), *backend);
  auto model = real_llama_api()->load_model(bigram_->string(), llama_model_default_params());
  ASSERT_TRUE(model) << model.error().message();
  // Without a merge there is one token per byte, so "hello" gives five; "qz" is a merge in this
  // vocabulary and gives one.
  EXPECT_EQ(tokenize_text(**model, "hello", true, true).value().size(), 5u);
  EXPECT_EQ(tokenize_text(**model, "qz", true, true).value().size(), 1u);
  // The marker becomes a single token because special tokens are parsed; as plain text it would
  // take several.
  const auto special = tokenize_text(**model, "<|im_start|>x", true, true).value();
  ASSERT_EQ(special.size(), 2u);
  EXPECT_EQ(token_piece_bytes(**model, special[0], true).value(), "<|im_start|>");
  EXPECT_EQ(token_piece_bytes(**model, special[1], true).value(), "x");
  EXPECT_EQ(tokenize_text(**model, std::string(5000, 'x'), true, true).value().size(), 5000u);
  EXPECT_EQ((*model)->n_vocab(), 260);
}

TEST_F(LlmEngineLlamaTest, PromptAndContextLimits) {
  ASSERT_TRUE(engine_.load_model(bigram_->string()));
  // One token more than the batch of 4096 holds.
  auto r = engine_.generate(std::string(4097, 'x'), 5);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("Insufficient space in the token batch"));

  // 4093 prompt tokens leave room for three generated ones; the fourth
  // finds the context full.
  sink_->clear();
  r = engine_.generate(std::string(4093, 'x'), 10);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("Decode failed: "));
  // The prompt fills positions 0 to 4092 and A, B and C take 4093 to 4095. The fourth token, the
  // first byte of the two-byte character, is sent as an empty piece before its decode fails.
  EXPECT_THAT(tokens_sent(), ElementsAre("A", "B", "C", ""));
  // That one event is Busy; a failed generation sends no Idle.
  EXPECT_EQ(sink_->events_named("llm-generation-status").size(), 1u);

  // The memory is cleared, so the next generation starts afresh.
  EXPECT_EQ(engine_.generate(std::string(4096, 'x'), 0).value(), "");
  EXPECT_EQ(engine_.generate("x", 3).value(), "ABC");
}

TEST_F(LlmEngineLlamaTest, FileThatIsNotGgufKeepsThePreviousModel) {
  ASSERT_TRUE(engine_.load_model(bigram_->string()));
  // The process id keeps the name apart from that of another test process.
  const fs::path junk = dir_->path() / ("junk-" + std::to_string(::getpid()) + ".gguf");
  ::zarvo::testing::write_file(junk, "this is not a model file at all");
  ::zarvo::base::ScopedLogCapture logs;
  auto r = engine_.load_model(junk.string());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("Failed to load LLM model: "));
  // At least one line must come from llama.cpp's own error output, and each such line must be
  // logged at error level.
  bool llama_error_logged = false;
  for (const auto& rec : logs.sink().records()) {
    llama_error_logged |= rec.message.starts_with("[LLAMA ERROR] ");
    EXPECT_FALSE(rec.message.starts_with("[LLAMA ERROR] ") && rec.level != spdlog::level::err);
  }
  EXPECT_TRUE(llama_error_logged);
  EXPECT_EQ(engine_.status(), (TextStatus{"hot", bigram_->string(), std::nullopt, true}));
  // Generating shows that the old model is still loaded, which the status text alone would not
  // prove.
  EXPECT_EQ(engine_.generate("x", 10).value(), "ABC\xC3\xA9");
}

TEST_F(LlmEngineLlamaTest, SecondFileReplacesTheFirst) {
  ASSERT_TRUE(engine_.load_model(bigram_->string()));
  EXPECT_EQ(engine_.generate("x", 3).value(), "ABC");
  sink_->clear();
  // Each switch is followed by a generation, so a context left over from the previous model would
  // show up here.
  ASSERT_TRUE(engine_.load_model(random_->string()));
  EXPECT_EQ(sink_->events_named("engine-status-update").back().payload["loadedModel"], "random.gguf");
  EXPECT_EQ(engine_.status().loaded_model, random_->string());
  sink_->clear();
  // The random model never ends early: eight tokens, eight events.
  ASSERT_TRUE(engine_.generate("hello", 8));
  EXPECT_EQ(tokens_sent().size(), 8u);
  ASSERT_TRUE(engine_.load_model(spm_->string()));
  EXPECT_EQ(engine_.status().loaded_model, spm_->string());
  ASSERT_TRUE(engine_.generate("the cat is", 8));
  // Going back to the first file loads it anew, and the known answer shows that nothing of the
  // other models remains.
  ASSERT_TRUE(engine_.load_model(bigram_->string()));
  EXPECT_EQ(engine_.generate("x", 3).value(), "ABC");
}

}  // namespace
}  // namespace zarvo::llm
