/*
 * Walks the chapters in batches, gathering each one's text and middle frame on the calling thread
 * and handing the model work to a pool. Each batch is waited for and written back before the next
 * begins. The chapter list is shared, so its lock is held only for short reads and writes, and
 * indexes are checked again each time it is taken. Frames also feed the previews and the candidate
 * thumbnails along the way.
 */
#include "ingestion/steps/chapter_processing_step.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/debug_text.h"
#include "base/unicode.h"
#include "media/frame_extract.h"
#include "media/image_utils.h"
#include "runtime/metrics.h"

namespace zarvo::ingestion::steps {
namespace {

constexpr std::string_view kMetricStep = "chapter_processing";
constexpr std::string_view kPhase = "chapters";
constexpr std::size_t kLogDescriptionChars = 40;

}  // namespace

std::string chapter_transcript_text(const std::vector<records::TranscriptionSegment>& segments,
                                    double start, double end) {
  std::string text;
  // A flag rather than a test for empty text: a first segment with empty text still gets a
  // separator after it.
  bool first = true;
  for (const records::TranscriptionSegment& segment : segments) {
    // Touching ends do not count: for a chapter from 10 to 20, a segment from 20 to 25 is left
    // out. One from 18 to 22 is taken whole, and the chapter starting at 20 takes it too.
    if (!(segment.start < end && segment.end > start)) continue;
    if (!first) text += ' ';
    text += segment.text;
    first = false;
  }
  return text;
}

std::string chapter_scene_titles(const std::vector<records::Scene>& scenes, double start, double end) {
  std::string titles;
  bool first = true;
  for (const records::Scene& scene : scenes) {
    if (!(scene.end_time > start && scene.start_time < end) || !scene.title) continue;
    if (!first) titles += ", ";
    titles += *scene.title;
    first = false;
  }
  return titles;
}

Status ChapterProcessingStep::process(scheduler::IngestionContext& context) const {
  if (!options_.describe_frames && !options_.summarize_chapters && !options_.emit_thumbnails) {
    return ok();
  }
  records::IngestionOutputs& outputs = *context.outputs;
  const std::size_t total = outputs.chapters.lock().value.size();
  if (total == 0) return ok();

  const auto started = std::chrono::steady_clock::now();
  base::print_console_line(fmt::format("[ChapterProcessing] Step started ({} chapters)", total));

  std::vector<records::TranscriptionSegment> segments;
  {
    // Copied once up front, so the transcription is not kept locked while the batches run.
    auto transcription = outputs.transcription.read();
    if (transcription.value) segments = transcription.value->segments;
  }
  const bool wants_frame = options_.describe_frames || options_.emit_thumbnails;
  std::function<void()> record_vision_use;
  if (context.resource_manager) {
    record_vision_use = [manager = *context.resource_manager] { manager.record_vision_use(); };
  }
  concurrency::BlockingPool& pool = services_.pool ? *services_.pool : concurrency::default_blocking_pool();

  // The frame at `seconds`: the job's cached one, else a fresh extraction
  // that is cached for the nodes after this one.
  auto frame_at = [&](double seconds) -> scheduler::SharedFrame {
    if (scheduler::SharedFrame cached = context.frame_cache.get(seconds)) return cached;
    Result<std::string> extracted = services_.extract_frame
                                        ? services_.extract_frame(context.video_path, seconds)
                                        : media::extract_frame_bytes(context.video_path, seconds);
    if (!extracted) return nullptr;
    context.frame_cache.insert(seconds, std::move(*extracted));
    // The bytes were moved into the cache, so the shared frame has to be read back from it.
    return context.frame_cache.get(seconds);
  };

  // Ten chapters run as 0-3, 4-7 and 8-9, so at most four of this step's tasks are outstanding at
  // a time.
  for (std::size_t batch = 0; batch < total; batch += kChapterBatchSize) {
    const std::size_t batch_end = std::min(batch + kChapterBatchSize, total);
    std::vector<concurrency::TaskHandle<ChapterTaskResult>> tasks;
    for (std::size_t i = batch; i < batch_end; ++i) {
      double start = 0;
      double end = 0;
      {
        // Only the two times are copied under the lock, which is released before the slow frame
        // extraction. The list may have become shorter than `total`, in which case the index is
        // skipped.
        auto chapters = outputs.chapters.lock();
        if (i >= chapters.value.size()) continue;
        start = chapters.value[i].start_time;
        end = chapters.value[i].end_time;
      }
      // Also the frame's cache key and the timestamp of its preview and candidate thumbnail.
      const double middle = start + (end - start) * 0.5;

      scheduler::SharedFrame frame;
      std::optional<std::string> picture;
      if (wants_frame) {
        frame = frame_at(middle);
        if (frame) {
          const auto* data = reinterpret_cast<const std::uint8_t*>(frame->data());
          Result<std::string> url = media::resize_and_convert_to_data_url(
              std::span<const std::uint8_t>(data, frame->size()), kChapterPreviewWidth);
          // A frame that cannot be converted loses only its picture; the frame itself still goes
          // to the task.
          if (url) picture = std::move(*url);
        }
      }
      if (options_.emit_thumbnails && picture && context.app_handle) {
        nlohmann::ordered_json payload = {
            {"videoId", context.video_id},
            {"phase", kPhase},
            {"message", fmt::format("Processing chapter {}/{}", i + 1, total)},
            {"processingThumbnail", *picture},
            {"processingThumbnailTimestamp", middle}};
        // A preview the interface misses is not the chapter's failure.
        (void)context.app_handle->emit("processing-progress", payload);
      }
      // Runs even when previews are off or there is no app handle, so a run that only describes
      // frames also leaves candidates.
      if (picture) outputs.candidate_thumbnails.push_back({*picture, middle});

      ChapterTaskInput input;
      input.transcript_text = chapter_transcript_text(segments, start, end);
      input.scene_titles = chapter_scene_titles(outputs.scenes.lock().value, start, end);
      input.text_engine = services_.text;
      input.vision_engine = services_.vision;
      input.record_vision_use = record_vision_use;
      input.frame = std::move(frame);
      input.chapter_index = i;
      input.summarize = options_.summarize_chapters;
      input.describe_frames = options_.describe_frames;
      // The task owns its whole input, so it holds no reference to this loop's locals. The lambda
      // is mutable because it moves that input out.
      tasks.push_back(pool.submit(
          [input = std::move(input)]() mutable { return summarize_and_describe_chapter(std::move(input)); }));
    }

    // Waiting in submission order keeps the log lines in chapter order, whichever task finishes
    // first.
    for (auto& task : tasks) {
      // A task that threw or was dropped is skipped; its chapter keeps what
      // it had.
      Result<ChapterTaskResult> done = task.wait();
      if (!done) continue;
      std::optional<std::string> log_line;
      {
        auto chapters = outputs.chapters.lock();
        if (done->chapter_index >= chapters.value.size()) continue;
        records::Scene& chapter = chapters.value[done->chapter_index];
        // An absent result leaves the chapter's existing text in place instead of clearing it.
        if (done->summary) chapter.summary = done->summary;
        if (done->description) {
          chapter.vision_description = done->description;
          log_line = fmt::format("Chapter {}: {}...", done->chapter_index + 1,
                                 base::prefix_chars(*done->description, kLogDescriptionChars));
        }
      }
      // Sent after the block above has released the chapter lock.
      if (log_line) context.emit_log(kPhase, *log_line);
    }
    // Multiplying before the integer division keeps the percentage: ten chapters report 40, 80 and
    // 100, where dividing first would give 0 until the end.
    context.emit_progress(kPhase, fmt::format("Processed chapters up to {}", batch_end),
                          static_cast<std::int32_t>(100 * batch_end / total));
  }

  const auto elapsed = std::chrono::steady_clock::now() - started;
  base::print_console_line(
      fmt::format("[ChapterProcessing] Step completed in {}", base::debug_duration(elapsed)));
  // The early returns at the top skip both metrics, so runs with nothing to do are not counted.
  runtime::record_ingestion_step_duration(kMetricStep, elapsed);
  runtime::increment_ingestion_step(kMetricStep, "completed");
  return ok();
}

}  // namespace zarvo::ingestion::steps
