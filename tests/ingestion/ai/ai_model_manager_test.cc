// The AI model manager with fakes behind the store, resolver and engine
// interfaces: status events, model folders, readiness by kind, image-text
// preparation, transcription pre-configuration and the chat fallback.
#include "ingestion/ai/ai_model_manager.h"

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../queue/queue_test_support.h"
#include "base/console.h"
#include "platform/shell/recording_event_sink.h"

namespace zarvo::ingestion::ai {
namespace {

using ::testing::ElementsAre;
using zarvo::ai::ModelType;
using model_store::TaskType;
namespace fs = std::filesystem;

// Answers from four maps and logs each request in `calls`, so a test can show which lookup was
// used or that none was. A type or id that is not in its map gives an error from the ensure
// methods and nullopt from the two path lookups. The log is mutable because the interface's
// methods are const.
struct FakeStore final : ModelStore {
  std::map<ModelType, Result<fs::path>> by_type;
  std::map<std::string, Result<fs::path>> by_id;
  std::map<ModelType, fs::path> paths;
  std::map<std::string, fs::path> local;
  mutable std::vector<std::string> calls;

  Result<fs::path> ensure_model_available(ModelType type) const override {
    // Types are logged as their enum number, so expectations such as "ensure:3" depend on the
    // order of ModelType.
    calls.push_back("ensure:" + std::to_string(static_cast<int>(type)));
    auto it = by_type.find(type);
    return it == by_type.end() ? Result<fs::path>(make_error("not configured")) : it->second;
  }
  Result<fs::path> ensure_model_available_by_id(std::string_view id) const override {
    calls.push_back("ensure_id:" + std::string(id));
    auto it = by_id.find(std::string(id));
    return it == by_id.end() ? Result<fs::path>(make_error("unknown id")) : it->second;
  }
  std::optional<fs::path> get_model_path(ModelType type) const override {
    calls.push_back("path");
    auto it = paths.find(type);
    return it == paths.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<fs::path> get_locally_available_model_path_by_id(std::string_view id) const override {
    // The "local:" prefix keeps this lookup apart from "ensure_id:", which lets the
    // pre-configuration test prove that only the local one was used.
    calls.push_back("local:" + std::string(id));
    auto it = local.find(std::string(id));
    return it == local.end() ? std::nullopt : std::optional(it->second);
  }
};

// A task can fail in two ways: with no entry it gives "no resolution", and an entry may itself
// hold the error a test wants to see in a message.
struct FakeResolver final : TaskModelResolver {
  std::map<TaskType, Result<model_store::ModelResolution>> answers;
  Result<model_store::ModelResolution> resolve_model(TaskType task) const override {
    auto it = answers.find(task);
    return it == answers.end() ? Result<model_store::ModelResolution>(make_error("no resolution")) : it->second;
  }
};

// Sets only the id and the fallbacks. With nullopt, chosen_model keeps its defaults too, which is
// how the tests build a resolution that names no model.
model_store::ModelResolution resolution(std::optional<std::string> id, std::vector<std::string> fallbacks = {}) {
  model_store::ModelResolution r;
  r.chosen_model_id = std::move(id);
  r.fallback_model_ids = std::move(fallbacks);
  return r;
}

// Stands in for both the image-text and the audio-text engine. `loaded` changes only on a
// successful load, so a test can make one call fail, change load_result and have the next call try
// again.
struct FakeLoadable final : LoadableEnginePort {
  mutable bool loaded = false;
  Status load_result = ok();
  mutable std::vector<std::string> loads;
  bool is_loaded() const override { return loaded; }
  Status load_model(const std::string& path) const override {
    loads.push_back(path);
    if (load_result) loaded = true;
    return load_result;
  }
};

// The stored path doubles as the loaded flag: a successful load sets it, and generate_embedding
// fails while it is empty.
struct FakeEmbedding final : EmbeddingEnginePort {
  mutable std::optional<std::string> current;
  Status load_result = ok();
  std::optional<std::string> current_model_path() const override { return current; }
  Status load_model(const std::string& path) const override {
    if (load_result) current = path;
    return load_result;
  }
  Result<std::vector<float>> generate_embedding(const std::string&) const override {
    if (!current) return make_error("Embedding model not loaded");
    return std::vector<float>{1, 2};
  }
};

// Loading cannot fail here. Trouble is simulated through `available` and `server`, the two things
// the warm-up cases vary.
struct FakeVision final : VisionEnginePort {
  bool available = true;
  std::optional<fs::path> path;
  Status server = ok();
  std::vector<std::string> loads;
  Status load_model(const fs::path& p) override {
    loads.push_back(p.string());
    path = p;
    return ok();
  }
  bool is_available() const override { return available; }
  std::optional<fs::path> model_path() const override { return path; }
  Status ensure_server_running() override { return server; }
};

// The lock covers calls arriving from another thread. The pre-configuration test reads `calls`
// without it, but only after wait_for_preconfigure has returned.
struct FakeTranscription final : TranscriptionEnginePort {
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  void load_model(const std::string& folder) override {
    std::lock_guard lock(mu);
    calls.push_back("load:" + folder);
  }
  // Fails on each call, so a readiness check that still succeeds must have ignored the result.
  Status ensure_model_loaded() override {
    std::lock_guard lock(mu);
    calls.push_back("ensure");
    return make_error("no weights");
  }
  void load_model_with_runtime_policy(const std::string& folder, const std::string& id,
                                      std::optional<model_store::ModelSelectionReason> reason,
                                      std::optional<std::string> degradation) override {
    std::lock_guard lock(mu);
    // Absent values are written as "-", so a missing reason or degradation shows up in the
    // compared string, as in "policy:<folder>:whisper-small:ram_cap:-".
    calls.push_back(fmt::format("policy:{}:{}:{}:{}", folder, id, reason ? std::string(model_store::json_text(*reason)) : "-",
                                degradation.value_or("-")));
  }
};

// Results are keyed by path, so one model can be refused and another accepted within a single call
// of the manager. Paths without an entry load successfully. `loads` keeps each attempt, while
// `loaded` keeps only the last success.
struct FakeText final : TextEnginePort {
  std::map<std::string, Status> results;  // by path
  std::vector<std::string> loads;
  std::optional<std::string> loaded;
  Status load_model(const std::string& path) override {
    loads.push_back(path);
    auto it = results.find(path);
    Status r = it == results.end() ? ok() : it->second;
    if (r) loaded = path;
    return r;
  }
  llm::TextStatus status() const override { return llm::TextStatus{"cold", loaded, std::nullopt, false}; }
};

// Startup has two steps that can fail separately: load_model records the path, then
// ensure_server_running turns the status hot and clears the cold start reason. A failed step
// leaves the status as it was.
struct FakeChatServer final : ChatServerEnginePort {
  Status load_result = ok();
  Status start_result = ok();
  llm::ChatStatus current{"cold", std::nullopt, "model_unloaded", false};
  Status load_model(const std::string& path) override {
    if (load_result) current.loaded_model = path;
    return load_result;
  }
  Status ensure_server_running() override {
    if (start_result) {
      current.is_running = true;
      current.warm_state = "hot";
      current.cold_start_reason.reset();
    }
    return start_result;
  }
  llm::ChatStatus status() const override { return current; }
};

// Detection loads without fail and only recognition can be made to fail. Neither flag is ever
// reset, so a model loaded early in a test stays loaded for the later steps.
struct FakeFace final : FaceEnginePort {
  bool detection = false;
  bool recognition = false;
  Status recognition_result = ok();
  std::vector<std::string> calls;
  bool is_loaded() const override { return detection; }
  Status load_detection_model(const std::string& p) override {
    calls.push_back("detect:" + p);
    detection = true;
    return ok();
  }
  bool is_recognition_loaded() const override { return recognition; }
  Status load_recognition_model(const std::string& p) override {
    calls.push_back("recognize:" + p);
    if (recognition_result) recognition = true;
    return recognition_result;
  }
};

// Builds one manager on top of the fakes. The fixture holds the same shared pointers as
// `engines_`, so a test can change a fake's behaviour after the manager exists and between two
// calls.
class AiModelManagerTest : public ::testing::Test {
 protected:
  // `engines_` has to be filled before it is passed to the manager. The one-byte model.bin gives
  // tests a path that really exists; the temporary stream closes it at the end of the statement.
  AiModelManagerTest() {
    engines_.vision = vision_;
    engines_.chat_server = chat_;
    engines_.transcription = transcription_;
    engines_.embedding = embedding_;
    engines_.siglip = siglip_;
    engines_.clap = clap_;
    engines_.text = text_;
    engines_.face = face_;
    manager_ = std::make_unique<AiModelManager>(app_, store_, resolver_, engines_);
    std::ofstream(dir_ / "model.bin") << "x";
  }

  fs::path file() const { return dir_ / "model.bin"; }
  // Payloads are compared as dumped JSON text, so an expectation covers the key order and explicit
  // nulls as well as the values.
  std::vector<std::string> events(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : events_->events_named(name)) out.push_back(e.payload.dump());
    return out;
  }

  queue::testing::ScratchDir dir_;
  std::shared_ptr<platform::shell::RecordingEventSink> events_ =
      std::make_shared<platform::shell::RecordingEventSink>();
  // Uses `events_` in its initialiser, so it must stay declared after it.
  platform::shell::AppHandle app_ = platform::shell::AppHandle::for_test({}, events_);
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeVision> vision_ = std::make_shared<FakeVision>();
  std::shared_ptr<FakeChatServer> chat_ = std::make_shared<FakeChatServer>();
  std::shared_ptr<FakeTranscription> transcription_ = std::make_shared<FakeTranscription>();
  std::shared_ptr<FakeEmbedding> embedding_ = std::make_shared<FakeEmbedding>();
  std::shared_ptr<FakeLoadable> siglip_ = std::make_shared<FakeLoadable>();
  std::shared_ptr<FakeLoadable> clap_ = std::make_shared<FakeLoadable>();
  std::shared_ptr<FakeText> text_ = std::make_shared<FakeText>();
  std::shared_ptr<FakeFace> face_ = std::make_shared<FakeFace>();
  AiEngines engines_;
  std::unique_ptr<AiModelManager> manager_;
  // Members are initialised before the constructor body runs, so this object exists before the
  // manager is created. As the last member it is also destroyed first.
  base::ScopedConsoleCapture console_;
};

TEST_F(AiModelManagerTest, EngineStatusIsKeySortedAndNamed) {
  // A null payload and one that is not an object (42) both shrink to the engine name alone. In the
  // third call the "engine" argument replaces the payload's own "old", and the null reason is kept
  // as null.
  manager_->emit_engine_status("embedding", nullptr);
  manager_->emit_engine_status("embedding", 42);
  manager_->emit_engine_status("text", {{"isRunning", true}, {"engine", "old"}, {"coldStartReason", nullptr}});
  EXPECT_THAT(events("engine-status-update"),
              ElementsAre(R"({"engine":"embedding"})", R"({"engine":"embedding"})",
                          R"({"coldStartReason":null,"engine":"text","isRunning":true})"));
  // From here the sink reports an error. The call below must simply return, since a status event
  // is not worth failing the work it describes.
  events_->set_failure(Error("window gone"));
  manager_->emit_engine_status("text", nullptr);  // ignored
}

TEST_F(AiModelManagerTest, ModelDirectoryAndTaskModelId) {
  // An existing file gives its parent, a folder gives itself, and a path with nothing behind it
  // comes back unchanged rather than being cut to its parent.
  EXPECT_EQ(resolve_model_directory(file()), file().parent_path());
  EXPECT_EQ(resolve_model_directory(file().parent_path()), file().parent_path());
  EXPECT_EQ(resolve_model_directory(dir_ / "missing.bin"), dir_ / "missing.bin");

  resolver_->answers.emplace(TaskType::kChat, make_error("catalog empty"));
  auto failed = manager_->resolve_task_model_id(TaskType::kChat);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to resolve Chat model: catalog empty");
  // chosen_model_id is left unset here, so the id has to come from the chosen_model record.
  model_store::ModelResolution by_record;
  by_record.chosen_model.id = "record-id";
  resolver_->answers.emplace(TaskType::kVision, by_record);
  EXPECT_EQ(manager_->resolve_task_model_id(TaskType::kVision).value(), "record-id");
  // With an id in neither place the call still succeeds and holds nullopt. Callers must therefore
  // check the inner value as well as the result.
  resolver_->answers.emplace(TaskType::kSiglip, resolution(std::nullopt));
  EXPECT_EQ(manager_->resolve_task_model_id(TaskType::kSiglip).value(), std::nullopt);
  resolver_->answers.emplace(TaskType::kEmbedding, resolution("mini"));
  EXPECT_EQ(manager_->resolve_task_model_id(TaskType::kEmbedding).value(), "mini");
}

// Chat and vision go through the resolver for an id and then ask the store by id. Whisper asks the
// store by type: the resolver has no transcription answer here, yet the message is the store's
// "not configured".
TEST_F(AiModelManagerTest, ReadinessErrorsByKind) {
  struct Case {
    ModelType type;
    std::string expected;
  };
  resolver_->answers.emplace(TaskType::kChat, resolution(std::nullopt));
  resolver_->answers.emplace(TaskType::kVision, resolution("llava"));
  const std::vector<Case> cases = {
      {ModelType::kChat, "Resolved chat model is missing a model_id"},
      {ModelType::kVision, "Failed to ensure Vision model 'llava': unknown id"},
      {ModelType::kWhisper, "Failed to ensure model available: not configured"},
  };
  for (const auto& c : cases) {
    auto done = manager_->ensure_ingestion_model_ready(c.type);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.expected);
  }
  // The chat error comes before the store is asked for anything.
  EXPECT_THAT(store_->calls, ElementsAre("ensure_id:llava", "ensure:3"));
  // insert_or_assign is needed because emplace leaves an existing key untouched, and the old
  // "llava" answer would stay.
  resolver_->answers.insert_or_assign(TaskType::kVision, resolution(std::nullopt));
  EXPECT_EQ(manager_->ensure_ingestion_model_ready(ModelType::kVision).error().message(),
            "Resolved vision model is missing a model_id");
  resolver_->answers.insert_or_assign(TaskType::kVision, make_error("offline"));
  EXPECT_EQ(manager_->ensure_ingestion_model_ready(ModelType::kVision).error().message(),
            "Failed to resolve Vision model: offline");
  // Erasing first has the same purpose as insert_or_assign above: emplace alone would keep the
  // resolution without an id.
  resolver_->answers.erase(TaskType::kChat);
  resolver_->answers.emplace(TaskType::kChat, resolution("qwen"));
  EXPECT_EQ(manager_->ensure_ingestion_model_ready(ModelType::kChat).error().message(),
            "Failed to ensure Chat model 'qwen': unknown id");
}

TEST_F(AiModelManagerTest, BestEffortKindsSucceedAndPrint) {
  for (auto type : {ModelType::kVision, ModelType::kWhisper, ModelType::kFaceDetection, ModelType::kFaceRecognition,
                    ModelType::kSiglip, ModelType::kClap, ModelType::kFFmpeg, ModelType::kEmbedding}) {
    // Each kind gets the same existing file, so the store step succeeds and the failures that
    // follow come from the engines.
    store_->by_type.emplace(type, file());
  }
  resolver_->answers.emplace(TaskType::kVision, resolution("llava"));
  store_->by_id.emplace("llava", file());

  // FFmpeg: only the store.
  ASSERT_TRUE(manager_->ensure_ingestion_model_ready(ModelType::kFFmpeg));
  // A single entry shows that this kind needs one request by type and no lookup by id.
  EXPECT_THAT(store_->calls, ElementsAre("ensure:8"));

  struct VisionCase {
    bool available;
    Status server;
    std::string out;
  };
  // All three cases report success; only the printed text tells them apart. In the first case the
  // server result is ok, so the skip is decided by availability alone.
  for (const auto& c : std::vector<VisionCase>{
           {false, ok(), "DEBUG: Warming up Vision Engine...\nDEBUG: Vision Engine is unavailable, skipping warmup.\n"},
           {true, make_error("port busy"),
            "DEBUG: Warming up Vision Engine...\nDEBUG: Vision Engine warmup failed: port busy. Vision features will "
            "be unavailable.\n"},
           {true, ok(), "DEBUG: Warming up Vision Engine...\nDEBUG: Vision Engine warmed up.\n"}}) {
    vision_->available = c.available;
    vision_->server = c.server;
    // Captured output accumulates, so it is cleared to compare one case at a time.
    console_.console().clear();
    ASSERT_TRUE(manager_->ensure_ingestion_model_ready(ModelType::kVision));
    EXPECT_EQ(console_.out(), c.out);
  }

  // Whisper: the folder is recorded, loading failure ignored.
  ASSERT_TRUE(manager_->ensure_ingestion_model_ready(ModelType::kWhisper));
  // Joining "" adds a trailing separator and parent_path removes it, which yields the scratch
  // folder itself: /tmp/a becomes /tmp/a/ and then /tmp/a again. The fake's "ensure" fails with
  // "no weights", yet the call above succeeded.
  EXPECT_THAT(transcription_->calls, ElementsAre("load:" + dir_.operator/("").parent_path().string(), "ensure"));

  // Face detection with a recognition model that cannot be loaded.
  face_->recognition_result = make_error("bad onnx");
  console_.console().clear();
  ASSERT_TRUE(manager_->ensure_ingestion_model_ready(ModelType::kFaceDetection));
  EXPECT_EQ(console_.err(), "[Ingestion] Warning: Failed to load face recognition model: bad onnx\n");
  console_.console().clear();
  ASSERT_TRUE(manager_->ensure_ingestion_model_ready(ModelType::kFaceRecognition));
  EXPECT_EQ(console_.err(), "[Ingestion] ERROR: Failed to load face recognition model: bad onnx\n");
  // A recognition model that cannot be provided: silent.
  store_->by_type.erase(ModelType::kFaceRecognition);
  face_->calls.clear();
  console_.console().clear();
  ASSERT_TRUE(manager_->ensure_ingestion_model_ready(ModelType::kFaceDetection));
  EXPECT_TRUE(face_->calls.empty());
  EXPECT_TRUE(console_.console().lines().empty());

  // Image-text warm-up failing to load: printed, success.
  siglip_->load_result = make_error("bad graph");
  console_.console().clear();
  ASSERT_TRUE(manager_->ensure_ingestion_model_ready(ModelType::kSiglip));
  EXPECT_EQ(console_.out(), "Warning: Failed to load SigLIP model during warmup: bad graph\n");
  store_->by_type.insert_or_assign(ModelType::kSiglip, make_error("offline"));
  store_->by_type.insert_or_assign(ModelType::kFaceDetection, file());
  console_.console().clear();
  // The first step asks the store too, so the kind fails before the warm-up.
  EXPECT_EQ(manager_->ensure_ingestion_model_ready(ModelType::kSiglip).error().message(),
            "Failed to ensure model available: offline");

  // Embedding already loaded: nothing sent, nothing loaded.
  embedding_->current = "/already";
  events_->clear();
  ASSERT_TRUE(manager_->ensure_ingestion_model_ready(ModelType::kEmbedding));
  EXPECT_TRUE(events("engine-status-update").empty());
}

// The result has three outcomes: false when there is no model file to load, an error when loading
// fails, and true once the engine is ready. Only `paths` is filled, so the file is found through
// get_model_path and not through a request that could provide a missing model.
TEST_F(AiModelManagerTest, EmbeddingReadinessEvents) {
  EXPECT_EQ(manager_->ensure_embedding_ready().value(), false);  // no path
  store_->paths.emplace(ModelType::kEmbedding, dir_ / "missing.onnx");
  EXPECT_EQ(manager_->ensure_embedding_ready().value(), false);  // nothing there
  EXPECT_TRUE(events("engine-status-update").empty());

  store_->paths.insert_or_assign(ModelType::kEmbedding, file());
  // The warming event goes out before the load starts, so it is seen even though the load fails.
  // No further event follows the failure.
  embedding_->load_result = make_error("corrupt");
  auto failed = manager_->ensure_embedding_ready();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to load embedding model: corrupt");
  const std::string warming =
      R"({"coldStartReason":"model_unloaded","engine":"embedding","isRunning":false,"loadedModel":"Loading...","warmState":"warming"})";
  EXPECT_THAT(events("engine-status-update"), ElementsAre(warming));

  events_->clear();
  embedding_->load_result = ok();
  // The hot event carries the display name MiniLM-L6-v2, not the file name model.bin that was
  // loaded.
  EXPECT_EQ(manager_->ensure_embedding_ready().value(), true);
  EXPECT_THAT(events("engine-status-update"),
              ElementsAre(warming, R"({"coldStartReason":null,"engine":"embedding","isRunning":true,"loadedModel":"MiniLM-L6-v2","warmState":"hot"})"));

  // The service shares the embedding fake with the manager, so the load done by the manager above
  // is visible to it at once. Resetting the path makes the engine's own error come through
  // unchanged.
  EmbeddingService service(nullptr, embedding_, siglip_, clap_);
  EXPECT_EQ(service.generate_text_embedding("hi").value(), (std::vector<float>{1, 2}));
  embedding_->current.reset();
  EXPECT_EQ(service.generate_text_embedding("hi").error().message(), "Embedding model not loaded");
}

// This check returns a plain yes or no, so the reason for a failure reaches the maintainer only
// through the console.
TEST_F(AiModelManagerTest, ClapReadinessWarnings) {
  EXPECT_FALSE(manager_->ensure_clap_ready());
  EXPECT_EQ(console_.out(), "Warning: CLAP model path not ready for warmup: not configured\n");
  // The store reports success with a path that has no file behind it, which must count as not
  // ready.
  store_->by_type.emplace(ModelType::kClap, dir_ / "gone.onnx");
  EXPECT_FALSE(manager_->ensure_clap_ready());
  store_->by_type.insert_or_assign(ModelType::kClap, file());
  clap_->load_result = make_error("shape");
  console_.console().clear();
  EXPECT_FALSE(manager_->ensure_clap_ready());
  EXPECT_EQ(console_.out(), "Warning: Failed to load CLAP model during warmup: shape\n");
  clap_->load_result = ok();
  EXPECT_TRUE(manager_->ensure_clap_ready());
  // With the log emptied, the next call proves that a loaded engine answers without asking the
  // store.
  store_->calls.clear();
  EXPECT_TRUE(manager_->ensure_clap_ready());
  EXPECT_TRUE(store_->calls.empty());
}

TEST_F(AiModelManagerTest, TranscriptionPreconfigurationNeverDownloads) {
  model_store::ModelResolution r = resolution("whisper-small");
  // The reason travels with the model and appears as "ram_cap" in the recorded call. No
  // degradation is set, hence the closing "-".
  r.selection_reason = model_store::ModelSelectionReason::kRamCap;
  resolver_->answers.emplace(TaskType::kTranscription, r);
  manager_->preconfigure_transcription_model();
  // Waiting makes sure the pre-configuration has finished before the logs and the console are
  // read; otherwise the checks could run too early.
  manager_->wait_for_preconfigure();
  // The model is not on disk, so the local lookup is the only request. There is no "ensure_id:"
  // entry, nothing is printed and the engine is left alone.
  EXPECT_THAT(store_->calls, ElementsAre("local:whisper-small"));
  EXPECT_EQ(console_.out(), "");
  EXPECT_TRUE(transcription_->calls.empty());

  // This file is never created, so the engine is given the parent of the reported path without a
  // check that it exists. No "ensure" entry follows either: the folder and policy are handed over,
  // but the weights are not loaded yet.
  store_->local.emplace("whisper-small", dir_ / "whisper" / "model.safetensors");
  manager_->preconfigure_transcription_model();
  manager_->wait_for_preconfigure();
  EXPECT_EQ(console_.out(), "Pre-configuring Transcription model: whisper-small\n");
  EXPECT_THAT(transcription_->calls,
              ElementsAre("policy:" + (dir_ / "whisper").string() + ":whisper-small:ram_cap:-"));
}

// Walks through the stages in order: the store refuses, the reported file is absent, the load
// fails, the load works. Each failure has its own message, so the caller can tell a model that was
// not provided from one that is broken.
TEST_F(AiModelManagerTest, SiglipPreparationOutcomes) {
  auto missing = manager_->prepare_siglip_for_ingestion();
  EXPECT_EQ(missing.error().message(), "not configured");  // the store's text unchanged
  store_->by_type.emplace(ModelType::kSiglip, dir_ / "removed.onnx");
  EXPECT_EQ(manager_->prepare_siglip_for_ingestion().error().message(),
            "SigLIP model path is missing after provisioning: " + (dir_ / "removed.onnx").string());
  store_->by_type.insert_or_assign(ModelType::kSiglip, file());
  siglip_->load_result = make_error("bad graph");
  EXPECT_EQ(manager_->prepare_siglip_for_ingestion().error().message(),
            "SigLIP model is available but failed to load: bad graph");
  // A failed load must leave the engine unloaded, because the next call relies on that to try
  // again.
  EXPECT_FALSE(siglip_->is_loaded());
  siglip_->load_result = ok();
  ASSERT_TRUE(manager_->prepare_siglip_for_ingestion());
  // Once loaded, a second preparation must finish without a request to the store.
  store_->calls.clear();
  ASSERT_TRUE(manager_->prepare_siglip_for_ingestion());
  EXPECT_TRUE(store_->calls.empty());
}

// The preferred model is rejected as incompatible and the manager moves on to a fallback.
// qwen3.5-4b comes first in the list and would load in this fake, yet llama-3b is chosen, so
// candidates from the preferred model's own family are passed over.
TEST_F(AiModelManagerTest, ChatFallbackOnIncompatibleModel) {
  store_->by_id.emplace("qwen3.5-9b", dir_ / "qwen35.gguf");
  store_->by_id.emplace("qwen3.5-4b", dir_ / "qwen35s.gguf");
  store_->by_id.emplace("llama-3b", dir_ / "llama.gguf");
  // The decision rests on the wording of the engine's error. This text, with its capital letter
  // and quoted name, has to be recognised as a compatibility error.
  text_->results.emplace((dir_ / "qwen35.gguf").string(), make_error("Unknown model architecture: 'qwen35'"));
  resolver_->answers.emplace(TaskType::kChat, resolution("qwen3.5-9b", {"qwen3.5-4b", "llama-3b"}));
  ASSERT_TRUE(manager_->ensure_chat_runtime_ready_with_compat_fallback(false).value());
  EXPECT_EQ(text_->loaded, (dir_ / "llama.gguf").string());
  // The notice carries translation keys rather than finished text. The engine event below names
  // both models, so the preferred choice stays visible next to the one in use.
  EXPECT_THAT(events("user-notice"),
              ElementsAre(R"({"kind":"warning","title":"notices.chat.compatibility_fallback_title","message":"notices.chat.compatibility_fallback_message"})"));
  EXPECT_THAT(events("engine-status-update"),
              ElementsAre(R"({"degradationReason":"chat_compatibility_fallback","engine":"text","fallbackModelId":"llama-3b","primaryModelId":"qwen3.5-9b"})"));

  // Already loaded: nothing resolved or loaded.
  text_->loads.clear();
  ASSERT_TRUE(manager_->ensure_chat_runtime_ready_with_compat_fallback(false).value());
  EXPECT_TRUE(text_->loads.empty());
}

TEST_F(AiModelManagerTest, ChatErrorsWithoutFallback) {
  struct Case {
    std::string primary;
    std::string error;
    std::string expected;
  };
  store_->by_id.emplace("llama-3b", dir_ / "llama.gguf");
  // The fallback is broken for all cases, so "broken too" would appear in a message if the
  // fallback were tried where it should not be.
  text_->results.emplace((dir_ / "llama.gguf").string(), make_error("broken too"));
  // A fallback needs both a "qwen3.5-" id and a compatibility error. The first case has only the
  // error, the second only the id, and the third has both, so its message joins the two failures.
  const std::vector<Case> cases = {
      // Not a "qwen3.5-" model: no fallback, the first error unchanged.
      {"mistral-7b", "unknown model architecture", "Failed to load LLM model 'mistral-7b': unknown model architecture"},
      // Not a compatibility error: never retried.
      {"qwen3.5-9b", "out of memory", "Failed to load LLM model 'qwen3.5-9b': out of memory"},
      // The fallback fails too.
      {"qwen3.5-2b", "unsupported architecture",
       "Preferred chat model 'qwen3.5-2b' is incompatible: Failed to load LLM model 'qwen3.5-2b': unsupported "
       "architecture; compatibility fallback 'llama-3b' failed: Failed to load LLM model 'llama-3b': broken too"},
  };
  // No load succeeds in this test, so `loaded` stays empty and the early return for a loaded model
  // cannot hide a later case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.primary);
    const auto path = dir_ / (c.primary + ".gguf");
    store_->by_id.insert_or_assign(c.primary, path);
    text_->results.insert_or_assign(path.string(), make_error(c.error));
    resolver_->answers.insert_or_assign(TaskType::kChat, resolution(c.primary, {"llama-3b"}));
    auto done = manager_->ensure_chat_runtime_ready_with_compat_fallback(false);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.expected);
  }
  // The notice belongs to a fallback that loaded. The third case tried one and failed, and must
  // not tell the user that a switch took place.
  EXPECT_TRUE(events("user-notice").empty());
  // Without a model id this call succeeds with false, while ensure_ingestion_model_ready returns
  // an error for the same resolution. A resolver failure is still an error, as the last check
  // shows.
  resolver_->answers.insert_or_assign(TaskType::kChat, resolution(std::nullopt));
  EXPECT_EQ(manager_->ensure_chat_runtime_ready_with_compat_fallback(false).value(), false);
  resolver_->answers.insert_or_assign(TaskType::kChat, make_error("no catalog"));
  EXPECT_EQ(manager_->ensure_chat_runtime_ready_with_compat_fallback(false).error().message(),
            "Failed to resolve Chat model: no catalog");
}

TEST_F(AiModelManagerTest, ChatSidecarEventsAndErrors) {
  // The store refuses the id before any warming event is sent, which is why the event list checked
  // further down holds only the pair from the second call.
  EXPECT_EQ(manager_->ensure_chat_runtime_target_with_model("m", true).error().message(),
            "Failed to ensure Chat model 'm': unknown id");
  store_->by_id.emplace("m", dir_ / "m.gguf");
  chat_->load_result = make_error("missing file");
  EXPECT_EQ(manager_->ensure_chat_runtime_target_with_model("m", true).error().message(),
            "Failed to load Chat sidecar model 'm': missing file");
  const std::string warming =
      R"({"coldStartReason":"model_unloaded","engine":"text","isRunning":false,"loadedModel":"Loading model...","warmState":"warming"})";
  const std::string cold =
      R"({"coldStartReason":"model_unloaded","engine":"text","isRunning":false,"loadedModel":null,"warmState":"cold"})";
  // Each warming event is followed by a cold one when the load fails, so a listener does not stay
  // on "Loading model...".
  EXPECT_THAT(events("engine-status-update"), ElementsAre(warming, cold));
  events_->clear();
  chat_->load_result = ok();
  chat_->start_result = make_error("port closed");
  EXPECT_EQ(manager_->ensure_chat_runtime_target_with_model("m", true).error().message(),
            "Failed to start Chat sidecar with model 'm': port closed");
  // A failed start must also close its warming event, giving two events again.
  EXPECT_EQ(events("engine-status-update").size(), 2u);
  events_->clear();
  chat_->start_result = ok();
  EXPECT_TRUE(manager_->ensure_chat_runtime_target_with_model("m", true).value());
  // The opening quote after loadedModel shows that it holds a string and not null; the name itself
  // is left open.
  EXPECT_THAT(events("engine-status-update").back(),
              ::testing::HasSubstr(R"("isRunning":true,"loadedModel":")"));
  // The resolver has no chat answer in this test, so asking it would give an error. The value true
  // shows that a running server is accepted before a model is resolved.
  EXPECT_TRUE(manager_->ensure_chat_runtime_ready_with_compat_fallback(true).value());
}

}  // namespace
}  // namespace zarvo::ingestion::ai
