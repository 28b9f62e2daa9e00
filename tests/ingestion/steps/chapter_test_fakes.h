// Scripted text, vision and embedding engines for the title, summary,
// chapter and scene-signal step tests (each records what it was asked), a
// context wired to a recording event sink, and a metrics recorder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/console.h"
#include "ingestion/ai/ai_ports.h"
#include "ingestion/scheduler/scheduler_test_support.h"
#include "ingestion/steps/chapter_text_engine.h"
#include "ingestion/steps/object_enrichment_task.h"
#include "platform/shell/recording_event_sink.h"
#include "runtime/metrics.h"

namespace zarvo::ingestion::steps::testing {

// Answers each prompt with `answer(prompt)`; shared by pool threads.
class ScriptedText final : public StepTextEngine {
 public:
  // summarize() takes no token limit, so its calls are recorded with 0.
  struct Call {
    std::string kind;  // "generate" or "summarize"
    std::string input;
    std::uint32_t max_tokens = 0;
  };
  // The default is an error, so a test that scripts nothing exercises the caller's fallback. Set
  // `answer` before the engine is in use by other threads, because it is read without the lock.
  std::function<Result<std::string>(const std::string& input)> answer = [](const std::string&) {
    return Result<std::string>(make_error("LLM model not loaded"));
  };

  Result<std::string> generate(std::string_view prompt, std::uint32_t max_tokens) override {
    return record({"generate", std::string(prompt), max_tokens});
  }
  Result<std::string> summarize(std::string_view transcript) override {
    return record({"summarize", std::string(transcript), 0});
  }
  // Returns a copy, so a test can go through the calls without holding the lock.
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // The call is stored before the answer runs and therefore stays listed when the answer is an
  // error or throws. The lock ends before `answer` is called, so a slow script does not hold up
  // other threads and a script may itself use calls().
  Result<std::string> record(Call call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    return answer(call.input);
  }
  mutable std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
};

// Answers each request with `answer(prompt, request number from 0)`.
class ScriptedVisionEngine final : public ObjectEnrichmentVision {
 public:
  struct Request {
    std::vector<std::vector<std::uint8_t>> images;
    std::string prompt;
    llm::VisionRequestOptions options;
  };
  // Unlike the text fake, this one succeeds by default, with one text. Like there, replace it only
  // before the engine is shared.
  std::function<Result<std::vector<std::string>>(const std::string& prompt, std::size_t n)> answer =
      [](const std::string&, std::size_t) {
        return Result<std::vector<std::string>>(std::vector<std::string>{"a frame"});
      };

  // The status is fixed, and load_model() reports success without changing it.
  llm::VisionStatus status() const override { return {"hot", std::string("vision.gguf"), std::nullopt, true}; }
  Status load_model(const std::filesystem::path&) override { return ok(); }
  Result<std::vector<std::string>> describe_images_from_memory(
      std::vector<std::vector<std::uint8_t>> images, std::string_view prompt,
      const llm::VisionRequestOptions& options) override {
    std::size_t n = 0;
    {
      std::lock_guard lock(mu_);
      // The number is read under the same lock as the push, so parallel requests get distinct
      // numbers. Reading it after the lock would let two requests see the same count.
      n = requests_.size();
      requests_.push_back({std::move(images), std::string(prompt), options});
    }
    return answer(std::string(prompt), n);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Request> requests_;  // guarded by mu_
};

// Vectors by text; a text without one fails.
class ScriptedEmbedding final : public ai::EmbeddingEnginePort {
 public:
  // Fill this before the engine is used: lookups take no lock.
  std::map<std::string, std::vector<float>> vectors;
  std::optional<std::string> current_model_path() const override { return "minilm"; }
  Status load_model(const std::string&) const override { return ok(); }
  // The method is const, which is why the lock and the text list are mutable. A text is noted
  // before the lookup, so one that fails is listed too.
  Result<std::vector<float>> generate_embedding(const std::string& text) const override {
    {
      std::lock_guard lock(mu_);
      texts_.push_back(text);
    }
    auto it = vectors.find(text);
    if (it == vectors.end()) return make_error("embedding failed");
    return it->second;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> texts_;  // guarded by mu_
};

// Counts "ingestion.step.count" and "ingestion.step.duration" by step label.
class StepMetrics final : public runtime::MetricsRecorder {
 public:
  // An entry reads "chapter_processing:completedx1": first label, second label, then the amount
  // added. The labels are taken by position, so their order in the key matters, and at() throws if
  // there are fewer than two. Counters with other names are ignored.
  void counter_add(const runtime::MetricKey& key, std::string_view, std::uint64_t n) override {
    if (key.name == "ingestion.step.count") {
      std::lock_guard lock(mu_);
      counts_.push_back(key.labels.at(0).second + ":" + key.labels.at(1).second + "x" + std::to_string(n));
    }
  }
  void gauge_set(const runtime::MetricKey&, std::string_view, double) override {}
  // Only the label is kept, since a measured duration differs from run to run and could not be
  // compared exactly.
  void histogram_record(const runtime::MetricKey& key, std::string_view, double) override {
    if (key.name == "ingestion.step.duration") {
      std::lock_guard lock(mu_);
      durations_.push_back(key.labels.at(0).second);
    }
  }
  std::vector<std::string> counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }
  std::vector<std::string> durations() const {
    std::lock_guard lock(mu_);
    return durations_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> counts_;     // guarded by mu_
  std::vector<std::string> durations_;  // guarded by mu_
};

// A job context that reports to a recording sink, with console and metrics
// captured for the test's thread.
class StepRig {
 public:
  // Members are initialised before this body runs, so the context and the sink both exist when the
  // app handle is attached. Events sent through that handle end up in `events`.
  StepRig() { context->app_handle = platform::shell::AppHandle::for_test({}, events); }

  // "message@progress" of every "ingestion-progress" event.
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& e : events->events_named("ingestion-progress")) {
      std::string line = e.payload["phase"].get<std::string>() + "|" + e.payload["message"].get<std::string>();
      // An event without a progress value gets no "@" part; with 44 the line ends in "@44".
      if (e.payload.contains("progress")) line += "@" + std::to_string(e.payload["progress"].get<int>());
      out.push_back(line);
    }
    return out;
  }
  // "phase|log" of every log line sent.
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& e : events->events_named("processing-progress")) {
      // Other events share this name, such as thumbnail previews, and carry no log field.
      if (!e.payload.contains("log")) continue;
      out.push_back(e.payload["phase"].get<std::string>() + "|" + e.payload["log"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> console_lines() {
    std::vector<std::string> out;
    for (const auto& line : console.console().lines()) out.push_back(line.text);
    return out;
  }

  std::shared_ptr<platform::shell::RecordingEventSink> events =
      std::make_shared<platform::shell::RecordingEventSink>();
  std::shared_ptr<scheduler::IngestionContext> context = scheduler::testing::make_context();
  std::shared_ptr<StepMetrics> metrics = std::make_shared<StepMetrics>();
  // Built from `metrics`, so it must stay declared below it. Destruction runs in reverse order, so
  // the console capture and this scope end while the recorder and the context still exist.
  runtime::ScopedThreadMetricsRecorder metrics_scope{metrics};
  base::ScopedConsoleCapture console;
};

// Fields not passed keep their defaults. A summary, for instance, is set by the caller afterwards.
inline records::Scene scene_at(double start, double end, std::optional<std::string> description = std::nullopt,
                             std::optional<std::string> title = std::nullopt) {
  records::Scene scene;
  scene.start_time = start;
  scene.end_time = end;
  scene.vision_description = std::move(description);
  scene.title = std::move(title);
  return scene;
}

// The text comes first here, whereas scene_at starts with the times.
inline records::TranscriptionSegment segment(std::string text, double start, double end) {
  records::TranscriptionSegment s;
  s.text = std::move(text);
  s.start = start;
  s.end = end;
  return s;
}

}  // namespace zarvo::ingestion::steps::testing
