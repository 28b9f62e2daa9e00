/*
 * Drives EmbeddingEngine over a tiny generated checkpoint and checks its vectors, loading, log
 * lines, counter and waiting on the model lock. The checkpoint and its reference numbers are made
 * once for the suite and are only read; tests that need other files work in folders of their own.
 * Each test gets its engine from make_engine and has to load a model before it can embed. The last
 * two tests hold the lock themselves, first to see callers queue and then, with a manual clock, to
 * see one time out.
 */
#include "ai/embedding_engine.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/bert_fixture.h"
#include "ai/tokenizer/tokenizer.h"
#include "base/log.h"
#include "support/files.h"

namespace zarvo::ai {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Captured records are filtered by this target, so lines logged elsewhere do not upset the exact
// counts.
constexpr const char* kTarget = "zarvo_ai_runtime::embeddings";

// One tiny checkpoint per test program, in the published layout.
class EmbeddingEngineTest : public ::testing::Test {
 protected:
  // Runs once for the suite, because making a checkpoint starts a Python process. The results sit
  // in static pointers, as each test gets a fixture object of its own.
  static void SetUpTestSuite() {
    dir_ = new zarvo::testing::TempDir("embedding-engine");
    refs_ = new nlohmann::json(testing::make_bert_fixture(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete refs_;
    delete dir_;
  }

  static std::string model_path() { return (*dir_ / "model.safetensors").string(); }

  // Device and pool are overwritten whatever the caller passes, while an output stream is replaced
  // only when null. The engine gets plain pointers to members of this fixture, so it must not
  // outlive the test. Passing one lock to two calls makes the engines share it.
  EmbeddingEngine make_engine(ModelLock lock = ModelLock(), EmbeddingEngineOptions options = {}) {
    options.device = hardware::ComputeDevice::kCpu;
    if (options.out == nullptr) options.out = &out_;
    options.pool = &pool_;
    return EmbeddingEngine(std::move(lock), std::move(options));
  }

  // A size mismatch ends this helper at once, as the loop would otherwise read past the shorter
  // vector. Single values use EXPECT, so every component that is off gets reported.
  static void expect_vector_near(const std::vector<float>& got, const nlohmann::json& want, const std::string& what) {
    const auto values = want.get<std::vector<double>>();
    ASSERT_EQ(got.size(), values.size()) << what;
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(got[i], values[i], 1e-5) << what << " at " << i;
  }

  static inline zarvo::testing::TempDir* dir_ = nullptr;
  static inline nlohmann::json* refs_ = nullptr;
  // New for each test, so comparisons of the printed text start from an empty stream.
  std::ostringstream out_;
  concurrency::BlockingPool pool_{{.name = "embed-test", .max_threads = 4}};
};

TEST_F(EmbeddingEngineTest, EmbedsTextsAsTheReferenceForwardPass) {
  auto engine = make_engine();
  ASSERT_TRUE(engine.load_model(model_path()));
  // The tokenizer reads the fixture's tokenizer.json the way the script split the texts.
  auto tok = tokenizer::Tokenizer::from_file(*dir_ / "tokenizer.json");
  ASSERT_TRUE(tok) << tok.error().message();
  for (const auto& text : (*refs_)["texts"]) {
    const std::string input = text["text"];
    auto encoding = tok->encode(input, true);
    ASSERT_TRUE(encoding) << encoding.error().message();
    // Comparing the ids before the vector shows whether a difference comes from the tokenizer or
    // from the model.
    EXPECT_EQ(encoding->ids, text["ids"].get<std::vector<std::uint32_t>>()) << '"' << input << '"';
    auto vector = engine.generate_embedding(input);
    ASSERT_TRUE(vector) << vector.error().message();
    expect_vector_near(*vector, text["vector"], '"' + input + '"');
    // The sum of squares must have a root of 1, which means the engine returns vectors scaled to
    // unit length.
    double squares = 0;
    for (float v : *vector) squares += double(v) * v;
    EXPECT_NEAR(std::sqrt(squares), 1.0, 1e-6);
  }
  // One count per text: encoding directly through the tokenizer above adds nothing.
  EXPECT_EQ(engine.generated_count(), (*refs_)["texts"].size());
}

TEST_F(EmbeddingEngineTest, PrefixedCheckpointsWithGammaBetaGiveTheSameVectors) {
  zarvo::testing::TempDir dir("embedding-engine");
  const auto refs = testing::make_bert_fixture(dir.path(), {"--prefix", "--gamma-beta"});
  auto engine = make_engine();
  ASSERT_TRUE(engine.load_model((dir / "model.safetensors").string()));
  auto vector = engine.generate_embedding(refs["texts"][1]["text"]);
  ASSERT_TRUE(vector) << vector.error().message();
  // The expected vector comes from the suite's plain checkpoint, and the local references supply
  // just the input text. This shows that different tensor names leave the numbers unchanged,
  // provided text 1 is the same in both.
  expect_vector_near(*vector, (*refs_)["texts"][1]["vector"], "prefixed");
}

TEST_F(EmbeddingEngineTest, LoadSkipsTheSamePathAndReloadsAfterUnload) {
  base::ScopedLogCapture capture;
  auto engine = make_engine();
  EXPECT_FALSE(engine.is_loaded());
  engine.unload_model();  // nothing loaded: prints nothing
  EXPECT_EQ(out_.str(), "");

  ASSERT_TRUE(engine.load_model(model_path()));
  ASSERT_TRUE(engine.load_model(model_path()));
  EXPECT_EQ(engine.current_model_path(), model_path());
  EXPECT_TRUE(engine.is_loaded());
  auto messages = capture.sink().messages_for(kTarget);
  // Two lines from the first load, start and finish, and a single skip line from the second.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "[Embeddings] Loading model from " + model_path());
  EXPECT_THAT(messages[1], StartsWith("[Embeddings] Model loaded from " + model_path() + " in "));
  EXPECT_THAT(messages[2], StartsWith("[Embeddings] load_model skipped for " + model_path() + " (already loaded, took: "));
  // The elapsed time differs from run to run, so only its form is checked: digits or dots followed
  // by one of four units.
  EXPECT_TRUE(std::regex_match(messages[2], std::regex(".*took: [0-9.]+(ns|µs|ms|s)\\)"))) << messages[2];

  // Through the idle unloader's interface.
  UnloadableEngine& unloadable = engine;
  ASSERT_TRUE(unloadable.unload());
  EXPECT_EQ(out_.str(), "[Embeddings] Unloading embedding model and releasing its tensors\n");
  EXPECT_FALSE(engine.current_model_path());
  auto unloaded = engine.generate_embedding("cat");
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().message(), "Embedding model not loaded");

  // Clearing makes front() the first line of this reload. If unloading had left the path recorded,
  // that line would report a skip.
  capture.sink().clear();
  ASSERT_TRUE(engine.load_model(model_path()));
  EXPECT_EQ(capture.sink().messages_for(kTarget).front(), "[Embeddings] Loading model from " + model_path());
  EXPECT_TRUE(engine.generate_embedding("cat"));
}

TEST_F(EmbeddingEngineTest, MissingFilesAreReportedInOrderAndLeaveTheEngineAsItWas) {
  zarvo::testing::TempDir dir("embedding-engine");
  const auto weights = dir / "model.safetensors";
  std::filesystem::copy_file(model_path(), weights);
  auto engine = make_engine();
  // A working model is in place before the failures, so the end of the test can tell whether one
  // of them disturbed it.
  ASSERT_TRUE(engine.load_model(model_path()));

  auto missing_model = engine.load_model((dir / "absent.safetensors").string());
  ASSERT_FALSE(missing_model);
  EXPECT_EQ(missing_model.error().message(), "Model file not found: " + (dir / "absent.safetensors").string());
  // The folder gains one file at a time, so each attempt gets one check further: first the config
  // is missing, then the tokenizer.
  auto missing_config = engine.load_model(weights.string());
  ASSERT_FALSE(missing_config);
  EXPECT_EQ(missing_config.error().message(), "Config file not found: " + (dir / "config.json").string());
  std::filesystem::copy_file(*dir_ / "config.json", dir / "config.json");
  auto missing_tokenizer = engine.load_model(weights.string());
  ASSERT_FALSE(missing_tokenizer);
  EXPECT_EQ(missing_tokenizer.error().message(), "Tokenizer file not found: " + (dir / "tokenizer.json").string());
  // Now all three files exist, so this attempt passes the existence checks and has to fail on the
  // malformed content.
  std::ofstream(dir / "tokenizer.json") << "{not json";
  EXPECT_FALSE(engine.load_model(weights.string()));
  // Every failure kept the model that was loaded.
  EXPECT_EQ(engine.current_model_path(), model_path());
  EXPECT_TRUE(engine.generate_embedding("cat"));
}

TEST_F(EmbeddingEngineTest, APathWithoutAFolderLooksInTheCurrentFolder) {
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so other threads that use relative paths
  // would be affected while it is changed.
  std::filesystem::current_path(dir_->path());
  auto engine = make_engine();
  auto loaded = engine.load_model("model.safetensors");
  // Restored before the assertion, because a failing ASSERT returns immediately and would leave
  // later tests in the wrong folder.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(engine.current_model_path(), "model.safetensors");
}

TEST_F(EmbeddingEngineTest, EmptyTextIsTheMeanOfTheSpecialTokens) {
  auto engine = make_engine();
  ASSERT_TRUE(engine.load_model(model_path()));
  // Guards the fixture: if its first text were not empty, the comparison below would be testing
  // something else.
  ASSERT_EQ((*refs_)["texts"][0]["text"], "");
  ASSERT_EQ((*refs_)["texts"][0]["ids"].size(), 2u);  // [CLS] [SEP]
  auto vector = engine.generate_embedding("");
  ASSERT_TRUE(vector);
  expect_vector_near(*vector, (*refs_)["texts"][0]["vector"], "empty text");
}

TEST_F(EmbeddingEngineTest, CountsEmbeddingsAndReportsEveryFiftieth) {
  auto engine = make_engine();
  ASSERT_TRUE(engine.load_model(model_path()));
  // Started after the load, so the load's own lines are not among the records counted below.
  base::ScopedLogCapture capture;
  ASSERT_FALSE(engine.generate_embedding((*refs_)["long_text"]));  // failures do not count
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(engine.generate_embedding("the cat"));
  std::vector<std::string> info;
  std::vector<std::string> debug;
  for (const auto& r : capture.sink().records()) {
    if (r.target != kTarget) continue;
    (r.level == spdlog::level::info ? info : debug).push_back(r.message);
  }
  // 100 successes give two info lines, at 50 and at 100. The refused long text came first, so
  // counting it would have moved both reports one call earlier.
  EXPECT_THAT(info, ElementsAre("[Embeddings] Generated 50 embeddings in current session (last_dim=8)",
                                "[Embeddings] Generated 100 embeddings in current session (last_dim=8)"));
  ASSERT_EQ(debug.size(), 100u);
  // The length 7 is that of "the cat", and count=1 again shows that the refused call was not
  // counted.
  EXPECT_EQ(debug.front(), "[Embeddings] Generated embedding dim=8 text_len=7 count=1");
  EXPECT_EQ(engine.generated_count(), 100u);
  // Copies share the counter.
  EmbeddingEngine copy = engine;
  ASSERT_TRUE(copy.generate_embedding("cat"));
  EXPECT_EQ(engine.generated_count(), 101u);
}

TEST_F(EmbeddingEngineTest, TextsBeyondThePositionTableAreRefused) {
  auto engine = make_engine();
  ASSERT_TRUE(engine.load_model(model_path()));
  auto refused = engine.generate_embedding((*refs_)["long_text"]);
  ASSERT_FALSE(refused);
  // One token over the limit of 32, and the message gives the exact count.
  EXPECT_EQ(refused.error().message(), "input of 33 tokens is longer than max_position_embeddings 32");
  EXPECT_EQ(engine.generated_count(), 0u);
}

TEST_F(EmbeddingEngineTest, AVeryLongTextIsRefusedFromItsStart) {
  auto engine = make_engine();
  ASSERT_TRUE(engine.load_model(model_path()));
  // A million words: only the start that the position table could hold is
  // tokenized before the text is refused.
  std::string text;
  // Builds 4,000,000 characters, enough to make tokenizing the whole text needlessly slow.
  for (int i = 0; i < 1'000'000; ++i) text += "cat ";
  auto refused = engine.generate_embedding(text);
  ASSERT_FALSE(refused);
  // Says "more than 33" where the test above gets a plain 33, since the full number of tokens is
  // not known when tokenizing stops early.
  EXPECT_EQ(refused.error().message(), "input of more than 33 tokens is longer than max_position_embeddings 32");
  EXPECT_EQ(engine.generated_count(), 0u);
}

TEST_F(EmbeddingEngineTest, CallsSharingALockRunOneAtATime) {
  ModelLock lock;
  auto first = make_engine(lock);
  auto second = make_engine(lock);
  ASSERT_TRUE(first.load_model(model_path()));
  ASSERT_TRUE(second.load_model(model_path()));
  // Taken after both loads, so the calls started below are the ones that queue for it.
  std::optional<ModelLockGuard> held(lock.acquire());
  std::vector<std::thread> callers;
  std::atomic<int> done{0};
  // Two callers use the first engine and one the second, so the lock is tested within one engine
  // and across two. The final counts of 2 and 1 follow from this.
  for (EmbeddingEngine* e : {&first, &first, &second}) {
    callers.emplace_back([e, &done] {
      EXPECT_TRUE(e->generate_embedding("quick brown fox"));
      ++done;
    });
  }
  while (lock.waiter_count() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Nobody ran while the permit was held elsewhere.
  EXPECT_EQ(first.generated_count() + second.generated_count(), 0u);
  EXPECT_EQ(done.load(), 0);
  // Has to come before the joins: the callers are waiting for this permit, and joining first would
  // stall the test.
  held.reset();
  for (auto& t : callers) t.join();
  EXPECT_EQ(first.generated_count(), 2u);
  EXPECT_EQ(second.generated_count(), 1u);
  EXPECT_TRUE(lock.is_free());
}

TEST_F(EmbeddingEngineTest, GivesUpAfterSixtySecondsWithoutThePermit) {
  // Time moves only when the test advances it, so the sixty-second limit is reached without a real
  // wait.
  auto clock = std::make_shared<concurrency::ManualClock>();
  ModelLock lock;
  EmbeddingEngineOptions options;
  options.clock = clock;
  auto engine = make_engine(lock, std::move(options));
  ASSERT_TRUE(engine.load_model(model_path()));
  std::optional<ModelLockGuard> held(lock.acquire());
  // Written by the caller thread and read here only after join, which is what makes the unlocked
  // access well defined.
  Result<std::vector<float>> result;
  std::thread caller([&] { result = engine.generate_embedding("cat"); });
  // The caller must already be sleeping on the clock. Time advanced before that could pass ahead
  // of its deadline being set, and the later steps would then fall short of it.
  clock->wait_for_sleepers(1);
  clock->advance(std::chrono::seconds(59));
  // After 59 seconds the caller is still queued; one more second brings the total to 60 and ends
  // the wait.
  EXPECT_EQ(lock.waiter_count(), 1u);
  clock->advance(std::chrono::seconds(1));
  caller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Timeout waiting for embedding model lock (60s) - possible deadlock");
  // A caller that gives up also leaves the queue, so the permit is not later handed to someone who
  // is gone.
  EXPECT_EQ(lock.waiter_count(), 0u);
  EXPECT_EQ(engine.generated_count(), 0u);
  held.reset();
  // The timeout is not lasting: once the permit is free, the same engine embeds again.
  EXPECT_TRUE(engine.generate_embedding("cat"));
}

}  // namespace
}  // namespace zarvo::ai
