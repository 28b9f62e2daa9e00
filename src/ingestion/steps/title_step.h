// The "Titles" step: a short title for every scene of the run that has a
// visual description but no title yet, written by the in-process text model.
// Scenes are sent in batches of eight; the step never fails.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "concurrency/blocking_pool.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/scheduler/task.h"
#include "ingestion/steps/chapter_text_engine.h"

namespace zarvo::ingestion::steps {

inline constexpr std::size_t kTitleBatchSize = 8;
inline constexpr std::uint32_t kTitleMaxTokens = 50;

// The chat-template prompt asking for a 3-6 word title of `description`
// (inserted exactly as stored).
std::string title_prompt(std::string_view description);

// The title in a model answer: empty when the answer shows reasoning;
// otherwise trimmed, stripped of surrounding double quotes and of a leading
// "Title:" and then "Scene Title:" label (either letter case).
std::string clean_title_output(std::string_view answer);

// One title task: the cleaned answer for `prompt`, empty on any failure.
std::pair<std::size_t, std::string> generate_scene_title(StepTextEngine& engine,
                                                         std::string_view prompt,
                                                         std::size_t scene_index);

class TitleGenerationStep final : public scheduler::IngestionStep {
 public:
  // `pool` runs the title tasks; null means the process's blocking pool.
  explicit TitleGenerationStep(std::shared_ptr<StepTextEngine> engine,
                               concurrency::BlockingPool* pool = nullptr)
      : engine_(std::move(engine)), pool_(pool) {}

  std::string node_name() const override { return scheduler::node_names::kTitles; }
  // Always succeeds; untitled scenes stay untitled on any model failure.
  Status process(scheduler::IngestionContext& context) const override;

 private:
  std::shared_ptr<StepTextEngine> engine_;
  concurrency::BlockingPool* pool_;
};

}  // namespace zarvo::ingestion::steps
