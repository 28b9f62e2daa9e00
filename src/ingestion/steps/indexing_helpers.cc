/*
 * Builds the progress and log payloads for one video and decodes a file's audio into samples for
 * the audio search. Both report methods hand their payload to one private send, which picks the
 * route: the run's coalescer when it has one, otherwise the app handle directly. Decode failures
 * come back as errors that name the path.
 */
#include "ingestion/steps/indexing_helpers.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "ingestion/steps/transcription_handlers.h"
#include "media/audio_extract.h"

namespace zarvo::ingestion::steps {
namespace {

constexpr const char* kLogTarget = "app_lib::ingestion::runtime::steps";

}  // namespace

IndexingReporter::IndexingReporter(const scheduler::IngestionContext& context,
                                   std::shared_ptr<std::atomic<std::int32_t>> progress_mark)
    : video_id_(context.video_id),
      progress_mark_(std::move(progress_mark)),
      coalescer_(context.coalescer),
      app_(context.app_handle) {}

void IndexingReporter::send(scheduler::Payload payload) const {
  if (!app_) return;
  if (coalescer_) {
    coalescer_->emit("processing-progress", std::move(payload));
    return;
  }
  (void)app_->emit("processing-progress", payload);
}

void IndexingReporter::report_indexing_progress(std::string_view phase, std::string_view message,
                                                std::int32_t progress) const {
  // The mark is raised before send can drop the payload for want of an app handle, so it is right
  // in both cases. A report of 120 leaves the mark at 100.
  if (phase == "indexing") raise_progress(*progress_mark_, std::clamp(progress, 0, 100));
  scheduler::Payload payload = scheduler::Payload::object();
  payload["videoId"] = video_id_;
  payload["phase"] = phase;
  payload["message"] = message;
  payload["progress"] = progress;
  send(std::move(payload));
}

void IndexingReporter::report_indexing_log(std::string_view phase, std::string_view line) const {
  scheduler::Payload payload = scheduler::Payload::object();
  payload["videoId"] = video_id_;
  payload["phase"] = phase;
  payload["log"] = line;
  send(std::move(payload));
}

Error audio_decode_error(std::string_view path, std::string_view error) {
  return Error(fmt::format("Failed to decode audio '{}': {}", path, error), ErrorKind::kIo);
}

Result<DecodedAudio> decode_audio_for_search(std::string_view path) {
  auto samples = media::extract_audio_pcm(path);
  if (!samples) return std::unexpected(audio_decode_error(path, samples.error().message()));
  // A decode can succeed and still yield nothing; without this test the caller would get a track
  // of zero length instead of an error.
  if (samples->empty()) {
    return make_errorf(ErrorKind::kNotFound, "Decoded audio '{}' but produced no PCM samples", path);
  }
  // The rate is a fixed label, not read from the decode, so it has to match what extract_audio_pcm
  // delivers.
  return DecodedAudio{std::move(*samples), 16000};
}

void warn_audio_search_decode_failed(std::string_view video_id, const Error& error) {
  ZARVO_WARN(kLogTarget, "[Indexing] Audio search decode failed for {}: {}", video_id, error.message());
}

}  // namespace zarvo::ingestion::steps
