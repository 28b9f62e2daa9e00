/*
 * Turns scene descriptions into titles with a pool of blocking tasks. Each batch is built from the
 * shared scene list, run in parallel through generate_scene_title, and waited for in full before
 * the next one starts. The scene lock is held only for short reads and writes, never while the
 * model works, so indexes are checked again after each new lock. An empty string stands for "no
 * title" all the way from the model to the list.
 */
#include "ingestion/steps/title_step.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/console.h"
#include "base/debug_text.h"
#include "base/unicode.h"
#include "llm/summary.h"
#include "runtime/metrics.h"

namespace zarvo::ingestion::steps {
namespace {

constexpr std::string_view kMetricStep = "title_generation";

// Drops `label` (compared without ASCII case) from the front of `text`.
// The labels are ASCII, so no other character can lower-case onto them.
std::string_view drop_label(std::string_view text, std::string_view label) {
  // The length test comes first, so a text shorter than the label is returned whole. The rest is
  // trimmed only when a label was removed.
  if (text.size() < label.size() || !base::eq_ignore_ascii_case(text.substr(0, label.size()), label)) {
    return text;
  }
  return base::trim(text.substr(label.size()));
}

// A description of nothing but whitespace counts as missing, the same test process applies to each
// scene.
bool has_description(const records::Scene& scene) {
  return scene.vision_description && !base::trim(*scene.vision_description).empty();
}

}  // namespace

std::string title_prompt(std::string_view description) {
  // The prompt ends right after the assistant header, so what the model writes next is the title
  // itself.
  return fmt::format(
      "<|start_header_id|>system<|end_header_id|>\n\nYou are a video analysis assistant. Provide a "
      "very concise title (3-6 words) for the scene based on its description. Output ONLY the title "
      "text. No punctuation, no preamble, no 'Title:' marker. /no_think<|eot_id|><|start_header_id|>"
      "user<|end_header_id|>\n\nScene Description: {}<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n",
      description);
}

std::string clean_title_output(std::string_view answer) {
  if (llm::output_contains_reasoning_markers(answer)) return {};
  std::string_view text = base::trim(answer);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  // Quotes are gone by now, so a label inside them sits at the front: "Title: Harbor at Dawn" in
  // quotes becomes Harbor at Dawn. Each label is tried once, in this order.
  text = drop_label(text, "title:");
  text = drop_label(text, "scene title:");
  return std::string(text);
}

std::pair<std::size_t, std::string> generate_scene_title(StepTextEngine& engine,
                                                         std::string_view prompt,
                                                         std::size_t scene_index) {
  Result<std::string> answer = engine.generate(prompt, kTitleMaxTokens);
  // The index travels with the result, so process can place a title without knowing which task
  // made it, and a failure keeps the same shape.
  if (!answer) return {scene_index, std::string()};
  return {scene_index, clean_title_output(*answer)};
}

Status TitleGenerationStep::process(scheduler::IngestionContext& context) const {
  // Each task captures this shared pointer, which keeps the engine alive until the last task is
  // done with it.
  std::shared_ptr<StepTextEngine> engine = engine_;
  const auto started = std::chrono::steady_clock::now();
  records::IngestionOutputs& outputs = *context.outputs;

  // The count is fixed here and the lock is released at once. The list may change afterwards,
  // which is why later accesses compare the index with the current size.
  const std::size_t total = outputs.scenes.lock().value.size();
  if (total == 0) return ok();
  {
    auto scenes = outputs.scenes.lock();
    // Leaving here, as with an empty list, sends no progress and records no metrics.
    if (std::none_of(scenes.value.begin(), scenes.value.end(), has_description)) {
      base::print_console_line(
          "[TitleGeneration] No scene descriptions available, skipping title generation.");
      return ok();
    }
  }

  concurrency::BlockingPool& pool = pool_ ? *pool_ : concurrency::default_blocking_pool();
  using Titled = std::pair<std::size_t, std::string>;
  for (std::size_t start = 0; start < total; start += kTitleBatchSize) {
    // The last batch may be short: 19 scenes run as 0-7, 8-15 and 16-18.
    const std::size_t end = std::min(start + kTitleBatchSize, total);
    std::vector<concurrency::TaskHandle<Titled>> tasks;
    for (std::size_t i = start; i < end; ++i) {
      std::optional<std::string> description;
      {
        auto scenes = outputs.scenes.lock();
        if (i >= scenes.value.size()) continue;
        // Copied out so that the prompt is built without holding the lock.
        description = scenes.value[i].vision_description;
      }
      if (!description || base::trim(*description).empty()) continue;
      {
        // Another node may have titled the scene meanwhile.
        auto scenes = outputs.scenes.lock();
        if (i >= scenes.value.size() || scenes.value[i].title) continue;
      }
      // Without an engine no task is submitted, yet the loop still reports progress up to 100.
      if (!engine) continue;
      tasks.push_back(pool.submit([engine, prompt = title_prompt(*description), i] {
        return generate_scene_title(*engine, prompt, i);
      }));
    }
    // Waiting for the whole batch keeps at most kTitleBatchSize tasks of this step outstanding.
    for (auto& task : tasks) {
      // A task that threw or was dropped leaves its scene untitled.
      Result<Titled> titled = task.wait();
      if (!titled || titled->second.empty()) continue;
      const auto& [index, title] = *titled;
      {
        auto scenes = outputs.scenes.lock();
        if (index >= scenes.value.size()) continue;
        scenes.value[index].title = title;
      }
      context.emit_log("vision", fmt::format("Generated title for scene {}: '{}'", index + 1, title));
    }
    // Counts scenes passed, skipped ones included: after the first batch of 19 scenes it is 800 /
    // 19, sent as 42.
    const double percent = static_cast<double>(end) * 100.0 / static_cast<double>(total);
    context.emit_progress("vision", "Generating titles...", static_cast<std::int32_t>(percent));
  }

  const auto elapsed = std::chrono::steady_clock::now() - started;
  base::print_console_line(
      fmt::format("[TitleGeneration] Step completed in {}", base::debug_duration(elapsed)));
  runtime::record_ingestion_step_duration(kMetricStep, elapsed);
  runtime::increment_ingestion_step(kMetricStep, "completed");
  return ok();
}

}  // namespace zarvo::ingestion::steps
