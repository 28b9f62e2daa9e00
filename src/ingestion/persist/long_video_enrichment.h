// The long-video enrichment: after an import has committed, cut the video's
// scenes into short overlapping chunks, ask the vision model for a chapter
// title, summary, keywords and events per chunk, merge the events, keep them
// in the job outputs and store them in `video_events`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "ingestion/persist/import_hooks.h"
#include "ingestion/persist/long_video_events.h"
#include "llm/vision_engine.h"
#include "platform/shell/app_handle.h"
#include "records/ingestion_options.h"
#include "records/outputs.h"
#include "records/records.h"
#include "records/transcription_types.h"

namespace zarvo::ingestion::persist {

// The model call of one chunk: its images and prompt in, reply texts out.
// Production wraps VisionEngine::describe_images_from_memory; tests script it.
using ChunkDescriber = std::function<Result<std::vector<std::string>>(
    std::vector<std::vector<std::uint8_t>> images, std::string_view prompt,
    const llm::VisionRequestOptions& options)>;

ChunkDescriber vision_engine_describer(std::shared_ptr<llm::VisionEngine> engine);

// Settings of every chunk's call.
llm::VisionRequestOptions long_video_vision_options();

// Private copies of what the run reads from the job outputs.
struct LongVideoSnapshots {
  std::vector<records::Scene> scenes;
  std::vector<records::TranscriptionSegment> transcript;
  std::optional<records::VideoMetadata> metadata;
};

// Copies the scenes, the transcription result's segments and the metadata
// (each under its own lock, one after the other).
LongVideoSnapshots take_long_video_snapshots(records::IngestionOutputs& outputs);

// Whether chunks must not overlap: a memory limit of at most 4096 MB, else a
// machine with at most 16 GB of RAM.
bool long_video_compact_chunks(const records::IngestionOptions& options, std::uint64_t ram_gb);

struct LongVideoEnrichmentRequest {
  std::string video_id;
  std::string video_path;
  ImportDbRoute db;
  std::shared_ptr<records::IngestionOutputs> outputs;
  std::optional<platform::shell::AppHandle> app;
  ChunkDescriber describe;
  bool compact = false;
};

// Writer label of the event store when the import runs on the writer.
inline constexpr std::string_view kLongVideoEventsWriteLabel = "ingestion.persist_long_video_events";

// The import's enrichment step: snapshots from the outputs, the vision
// engine of the context (recovery replies without one), compact chunks as
// the options and this machine's RAM say.
Status run_long_video_enrichment_for_import(const EnrichmentContext& context);
// Sets the import's enrichment step to the function above.
void add_long_video_enrichment_hook(ImportHooks& hooks);

// The whole run; an error only when the events cannot be stored.
Status run_long_video_enrichment_with_snapshots(const LongVideoEnrichmentRequest& request,
                                                LongVideoSnapshots snapshots);

// The metadata duration when positive, else the last scene's end, else 0.
double long_video_total_duration(const LongVideoSnapshots& snapshots);

std::vector<PlannedChunk> plan_chunks(const std::vector<records::Scene>& scenes, bool compact,
                                      double total_duration);
// The chunk's thumbnails as stored (data URLs decoded, files read); a
// thumbnail that cannot be had is left out.
std::vector<std::vector<std::uint8_t>> collect_chunk_images(const PlannedChunk& chunk,
                                                            const std::vector<records::Scene>& scenes);
std::string build_chunk_prompt(const PlannedChunk& chunk, const std::vector<records::Scene>& scenes,
                               const std::vector<records::TranscriptionSegment>& transcript,
                               double total_duration);
std::string build_summary(const PlannedChunk& chunk, const std::vector<records::Scene>& scenes,
                          const std::vector<records::TranscriptionSegment>& transcript);
std::vector<std::string> collect_keywords(std::string_view text);
// The reply made without the model, for a failed call or an unreadable reply.
ChunkAnalysisResponse recovery_chunk_response(const PlannedChunk& chunk,
                                              const std::vector<records::Scene>& scenes,
                                              const std::vector<records::TranscriptionSegment>& transcript);

// Sends "processing-progress" at once; nothing without a handle, and a
// failure to send is ignored.
void emit_processing_progress(const std::optional<platform::shell::AppHandle>& app,
                              std::string_view video_id, std::string_view phase,
                              std::string_view message, std::optional<double> progress,
                              std::optional<std::string_view> log);

}  // namespace zarvo::ingestion::persist
