// The checks and settings upkeep that opening the database runs after the
// migrations: required view, expected indexes, face-data invalidation on a
// new face pipeline, the embedding index version, and the connection
// settings actually in force.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "db/embedding_index_version.h"
#include "db/pool.h"

namespace zarvo::db {

inline constexpr std::string_view kFacePipelineVersion = "yunet_2023mar+sface+alignment_v1";

inline constexpr std::array<std::string_view, 17> kExpectedPerformanceIndexes = {
    "idx_videos_file_path",
    "idx_videos_created_at",
    "idx_videos_status",
    "idx_scenes_video_id_start_time",
    "idx_highlights_video_id_start_time",
    "idx_transcriptions_video_id_start_time",
    "idx_face_appearances_video_id_face_id",
    "idx_face_appearances_face_id",
    "idx_face_appearances_video_id_timestamp",
    "idx_processing_steps_video_id_created_at",
    "idx_sources_watch_status",
    "idx_review_queues_sort_order",
    "idx_collections_created_at",
    "idx_people_name",
    "idx_publishers_name",
    "idx_faces_name",
    "idx_videos_status_created_at",
};

// Fails with "SchemaMismatch: ..." when the view videos_unified is missing.
Status verify_schema_strict(DbPool& pool);

// Reports missing expected indexes on standard error; fails only when the
// catalogue cannot be read.
Status verify_performance_indexes(DbPool& pool);

// Deletes every face appearance and face when the stored face pipeline
// version is not the current one, then stores the current one.
Status check_face_model_version(DbPool& pool);

// Loads the stored embedding index version into the process-wide value,
// storing "1" when the setting is absent.
Status sync_embedding_index_version(DbPool& pool);

// Prints the journal mode, synchronous level and busy timeout of a pooled
// connection and fails unless they are WAL, NORMAL and at least 5000 ms.
Status log_effective_pragmas(DbPool& pool);

}  // namespace zarvo::db
