// The shared collector of everything one ingestion run of one video produces.
// Each field has its own lock so concurrent steps only wait on the same field.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "concurrency/locked.h"
#include "records/records.h"
#include "records/run_records.h"
#include "records/scene_map_records.h"
#include "records/transcription_types.h"

namespace zarvo::records {

using concurrency::ListLocked;
using concurrency::RwLocked;

// Fields in declaration order; a caller that locks several takes them in it.
struct IngestionOutputs {
  RwLocked<std::optional<VideoMetadata>> metadata;
  ListLocked<Scene> scenes;
  ListLocked<Scene> chapters;
  ListLocked<LongVideoChunkSummary> long_video_chunk_summaries;
  ListLocked<LongVideoEventAnchor> long_video_event_anchors;
  RwLocked<std::optional<TranscriptionResult>> transcription;
  ListLocked<TranscriptionSegment> transcription_segments;
  RwLocked<std::optional<std::string>> thumbnail_description;
  RwLocked<std::optional<std::string>> summary;
  RwLocked<std::optional<VisualPrefilterSummary>> visual_prefilter_summary;
  RwLocked<std::optional<VisualMomentPrescanState>> visual_moment_prescan;
  ListLocked<VisualMomentCandidate> visual_moment_candidates;
  RwLocked<std::optional<VideoRareEventSummary>> rare_event_summary;
  ListLocked<VideoRareEvent> rare_events;
  RwLocked<std::optional<MomentAtlasArtifact>> moment_atlas;
  // The scene boundaries the prescan's cuts make, set with its atlas: the
  // scene map's boundaries wherever the atlas is.
  RwLocked<std::vector<double>> moment_scene_boundaries;
  RwLocked<std::optional<SceneMapArtifact>> scene_map;
  RwLocked<std::vector<float>> summary_embedding;  // empty, never absent
  ListLocked<SiglipEmbedding> siglip_embeddings;
  RwLocked<std::optional<std::string>> siglip_empty_reason;
  ListLocked<ClapEmbedding> clap_embeddings;
  // Image-text rows of a staged package's frames (same fields as a vector row).
  ListLocked<SiglipEmbedding> staged_visual_vectors;
  RwLocked<std::optional<std::string>> thumbnail_path;
  ListLocked<CandidateThumbnail> candidate_thumbnails;
  ListLocked<CandidateThumbnail> chapter_thumbnails;
  ListLocked<FaceAppearance> face_appearances;
  ListLocked<ObjectEnrichmentJob> object_enrichment_jobs;
  RwLocked<std::optional<SpeechActivitySummary>> speech_activity;
  RwLocked<std::optional<std::string>> proxy_path;
  RwLocked<std::optional<std::uint64_t>> proxy_size_bytes;

  // An empty collector, shared by the run's context and its steps.
  static std::shared_ptr<IngestionOutputs> create() { return std::make_shared<IngestionOutputs>(); }

  // Records a produced proxy file: the path, then its length, each under its
  // own lock. Fails with the metadata error and changes nothing when the
  // file cannot be examined. Returns the recorded path text.
  Result<std::string> stage_proxy_artifact(const std::filesystem::path& proxy);
};

}  // namespace zarvo::records
