// Small operations the indexing step runs: progress and log reporters that
// send "processing-progress" for the job (keeping the highest "indexing"
// percentage in a shared mark), and the whole-track audio decode behind the
// audio search with its error texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ingestion/scheduler/context.h"

namespace zarvo::ingestion::steps {

// One per run of the indexing step; copies are cheap and share the mark.
class IndexingReporter {
 public:
  explicit IndexingReporter(const scheduler::IngestionContext& context,
                            std::shared_ptr<std::atomic<std::int32_t>> progress_mark =
                                std::make_shared<std::atomic<std::int32_t>>(0));

  // For the phase "indexing" the mark rises to the progress clamped to
  // 0..100 (never falls); the event carries the progress as received.
  void report_indexing_progress(std::string_view phase, std::string_view message, std::int32_t progress) const;
  // {"videoId", "phase", "log"}; sent at once by the coalescer.
  void report_indexing_log(std::string_view phase, std::string_view line) const;

  std::int32_t progress_mark() const { return progress_mark_->load(std::memory_order_acquire); }
  const std::shared_ptr<std::atomic<std::int32_t>>& shared_progress_mark() const { return progress_mark_; }

 private:
  void send(scheduler::Payload payload) const;

  std::string video_id_;
  std::shared_ptr<std::atomic<std::int32_t>> progress_mark_;
  std::shared_ptr<scheduler::ProgressCoalescer> coalescer_;
  std::optional<platform::shell::AppHandle> app_;
};

struct DecodedAudio {
  std::vector<float> samples;  // mono
  std::uint32_t sample_rate = 16000;
};

// The file's whole audio track at 16 kHz. Errors: "Failed to decode audio
// '{}': {}", "Decoded audio '{}' but produced no PCM samples".
Result<DecodedAudio> decode_audio_for_search(std::string_view path);

// "Failed to decode audio '{path}': {error}".
Error audio_decode_error(std::string_view path, std::string_view error);

// Warning "[Indexing] Audio search decode failed for {video}: {error}".
void warn_audio_search_decode_failed(std::string_view video_id, const Error& error);

}  // namespace zarvo::ingestion::steps
