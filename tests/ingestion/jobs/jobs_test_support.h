// Scaffolding of the job lifecycle tests: a migrated library, a recording
// shell, a real resource manager and a pipeline whose later-module seams are
// scripted per test.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "ingestion/jobs/ingestion_pipeline.h"
#include "ingestion/scheduler/scheduler_test_support.h"
#include "platform/shell/recording_event_sink.h"
#include "support/files.h"
#include "support/scratch_library.h"

namespace zarvo::ingestion::jobs::testing {

// A step whose body a test scripts.
class ScriptedStep final : public scheduler::IngestionStep {
 public:
  using Body = std::function<Status(scheduler::IngestionContext&)>;
  // The body may be null, in which case the step does nothing and succeeds. The name is what the
  // graph sees as the node's name.
  ScriptedStep(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
  std::string node_name() const override { return name_; }
  Status process(scheduler::IngestionContext& context) const override {
    return body_ ? body_(context) : ok();
  }

 private:
  std::string name_;
  Body body_;
};

// Turns off the listed analysis features and leaves the proxy on as an explicit user choice.
// Fields not named here keep their defaults, so a new feature that is on by default would have to
// be switched off here too.
inline records::IngestionOptions model_free_options() {
  records::IngestionOptions o;
  o.transcription = o.scene_detection = o.chapters = o.scene_description = false;
  o.siglip = o.audio_search = o.face_detection = false;
  o.use_proxy = true;
  o.use_proxy_user_set = true;
  o.release_models_after_processing = false;
  return o;
}

// The three payload fields that tests compare, copied out of one recorded status event.
struct StatusLine {
  std::string phase;
  int progress;
  std::string message;
};

// Owns everything a pipeline test needs. The seams capture `this`, so the harness must stay in
// place and outlive any run; its atomic member already rules out copying. Use it in this order:
// construct, adjust `services` or the scripted bodies, call `start()`, then inspect the results.
class JobsHarness {
 public:
  JobsHarness() {
    events = std::make_shared<platform::shell::RecordingEventSink>();
    services.app = platform::shell::AppHandle::for_test({.app_data = data.path()}, events);
    services.pool = library.pool();
    services.resource_manager = scheduler::testing::resource_manager_for(16, 8);
    services.forced_rerun_wait = std::chrono::seconds(30);
    // No real volume is benchmarked in these tests.
    services.seams.proxy_policy.benchmark = [](const std::filesystem::path&)
        -> Result<storage::StorageBenchmarkResult> { return make_error("not measured in tests"); };
    // The metadata step has a null body and succeeds without opening anything, so tests can pass
    // paths of files that do not exist.
    services.seams.steps.metadata = [](bool) {
      return std::make_shared<ScriptedStep>("Metadata", nullptr);
    };
    // `thumbnail_body` is copied each time a step is made, not when the harness is built. A test
    // can therefore assign it after construction, as long as it does so before the run creates its
    // step.
    services.seams.steps.thumbnail = [this] {
      return std::make_shared<ScriptedStep>("Thumbnail", thumbnail_body);
    };
    services.seams.save_result_bundle = [this](const std::string& id, const std::string&,
                                               std::shared_ptr<records::IngestionOutputs> outputs,
                                               const records::IngestionOptions&,
                                               JobSeams::SaveProgress progress) -> Status {
      // Counted before the scripted body runs, so a failing import counts as well.
      ++imports;
      if (import_body) return import_body(id, *outputs, progress);
      return ok();
    };
    services.seams.persist_video_vectors = [this](std::string_view, const records::IngestionOptions&,
                                                  records::IngestionOutputs&) -> Status {
      // An unset body means the vectors are stored successfully; a test assigns one to make this
      // stage fail or to observe it.
      return vectors_body ? vectors_body() : ok();
    };
  }

  // The harness keeps a reference as well, so the pipeline lives on even if the test drops the
  // returned pointer. Changes to `services` belong before this call.
  std::shared_ptr<IngestionPipeline> start() {
    pipeline = IngestionPipeline::create(services);
    return pipeline;
  }

  // Rebuilt from the recorded events on each call, in recorded order, so clearing `events` also
  // empties this list. A payload lacking one of the three fields throws.
  std::vector<StatusLine> statuses() const {
    std::vector<StatusLine> out;
    for (const auto& e : events->events_named("ingestion-status-update")) {
      out.push_back({e.payload["phase"].get<std::string>(), e.payload["progress"].get<int>(),
                     e.payload["message"].get<std::string>()});
    }
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& s : statuses()) out.push_back(s.message);
    return out;
  }
  bool any_phase(std::string_view phase) const {
    for (const auto& s : statuses()) {
      if (s.phase == phase) return true;
    }
    return false;
  }

  // The first member, so it is destroyed last, after the pipeline and services that use its pool.
  zarvo::testing::ScratchLibrary library;
  zarvo::testing::TempDir data;
  std::shared_ptr<platform::shell::RecordingEventSink> events;
  PipelineServices services;
  std::shared_ptr<IngestionPipeline> pipeline;
  ScriptedStep::Body thumbnail_body;
  std::function<Status(const std::string&, records::IngestionOutputs&, JobSeams::SaveProgress)>
      import_body;
  std::function<Status()> vectors_body;
  // Atomic because the import may run on another thread than the test that reads the count.
  std::atomic<int> imports{0};
};

// Occurrences of a console line that starts with `prefix`.
inline int count_lines(const std::string& text, std::string_view prefix) {
  int n = 0;
  std::size_t at = 0;
  while ((at = text.find(prefix, at)) != std::string::npos) {
    ++n;
    // Jumping past the whole match keeps matches from overlapping: \"aa\" is found twice in
    // \"aaaa\", not three times. `prefix` must not be empty, or the position would never advance.
    at += prefix.size();
  }
  return n;
}

}  // namespace zarvo::ingestion::jobs::testing
