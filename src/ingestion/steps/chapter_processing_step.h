// The "Chapter Processing" step: enriches the chapters smart chapter
// generation left in the run's outputs. Each chapter's transcript text and
// scene titles (and, when wanted, its middle frame) go to a per-chapter task,
// four at a time; the returned summary and frame description are written back
// into the chapter. The step never fails.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "concurrency/blocking_pool.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/scheduler/task.h"
#include "ingestion/steps/chapter_describe.h"

namespace zarvo::ingestion::steps {

inline constexpr std::size_t kChapterBatchSize = 4;
// Width of the preview picture of a chapter frame.
inline constexpr std::uint32_t kChapterPreviewWidth = 420;

struct ChapterProcessingOptions {
  bool describe_frames = false;     // describe each chapter's middle frame
  bool summarize_chapters = false;  // write each chapter's summary
  bool emit_thumbnails = false;     // send each middle frame as a preview
};

struct ChapterProcessingServices {
  std::shared_ptr<StepTextEngine> text;
  std::shared_ptr<ObjectEnrichmentVision> vision;
  // Runs the per-chapter tasks; null means the process's blocking pool.
  concurrency::BlockingPool* pool = nullptr;
  // One JPEG frame of a video; empty means media::extract_frame_bytes.
  std::function<Result<std::string>(std::string_view video_path, double seconds)> extract_frame;
};

// The texts of the items overlapping [start, end] (strictly): transcript
// segments joined with spaces, titled scenes' titles joined with ", ".
std::string chapter_transcript_text(const std::vector<records::TranscriptionSegment>& segments,
                                    double start, double end);
std::string chapter_scene_titles(const std::vector<records::Scene>& scenes, double start, double end);

class ChapterProcessingStep final : public scheduler::IngestionStep {
 public:
  ChapterProcessingStep(ChapterProcessingOptions options, ChapterProcessingServices services)
      : options_(options), services_(std::move(services)) {}

  std::string node_name() const override { return scheduler::node_names::kChapterProcessing; }
  Status process(scheduler::IngestionContext& context) const override;

 private:
  ChapterProcessingOptions options_;
  ChapterProcessingServices services_;
};

}  // namespace zarvo::ingestion::steps
