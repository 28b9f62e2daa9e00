// The reset a rerun makes before its pipeline runs: removes earlier results
// that the coming import does not replace itself. Scenes and face
// appearances are left alone: the import replaces those in scope inside its
// own transaction, so a rerun that fails keeps them.
#pragma once

#include <string_view>

#include "base/result.h"
#include "db/pool.h"
#include "records/ingestion_options.h"

namespace zarvo::ingestion::persist {

// The object enrichment source whose rows a rerun with scene description
// replaces.
inline constexpr std::string_view kObjectEnrichmentSource = "zarvo_object_enrichment";

// With sceneDescription on: the video's object detections and tracks of the
// object enrichment source (only those lying within timeRange when one is
// set). One transaction; "Failed to clear object detections: {}" or
// "Failed to clear object tracks: {}".
Status clear_analysis_results(const db::DbPool& pool, std::string_view video_id,
                              const records::IngestionOptions& options);

}  // namespace zarvo::ingestion::persist
