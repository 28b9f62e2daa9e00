// What is already stored for a video, handed back in the pipeline's own
// record types: its face appearances and its scenes. (The transcript's
// read-back lives with the transcript rows.)
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "records/records.h"
#include "storage/scene.h"

namespace zarvo::ingestion::persist {

// In ascending time. Boxes, embeddings and source frame paths are not
// stored with the rows, so they come back empty; a NULL image path comes
// back empty.
Result<std::vector<records::FaceAppearance>> get_all_faces(db::DbPool& pool, std::string_view video_id);

// The compressed list when readable, else the legacy rows, in the loader's
// order. Frame numbers that are absent or not positive come back as 0.
Result<std::vector<records::Scene>> get_all_scenes(db::DbPool& pool, std::string_view video_id);

// One stored scene as the pipeline's record.
records::Scene scene_from_stored(const storage::Scene& stored);

}  // namespace zarvo::ingestion::persist
