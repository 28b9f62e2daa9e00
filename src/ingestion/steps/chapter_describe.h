// The per-chapter task of chapter processing: a one-sentence chapter summary
// from the text model (from the chapter's transcript and scene titles) and a
// description of one chapter frame from the vision model. Model failures
// only leave a field empty or give the fallback summary; the task never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ingestion/scheduler/frame_cache.h"
#include "ingestion/steps/chapter_text_engine.h"
#include "ingestion/steps/object_enrichment_task.h"
#include "llm/vision_engine.h"

namespace zarvo::ingestion::steps {

inline constexpr std::uint32_t kChapterSummaryMaxTokens = 128;
// Characters (not bytes) of the content kept when the model gives nothing.
inline constexpr std::size_t kChapterFallbackSummaryChars = 100;

// The frame prompts: a concise one without a summary, a detailed one ending
// in "Context: <summary>" with it.
inline constexpr std::string_view kChapterFramePromptConcise =
    "Describe this image concisely. Focus on the main subjects and the setting.";
inline constexpr std::string_view kChapterFramePromptDetailed =
    "Describe this image. Focus on the visual details.";

std::string chapter_summary_prompt(std::string_view scene_titles, std::string_view content);
std::string chapter_frame_prompt(const std::optional<std::string>& summary);
// 128 new tokens, temperature 0.1, top-p 0.9, longer side at most 224 pixels.
llm::VisionRequestOptions chapter_frame_request_options();

struct ChapterTaskInput {
  std::string transcript_text;  // the chapter's segment texts joined with spaces
  std::string scene_titles;     // the chapter's scene titles joined with ", "
  std::shared_ptr<StepTextEngine> text_engine;
  // The vision engine seam shared with object enrichment.
  std::shared_ptr<ObjectEnrichmentVision> vision_engine;
  // The vision activity clock, stamped after a successful description.
  std::function<void()> record_vision_use;
  scheduler::SharedFrame frame;  // JPEG bytes; null when there is no frame
  std::size_t chapter_index = 0;
  bool summarize = false;
  bool describe_frames = false;
};

struct ChapterTaskResult {
  std::size_t chapter_index = 0;
  std::optional<std::string> summary;
  std::optional<std::string> description;
  friend bool operator==(const ChapterTaskResult&, const ChapterTaskResult&) = default;
};

ChapterTaskResult summarize_and_describe_chapter(ChapterTaskInput input);

}  // namespace zarvo::ingestion::steps
