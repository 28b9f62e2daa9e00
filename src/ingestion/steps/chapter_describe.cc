/*
 * Turns one chapter's transcript, scene titles and optional frame into a summary and a frame
 * description. The summary is made first because its text becomes context in the frame prompt. The
 * two halves fail differently: a summary falls back to the start of the source text, while a
 * description is left empty.
 */
#include "ingestion/steps/chapter_describe.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.h"
#include "llm/summary.h"

namespace zarvo::ingestion::steps {
namespace {

std::optional<std::string> chapter_summary(const ChapterTaskInput& input) {
  // A transcript of nothing but whitespace counts as missing, and the scene titles then stand in
  // as the content.
  const bool has_transcript = !base::trim(input.transcript_text).empty();
  if (!input.summarize || (!has_transcript && input.scene_titles.empty())) return std::nullopt;
  const std::string content =
      has_transcript ? input.transcript_text : "Visual content: " + input.scene_titles;
  const std::string_view titles =
      input.scene_titles.empty() ? std::string_view("None") : std::string_view(input.scene_titles);
  // A missing engine, a failed call and an answer that normalizes to nothing all end at the
  // fallback below.
  if (input.text_engine) {
    Result<std::string> answer =
        input.text_engine->generate(chapter_summary_prompt(titles, content), kChapterSummaryMaxTokens);
    if (answer) {
      if (std::optional<std::string> summary = llm::normalize_summary_output(*answer)) return summary;
    }
  }
  // With titles only, the 16 characters of "Visual content: " count towards the 100, leaving 84
  // for the titles.
  return std::string(base::prefix_chars(content, kChapterFallbackSummaryChars));
}

std::optional<std::string> frame_description(const ChapterTaskInput& input,
                                             const std::optional<std::string>& summary) {
  if (!input.describe_frames || !input.frame || !input.vision_engine) return std::nullopt;
  std::vector<std::vector<std::uint8_t>> images;
  // The frame is shared, so its bytes are copied into a buffer the engine call can take over.
  images.emplace_back(input.frame->begin(), input.frame->end());
  Result<std::vector<std::string>> reply = input.vision_engine->describe_images_from_memory(
      std::move(images), chapter_frame_prompt(summary), chapter_frame_request_options());
  if (!reply) return std::nullopt;
  // Stamped before the reply is checked for content, so a successful call that returns no
  // description still counts as use. The callback may be empty, and calling an empty std::function
  // throws.
  if (input.record_vision_use) input.record_vision_use();
  if (reply->empty()) return std::nullopt;
  return std::move(reply->front());
}

}  // namespace

// The titles fill the first placeholder and the content the second. Both are string views, so
// swapping them would still compile.
std::string chapter_summary_prompt(std::string_view scene_titles, std::string_view content) {
  return fmt::format(
      "<|start_header_id|>system<|end_header_id|>\n\nYou are a professional video editor. Summarize "
      "the following chapter content into one concise and factual sentence. The content consists of a "
      "transcript segment and titles of visual scenes identified within this chapter.\n\nScene Titles: "
      "{}\n\nDo not include any preamble, introduction, or 'Summary:' marker. Just provide the "
      "description. /no_think<|eot_id|><|start_header_id|>user<|end_header_id|>\n\nTranscript Segment: "
      "{}<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n",
      scene_titles, content);
}

std::string chapter_frame_prompt(const std::optional<std::string>& summary) {
  if (!summary) return std::string(kChapterFramePromptConcise);
  return fmt::format("{} Context: {}", kChapterFramePromptDetailed, *summary);
}

llm::VisionRequestOptions chapter_frame_request_options() {
  llm::VisionRequestOptions options;
  options.max_tokens = 128;
  options.temperature = 0.1f;
  options.top_p = 0.9f;
  options.max_image_side = 224;
  return options;
}

ChapterTaskResult summarize_and_describe_chapter(ChapterTaskInput input) {
  ChapterTaskResult result;
  result.chapter_index = input.chapter_index;
  result.summary = chapter_summary(input);
  result.description = frame_description(input, result.summary);
  return result;
}

}  // namespace zarvo::ingestion::steps
