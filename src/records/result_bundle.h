// The versioned package in which a finished run comes back from its worker:
// a snapshot of the run's outputs plus where the media was and who ran it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "records/ingestion_options.h"
#include "records/outputs.h"

namespace zarvo::records {

// Values above kSharedPath mean remote-addressable media, passed through.
enum class MediaLocatorKind : std::uint8_t { kLocalPath = 0, kSharedPath = 1 };

struct MediaLocator {
  std::optional<std::uint64_t> size_bytes;
  std::string path;
  std::optional<std::string> remote_uri;  // never set here; carried along
  MediaLocatorKind kind = MediaLocatorKind::kLocalPath;

  // Size from the file system when readable; never fails.
  static MediaLocator from_local_path(std::string_view path);
  bool remote_addressable() const { return static_cast<std::uint8_t>(kind) > 1; }
  friend bool operator==(const MediaLocator&, const MediaLocator&) = default;
};

struct WorkerProvenance {
  std::string worker_id;  // "zarvo-{pid}-{uuid}"
  std::string executor;   // "local-inline" for the in-process executor
  std::string worker_version;
  std::string os;
  std::string arch;
  std::int64_t produced_at_ms = 0;

  static WorkerProvenance local(std::string_view executor);
};

// SHA-256 (lower-case hex) of the file length and modification time; absent
// when the metadata cannot be read. The contents are not read.
std::optional<std::string> local_file_fingerprint(const std::filesystem::path& path);

// The plain value of every outputs field, in the collector's order.
struct IngestionResultPayload {
  std::optional<VideoMetadata> metadata;
  std::vector<Scene> scenes;
  std::vector<Scene> chapters;
  std::vector<LongVideoChunkSummary> long_video_chunk_summaries;
  std::vector<LongVideoEventAnchor> long_video_event_anchors;
  std::optional<TranscriptionResult> transcription;
  std::vector<TranscriptionSegment> transcription_segments;
  std::optional<std::string> thumbnail_description;
  std::optional<std::string> summary;
  std::optional<VisualPrefilterSummary> visual_prefilter_summary;
  std::optional<VisualMomentPrescanState> visual_moment_prescan;
  std::vector<VisualMomentCandidate> visual_moment_candidates;
  std::optional<VideoRareEventSummary> rare_event_summary;
  std::vector<VideoRareEvent> rare_events;
  std::optional<MomentAtlasArtifact> moment_atlas;
  std::vector<double> moment_scene_boundaries;
  std::optional<SceneMapArtifact> scene_map;
  std::vector<float> summary_embedding;
  std::vector<SiglipEmbedding> siglip_embeddings;
  std::optional<std::string> siglip_empty_reason;
  std::vector<ClapEmbedding> clap_embeddings;
  std::optional<std::string> thumbnail_path;
  std::vector<CandidateThumbnail> candidate_thumbnails;
  std::vector<CandidateThumbnail> chapter_thumbnails;
  std::vector<FaceAppearance> face_appearances;
  std::vector<ObjectEnrichmentJob> object_enrichment_jobs;
  std::optional<SpeechActivitySummary> speech_activity;
  std::optional<std::string> proxy_path;
  std::optional<std::uint64_t> proxy_size_bytes;
  friend bool operator==(const IngestionResultPayload&, const IngestionResultPayload&) = default;
};

inline constexpr std::uint32_t kResultBundleVersion = 1;

struct IngestionResultBundle {
  std::optional<std::string> job_id;
  std::string video_id;
  MediaLocator media;
  std::optional<std::string> source_fingerprint;
  IngestionOptions options;
  WorkerProvenance provenance;
  IngestionResultPayload payload;
  std::uint32_t version = kResultBundleVersion;

  // Copies every field under its lock, all locks held together (taken in
  // declaration order) so the snapshot is consistent; the outputs are left
  // as they were.
  static IngestionResultBundle from_outputs_for_worker(WorkerProvenance provenance,
                                                       std::optional<std::string> job_id,
                                                       std::string_view video_id,
                                                       std::string_view media_path,
                                                       const IngestionOptions& options,
                                                       IngestionOutputs& outputs);

  // Moves the payload into a fresh collector; refuses any version but 1 with
  // "Unsupported ingestion result bundle version {}".
  static Result<std::shared_ptr<IngestionOutputs>> into_outputs(IngestionResultBundle bundle);
};

}  // namespace zarvo::records
