// Scripted stand-ins for the model store, the model resolver, the vision
// engine and the engines the AI model manager drives, for the object
// enrichment and task model readiness tests.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ingestion/ai/ai_model_manager.h"
#include "ingestion/steps/object_enrichment_task.h"
#include "platform/shell/recording_event_sink.h"

namespace zarvo::ingestion::steps::testing {

namespace fs = std::filesystem;
using zarvo::ai::ModelType;

// Answers model lookups and vision requests from values a test fills in beforehand, and keeps what
// was asked so the test can check it afterwards. A lookup with no scripted answer gives an error
// rather than a default, so a forgotten setup shows up as a failed result. ManagerRig wires the
// store, the resolver and the engine fakes into a real manager, while ScriptedVision stands apart
// from it and is driven through its own interface. The mutexes cover just the call records, so the
// answer maps must be filled before other threads start asking.
struct FakeStore final : ai::ModelStore {
  std::map<ModelType, Result<fs::path>> by_type;
  std::map<std::string, Result<fs::path>> by_id;
  mutable std::mutex mu;
  mutable std::vector<std::string> calls;  // guarded by mu

  Result<fs::path> ensure_model_available(ModelType type) const override {
    record("type:" + std::to_string(static_cast<int>(type)));
    auto it = by_type.find(type);
    return it == by_type.end() ? Result<fs::path>(make_error("not configured")) : it->second;
  }
  Result<fs::path> ensure_model_available_by_id(std::string_view id) const override {
    record("id:" + std::string(id));
    // The map's default comparison takes no string_view, so the id is turned into a string for the
    // lookup.
    auto it = by_id.find(std::string(id));
    return it == by_id.end() ? Result<fs::path>(make_error("unknown id")) : it->second;
  }
  // This lookup and the next find nothing and leave no entry in calls, even when by_type or by_id
  // holds a path.
  std::optional<fs::path> get_model_path(ModelType) const override { return std::nullopt; }
  std::optional<fs::path> get_locally_available_model_path_by_id(std::string_view) const override {
    return std::nullopt;
  }
  void record(std::string call) const {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
};

struct FakeResolver final : ai::TaskModelResolver {
  std::map<model_store::TaskType, Result<model_store::ModelResolution>> answers;
  mutable std::mutex mu;
  mutable int calls = 0;  // guarded by mu
  Result<model_store::ModelResolution> resolve_model(model_store::TaskType task) const override {
    {
      // The lock ends before the lookup; a task without an answer still counts as a call.
      std::lock_guard lock(mu);
      ++calls;
    }
    auto it = answers.find(task);
    return it == answers.end() ? Result<model_store::ModelResolution>(make_error("no resolution")) : it->second;
  }
};

inline model_store::ModelResolution resolution_of(std::optional<std::string> id) {
  model_store::ModelResolution r;
  r.chosen_model_id = std::move(id);
  return r;
}

// The manager's own view of the vision engine (used by its readiness).
struct FakeVisionPort final : ai::VisionEnginePort {
  Status load_model(const fs::path&) override { return ok(); }
  // Stays false even after load_model has returned ok.
  bool is_available() const override { return false; }
  std::optional<fs::path> model_path() const override { return std::nullopt; }
  Status ensure_server_running() override { return ok(); }
};

struct FakeLoadable final : ai::LoadableEnginePort {
  bool is_loaded() const override { return true; }
  Status load_model(const std::string&) const override { return ok(); }
};

// The node's vision engine: replies scripted in call order, requests kept.
struct ScriptedVision final : ObjectEnrichmentVision {
  struct Request {
    std::vector<std::vector<std::uint8_t>> images;
    std::string prompt;
    llm::VisionRequestOptions options;
  };
  llm::VisionStatus current{"cold", std::nullopt, "model_unloaded", false};
  Status load_result = ok();
  std::vector<fs::path> loads;
  // Matched to requests by position: the third request gets replies[2], and one past the end gets
  // an error.
  std::vector<Result<std::vector<std::string>>> replies;
  std::vector<Request> requests;
  std::function<void()> during_request;

  llm::VisionStatus status() const override { return current; }
  Status load_model(const fs::path& path) override {
    // Recorded before the result is checked, so failed loads are listed too and leave current
    // unchanged.
    loads.push_back(path);
    if (!load_result) return load_result;
    current = {"hot", path.filename().string(), std::nullopt, true};
    return ok();
  }
  Result<std::vector<std::string>> describe_images_from_memory(
      std::vector<std::vector<std::uint8_t>> images, std::string_view prompt,
      const llm::VisionRequestOptions& options) override {
    // Stored before the hook runs, so during_request can already see this request, and may change
    // current or replies before the answer is picked.
    requests.push_back({std::move(images), std::string(prompt), options});
    if (during_request) during_request();
    const std::size_t n = requests.size() - 1;
    return n < replies.size() ? replies[n] : Result<std::vector<std::string>>(make_error("no reply scripted"));
  }
};

// A real AI model manager over fakes.
struct ManagerRig {
  // Must stay above app, whose initializer uses it: members are initialized in declaration order.
  std::shared_ptr<platform::shell::RecordingEventSink> events =
      std::make_shared<platform::shell::RecordingEventSink>();
  platform::shell::AppHandle app = platform::shell::AppHandle::for_test({}, events);
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<ai::AiModelManager> manager;

  ManagerRig() {
    ai::AiEngines engines;
    engines.vision = std::make_shared<FakeVisionPort>();
    engines.siglip = std::make_shared<FakeLoadable>();
    engines.clap = std::make_shared<FakeLoadable>();
    // The rig keeps its own pointers to store and resolver, so a test can script answers after
    // construction.
    manager = std::make_shared<ai::AiModelManager>(app, store, resolver, engines);
  }
};

}  // namespace zarvo::ingestion::steps::testing
