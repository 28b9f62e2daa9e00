// The in-process text engine on a scripted backend: loading, status, events,
// greedy generation, stop markers and failures.
#include "llm/llm_engine.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "llm/fake_llama.h"
#include "platform/shell/recording_event_sink.h"
#include "support/files.h"

namespace zarvo::llm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using platform::shell::RecordedEvent;
using platform::shell::RecordingEventSink;
using testing::FakeLlama;
using testing::FakeScript;

// Drives the engine through a fake libllama, so that every token, failure and delay is chosen by
// the test. A test normally loads a model, scripts which token wins after each decode and what
// bytes it stands for, then calls the engine. It checks the returned text, the events in the
// recording sink and the journal of calls that reached the fake. Logits start over with each
// generation, while decode numbers, the journal and the recorded batches build up over the whole
// test.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Logits with `winner` highest.
std::vector<float> pick(llama_token winner) {
  // Sixteen entries match the fake's default n_vocab, so `winner` must lie between 0 and 15; 15 is
  // the default end token.
  std::vector<float> logits(16, 0.0f);
  logits[static_cast<std::size_t>(winner)] = 10.0f;
  return logits;
}

// The script is made first and shared with the API the engine uses, so changes to it take effect
// on a running engine. The model files hold a single letter: the engine checks that the path
// exists, and the fake does not open it.
class LlmEngineTest : public ::testing::Test {
 protected:
  LlmEngineTest()
      : script_(std::make_shared<FakeScript>()),
        api_(std::make_shared<FakeLlama>(script_)),
        engine_(std::make_unique<LlmEngine>(api_)),
        sink_(std::make_shared<RecordingEventSink>()) {
    engine_->set_app_handle(platform::shell::AppHandle::for_test({}, sink_));
    model_a_ = dir_ / "a.gguf";
    model_b_ = dir_ / "b.gguf";
    ::zarvo::testing::write_file(model_a_, "a");
    ::zarvo::testing::write_file(model_b_, "b");
  }

  // Drops the two load events, so that a test sees just the events of its own calls. ASSERT leaves
  // this method alone, not the calling test.
  void load_a() {
    ASSERT_TRUE(engine_->load_model(model_a_.string()));
    sink_->clear();
  }

  // Names and payloads of the events, as "name payload".
  std::vector<std::string> events() const {
    // dump() gives compact JSON, so the expected strings must match to the character.
    std::vector<std::string> out;
    for (const RecordedEvent& e : sink_->events()) out.push_back(e.name + " " + e.payload.dump());
    return out;
  }
  std::vector<std::string> tokens_sent() const {
    std::vector<std::string> out;
    for (const RecordedEvent& e : sink_->events_named("llm-token")) {
      out.push_back(e.payload["token"].get<std::string>());
    }
    return out;
  }

  ::zarvo::testing::TempDir dir_{"llm-engine-test"};
  std::filesystem::path model_a_;
  std::filesystem::path model_b_;
  std::shared_ptr<FakeScript> script_;
  std::shared_ptr<FakeLlama> api_;
  std::unique_ptr<LlmEngine> engine_;
  std::shared_ptr<RecordingEventSink> sink_;
};

const std::string kBusy = R"(llm-generation-status {"status":"Busy"})";
const std::string kIdle = R"(llm-generation-status {"status":"Idle"})";

TEST_F(LlmEngineTest, StatusBeforeAndAfterLoading) {
  // Before any load the state is "cold" with a reason; once loaded, the reason is gone and the
  // path takes its place.
  EXPECT_EQ(engine_->status(), (TextStatus{"cold", std::nullopt, "model_unloaded", false}));
  ASSERT_TRUE(engine_->load_model(model_a_.string()));
  EXPECT_EQ(engine_->status(), (TextStatus{"hot", model_a_.string(), std::nullopt, true}));
  EXPECT_THAT(events(),
              ElementsAre(R"(engine-status-update {"engine":"text","isRunning":false,"loadedModel":"Loading model..."})",
                          R"(engine-status-update {"engine":"text","isRunning":true,"loadedModel":"a.gguf"})"));
  // The engine asks for 99 GPU layers; the fake notes the number and does nothing with it.
  EXPECT_THAT(script_->gpu_layers, ElementsAre(99));
  EXPECT_EQ(script_->backend_inits, 1);
}

TEST_F(LlmEngineTest, SamePathTextIsLoadedOnceOtherSpellingsAgain) {
  ::zarvo::base::ScopedLogCapture logs;
  ASSERT_TRUE(engine_->load_model(model_a_.string()));
  sink_->clear();
  ASSERT_TRUE(engine_->load_model(model_a_.string()));
  // A skipped load sends no status events at all, not even the "Loading model..." one.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(logs.sink().contains("[TIME] Model already loaded. Skipping. (Took: "));
  // The comparison is on the text, so a trailing separator loads again.
  ASSERT_TRUE(engine_->load_model(dir_.path().string() + "//a.gguf"));
  ASSERT_TRUE(engine_->load_model(dir_.path().string() + "/./a.gguf"));
  // The plain path counts once, and the doubled slash and the "/./" form once each, although all
  // three name the same file.
  EXPECT_EQ(std::count_if(script_->journal.begin(), script_->journal.end(),
                          [](const std::string& s) { return s.starts_with("load "); }),
            3);
}

TEST_F(LlmEngineTest, LoadedModelNameInTheEvent) {
  struct Case {
    std::string made;  // created under the test folder; a trailing "/" makes a folder
    std::string loaded;
    nlohmann::json expected;
  };
  // The name is the last part of the path, with a trailing "/" or "/." ignored. It is null when
  // that part is not valid UTF-8 or is "..", but the load succeeds all the same.
  const std::vector<Case> cases = {
      {"plain.gguf", "plain.gguf", "plain.gguf"},
      {"bad\xff.gguf", "bad\xff.gguf", nullptr},
      {"folder.d/", "folder.d/", "folder.d"},
      {"folder.d/", "folder.d/.", "folder.d"},
      {"folder.d/", "folder.d/..", nullptr},
  };
  for (const Case& c : cases) {
    if (c.made.ends_with('/')) {
      std::filesystem::create_directories(dir_ / c.made);
    } else {
      ::zarvo::testing::write_file(dir_ / c.made, "x");
    }
    sink_->clear();
    ASSERT_TRUE(engine_->load_model(dir_.path().string() + "/" + c.loaded)) << c.loaded;
    // The first event announces the load; the second carries the name under test.
    auto done = sink_->events_named("engine-status-update");
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(nlohmann::json(done[1].payload["loadedModel"]), c.expected) << c.loaded;
  }
}

TEST_F(LlmEngineTest, FailedLoadsKeepThePreviousModel) {
  load_a();
  script_->pieces[3] = "ok";
  // Token 3 gives "ok" and token 15 ends the answer, which shows at the end that model a still
  // generates.
  script_->logits = {pick(3), pick(15)};
  const std::string missing = (dir_ / "missing.gguf").string();
  // The file of model b exists, so this reaches the load itself, while the missing path is refused
  // by the engine's own check.
  script_->failing_paths.insert(model_b_.string());

  auto r = engine_->load_model(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Model path does not exist: " + missing);
  r = engine_->load_model(model_b_.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to load LLM model: unknown model architecture");
  // Each failed load announced itself and sent nothing after.
  EXPECT_EQ(sink_->events_named("engine-status-update").size(), 2u);

  EXPECT_EQ(engine_->status(), (TextStatus{"hot", model_a_.string(), std::nullopt, true}));
  EXPECT_EQ(engine_->generate("p", 5).value(), "ok");
}

// A load in progress sets a flag that makes other loads wait, so an early return on failure must
// clear it. A failed backend start is tried again, and a successful one is kept for later loads.
TEST_F(LlmEngineTest, BackendFailureClearsTheFlagAndIsRetried) {
  script_->backend_fails = true;
  auto r = engine_->load_model(model_a_.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to init LlamaBackend: no CPU backend");
  script_->backend_fails = false;
  ASSERT_TRUE(engine_->load_model(model_a_.string()));  // would hang if the flag stayed set
  EXPECT_EQ(script_->backend_inits, 2);
  ASSERT_TRUE(engine_->load_model(model_b_.string()));
  EXPECT_EQ(script_->backend_inits, 2);
}

// Holds the first load inside the fake, starts a second for the same path, and releases the first
// once the second is known to wait. The second must then find the model loaded and skip its own
// load.
TEST_F(LlmEngineTest, ConcurrentLoadOfTheSamePathWaitsAndDoesNotLoadAgain) {
  ::zarvo::base::ScopedLogCapture logs;
  script_->hold_loads = true;
  std::thread first([&] { EXPECT_TRUE(engine_->load_model(model_a_.string())); });
  {
    // The first load has to be inside the fake before the second thread starts, or either thread
    // could be the one that loads.
    std::unique_lock lock(script_->mu);
    ASSERT_TRUE(script_->changed.wait_for(lock, std::chrono::seconds(30),
                                          [&] { return script_->loads_waiting == 1; }));
  }
  std::thread second([&] { EXPECT_TRUE(engine_->load_model(model_a_.string())); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The log line is the sign that the second thread is waiting. Releasing earlier could let it
  // arrive after the load was done, and it would then not wait at all.
  while (!logs.sink().contains(
             "[TIME] LlmEngine::load_model: waiting for another thread to finish loading...") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  script_->release_loads();
  first.join();
  second.join();
  EXPECT_TRUE(logs.sink().contains(
      "[TIME] LlmEngine::load_model: waiting for another thread to finish loading..."));
  // A single journal entry proves that the second call loaded nothing.
  EXPECT_THAT(script_->journal_copy(), ElementsAre("load " + model_a_.string()));
  EXPECT_TRUE(logs.sink().contains("[TIME] Model already loaded. Skipping."));
}

// llama.cpp needs a context to be freed before its model. The journal also shows that a context is
// made on the first generation, not on loading, and that the old pair is released after the new
// model has loaded.
TEST_F(LlmEngineTest, ContextIsReleasedBeforeItsModel) {
  load_a();
  script_->logits = {pick(15)};
  ASSERT_TRUE(engine_->generate("p", 4));
  ASSERT_TRUE(engine_->load_model(model_b_.string()));
  ASSERT_TRUE(engine_->generate("p", 4));
  // Destroying the engine here records the last two releases before the journal is read.
  engine_.reset();
  const std::string a = model_a_.string();
  const std::string b = model_b_.string();
  EXPECT_THAT(script_->journal_copy(),
              ElementsAre("load " + a, "context " + a, "load " + b, "free context " + a,
                          "free model " + a, "context " + b, "free context " + b, "free model " + b));
}

TEST_F(LlmEngineTest, ZeroBudgetGivesBusyIdleAndNothing) {
  load_a();
  // Token 3 would win if the engine sampled at all, so the empty result comes from the budget.
  script_->logits = {pick(3)};
  EXPECT_EQ(engine_->generate("prompt", 0).value(), "");
  EXPECT_THAT(events(), ElementsAre(kBusy, kIdle));
}

TEST_F(LlmEngineTest, EndOfSequenceFirstSendsNoToken) {
  load_a();
  // The end token has a piece here to show that its text is neither returned nor sent.
  script_->pieces[15] = "never";
  script_->logits = {pick(15)};
  EXPECT_EQ(engine_->generate("prompt", 10).value(), "");
  EXPECT_THAT(events(), ElementsAre(kBusy, kIdle));
}

TEST_F(LlmEngineTest, PromptIsOneBatchWithLogitsForItsLastTokenThenOneTokenPerStep) {
  load_a();
  script_->pieces = {{1, "a"}, {2, "b"}};
  script_->logits = {pick(1), pick(2), pick(15)};
  EXPECT_EQ(engine_->generate("xyz", 10).value(), "ab");
  // Three decodes: the prompt, token 1 and token 2. The end token is sampled from the third and is
  // not decoded itself.
  ASSERT_EQ(script_->decoded.size(), 3u);
  EXPECT_THAT(script_->decoded[0].tokens, ElementsAre('x', 'y', 'z'));
  EXPECT_THAT(script_->decoded[0].pos, ElementsAre(0, 1, 2));
  // Only the last prompt token asks for logits, since the next token is chosen from that output
  // alone.
  EXPECT_THAT(script_->decoded[0].logits, ElementsAre(false, false, true));
  EXPECT_THAT(script_->decoded[1].tokens, ElementsAre(1));
  // Positions carry on from the prompt: three tokens took 0 to 2, so the generated ones get 3 and
  // 4.
  EXPECT_THAT(script_->decoded[1].pos, ElementsAre(3));
  EXPECT_THAT(script_->decoded[2].tokens, ElementsAre(2));
  EXPECT_THAT(script_->decoded[2].pos, ElementsAre(4));
  EXPECT_THAT(tokens_sent(), ElementsAre("a", "b"));
  EXPECT_EQ(script_->memory_clears, 1);
  ASSERT_TRUE(engine_->generate("again", 1));
  EXPECT_EQ(script_->memory_clears, 2);  // one context, cleared per generation
}

TEST_F(LlmEngineTest, StopMarkersCutTheTextButTheirPieceIsStillSent) {
  struct Case {
    std::vector<std::string> pieces;
    std::string result;
    std::size_t sent;  // token events: up to the piece that completes a marker
  };
  // When one text holds several markers, the order of preference decides and not the position:
  // <|im_end|> before <|eot_id|> before </s>. So "a</s>b<|eot_id|>c<|im_end|>d" is cut before
  // "<|im_end|>" and keeps the other two. A marker may also be split over pieces, and the result
  // is trimmed and loses its think block.
  const std::vector<Case> cases = {
      {{"word", "<|im_end|>", "more"}, "word", 2},
      {{"hi", "</", "s>", "more"}, "hi", 3},
      {{"a</s>b<|eot_id|>c<|im_end|>d", "more"}, "a</s>b<|eot_id|>c", 1},
      {{"x</s>y<|eot_id|>z", "more"}, "x</s>y", 1},
      {{"  padded  ", "</s>"}, "padded", 2},
      {{"<think>plan</think>", "answer", "<|im_end|>"}, "answer", 3},
  };
  load_a();
  for (const Case& c : cases) {
    script_->pieces.clear();
    script_->logits.clear();
    // Token i + 1 stands for piece i and wins after decode i + 1, so the pieces come out in the
    // order listed. Token 15 is not used, which leaves the markers to stop the generation.
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      script_->pieces[static_cast<llama_token>(i + 1)] = c.pieces[i];
      script_->logits.push_back(pick(static_cast<llama_token>(i + 1)));
    }
    sink_->clear();
    EXPECT_EQ(engine_->generate("p", 20).value(), c.result) << c.pieces[0];
    const std::vector<std::string> sent = tokens_sent();
    ASSERT_EQ(sent.size(), c.sent) << c.pieces[0];
    // The last piece sent is the one that completes the marker; "more" would follow if the engine
    // did not stop there.
    EXPECT_EQ(sent.back(), c.pieces[c.sent - 1]);
    EXPECT_EQ(events().back(), kIdle);
  }
}

TEST_F(LlmEngineTest, GreedyChoiceTiesGoLowAndNaNNeverWins) {
  struct Case {
    std::vector<float> logits;
    std::string chosen;
  };
  // The lowest index wins a tie: 5 at indexes 1 and 2 gives t1. NaN loses to any number, wherever
  // it stands, and if all are NaN the choice falls to token 0.
  const std::vector<Case> cases = {
      {{1, 5, 5, 2}, "t1"},
      {{kNaN, 1, kNaN, 0.5}, "t1"},
      {{kNaN, kNaN, kNaN, kNaN}, "t0"},
      {{-3, -2, -1, -std::numeric_limits<float>::infinity()}, "t2"},
      {{0, 0, 0, std::numeric_limits<float>::infinity()}, "t3"},
  };
  load_a();
  // With four tokens the fake adds no padding to the four logits, and an end token of 99 cannot be
  // chosen, so each case yields its piece.
  script_->n_vocab = 4;
  script_->eos = 99;
  script_->pieces = {{0, "t0"}, {1, "t1"}, {2, "t2"}, {3, "t3"}};
  for (const Case& c : cases) {
    script_->logits = {c.logits};
    EXPECT_EQ(engine_->generate("p", 1).value(), c.chosen);
  }
}

TEST_F(LlmEngineTest, CharacterSplitOverTwoPiecesComesOutWhole) {
  load_a();
  // The pieces split a two-byte and a three-byte character. Bytes of an unfinished character are
  // held back: the first event is empty, the second completes the first character and adds "t",
  // and the third completes the last one.
  script_->pieces = {{1, "\xC3"}, {2, "\xA9t\xE2\x82"}, {3, "\xAC"}};
  script_->logits = {pick(1), pick(2), pick(3), pick(15)};
  EXPECT_EQ(engine_->generate("p", 10).value(), "\xC3\xA9t\xE2\x82\xAC");
  EXPECT_THAT(tokens_sent(), ElementsAre("", "\xC3\xA9t", "\xE2\x82\xAC"));
}

TEST_F(LlmEngineTest, FailuresAfterBusySendNoIdle) {
  load_a();
  script_->logits = {pick(1), pick(2)};
  // Decode 1 is the prompt and decode 2 the first generated token. The count goes on afterwards,
  // so the next generation does not meet this code again.
  script_->decode_codes[2] = 1;  // the first generated token finds no KV slot
  auto r = engine_->generate("p", 10);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("Decode failed: "));
  EXPECT_EQ(events().front(), kBusy);
  EXPECT_EQ(sink_->events_named("llm-generation-status").size(), 1u);
  // The engine stays usable and keeps its context.
  script_->logits = {pick(15)};
  EXPECT_TRUE(engine_->generate("p", 10));
  // One "context" entry after two generations shows that the failure did not throw the context
  // away.
  EXPECT_EQ(std::count(script_->journal.begin(), script_->journal.end(), "context " + model_a_.string()),
            1);
}

TEST_F(LlmEngineTest, NoModelFailsAfterBusy) {
  auto r = engine_->generate("p", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "LLM model not loaded");
  // Busy goes out before the engine looks for a model, and the failure adds no Idle.
  EXPECT_THAT(events(), ElementsAre(kBusy));
  auto s = engine_->summarize("text");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "LLM model not loaded");
}

TEST_F(LlmEngineTest, GenerationErrorsCarryTheirPrefixes) {
  load_a();
  script_->logits = {pick(1)};
  script_->pieces[1] = "x";

  // This case comes first because a context is kept once made, and later generations would not ask
  // for a new one.
  script_->context_fails = true;
  auto r = engine_->generate("p", 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to create context: no memory for the KV cache");
  script_->context_fails = false;

  // INT32_MIN cannot be negated to a buffer size, so it has to be treated as an error and not as a
  // request to retry. The same value is used for the piece below.
  script_->tokenize_result = INT32_MIN;
  r = engine_->generate("p", 3);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("Tokenization failed: "));
  script_->tokenize_result.reset();

  script_->piece_result = INT32_MIN;
  r = engine_->generate("p", 3);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("Failed to decode token: "));
  script_->piece_result.reset();

  EXPECT_TRUE(engine_->generate("p", 3));
  // Four Busy events, one for each call, and one Idle from the last call, which succeeded.
  EXPECT_EQ(sink_->events_named("llm-generation-status").size(), 4u + 1u);
}

TEST_F(LlmEngineTest, ShortBuffersAreRetriedWithTheSizeAsked) {
  load_a();
  script_->tokens_per_byte = 3;  // more tokens than the first buffer holds
  // A long piece makes the engine ask the fake again with a larger buffer; the result must hold
  // all 100 bytes.
  const std::string long_piece(100, 'x');
  script_->pieces[1] = long_piece;
  script_->logits = {pick(1), pick(15)};
  EXPECT_EQ(engine_->generate("abcdef", 5).value(), long_piece);
  // Six bytes at three tokens each.
  EXPECT_EQ(script_->decoded[0].tokens.size(), 18u);
}

TEST_F(LlmEngineTest, PromptLongerThanTheBatchIsACapacityError) {
  load_a();
  script_->logits = {pick(15)};
  // A full batch of 4096 is accepted. The end token comes first, so no further token has to fit in
  // the context.
  EXPECT_TRUE(engine_->generate(std::string(4096, 'a'), 1));
  for (std::uint32_t n_ctx : {4096u, 100u}) {
    // The fake reads n_ctx from the script on each call, so the context already made reports the
    // new size. The limit in the message follows it: 101 tokens against 100.
    script_->n_ctx = n_ctx;
    const int decodes = script_->decodes;
    auto r = engine_->generate(std::string(n_ctx + 1, 'a'), 1);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("Insufficient space in the token batch"));
    EXPECT_THAT(r.error().message(), HasSubstr(std::to_string(n_ctx)));
    EXPECT_EQ(script_->decodes, decodes);  // nothing reached llama.cpp
  }
}

TEST_F(LlmEngineTest, CompletionAndSummarize) {
  load_a();
  // The quotes and the "Summary:" label are split over two pieces, so they can be removed only
  // from the joined text.
  script_->pieces = {{1, "\"Summary: A cat"}, {2, " sleeps.\""}};
  script_->logits = {pick(1), pick(2), pick(15)};
  EXPECT_EQ(engine_->summarize("the cat sleeps").value(), "A cat sleeps.");
  ASSERT_FALSE(script_->tokenized.empty());
  // The whole prompt is compared, so a change to its wording or chat markers fails here.
  EXPECT_EQ(script_->tokenized.back(),
            "<|im_start|>system\n"
            "You are a professional video editor. Reply with only the final user-facing "
            "description. Do not think step by step. Do not include analysis, constraints, "
            "preamble, labels, or markers like 'The video shows' or 'Summary'. Write one concise "
            "and factual sentence. /no_think<|im_end|>\n"
            "<|im_start|>user\n"
            "/no_think Transcript: the cat sleeps<|im_end|>\n"
            "<|im_start|>assistant\n");

  // The logits still choose tokens 1 and 2, but now the text is reasoning with no answer after it.
  // That is an error and not an empty summary.
  script_->pieces = {{1, "Thinking Process: look at it."}, {2, " Then decide."}};
  auto r = engine_->summarize("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "LLM summary output contained no usable final answer");

  // The completion budget is 1024 tokens.
  script_->pieces = {{1, "x"}};
  // The single entry repeats, so "x" is chosen without end and the length of the text equals the
  // budget.
  script_->logits = {pick(1)};
  EXPECT_EQ(engine_->completion("go").value().size(), 1024u);
}

// Of seven calls one is logged. Lower levels and continuation lines are dropped, as are error
// texts that are null or not valid UTF-8, and the newline at the end is removed.
TEST(LlamaLogCallbackTest, OnlyErrorsInUtf8ReachTheLog) {
  ::zarvo::base::ScopedLogCapture logs;
  llama_log_callback(GGML_LOG_LEVEL_DEBUG, "debug\n", nullptr);
  llama_log_callback(GGML_LOG_LEVEL_INFO, "info\n", nullptr);
  llama_log_callback(GGML_LOG_LEVEL_WARN, "warn\n", nullptr);
  llama_log_callback(GGML_LOG_LEVEL_CONT, "cont\n", nullptr);
  llama_log_callback(GGML_LOG_LEVEL_ERROR, "bad \xff bytes\n", nullptr);
  llama_log_callback(GGML_LOG_LEVEL_ERROR, nullptr, nullptr);
  llama_log_callback(GGML_LOG_LEVEL_ERROR, "failed to open model\n", nullptr);
  const auto records = logs.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "[LLAMA ERROR] failed to open model");
  EXPECT_EQ(records[0].level, spdlog::level::err);
}

}  // namespace
}  // namespace zarvo::llm
