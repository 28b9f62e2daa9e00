/*
 * Reads a video's saved faces and scenes back as pipeline records. Faces are built column by
 * column straight from their query, while scenes come through the storage loader and are then
 * converted one at a time. Either read fails as a whole: the first query, column or load error is
 * returned and no partial list gets out.
 */
#include "ingestion/persist/readback.h"

#include "db/records/library_reads.h"

namespace zarvo::ingestion::persist {

Result<std::vector<records::FaceAppearance>> get_all_faces(db::DbPool& pool, std::string_view video_id) {
  ZARVO_ASSIGN_OR_RETURN(
      auto rows, pool.fetch_all("SELECT id, timestamp, confidence, image_path, face_id FROM "
                                "face_appearances WHERE video_id = ? ORDER BY timestamp ASC",
                                video_id));
  std::vector<records::FaceAppearance> faces;
  faces.reserve(rows.size());
  for (const auto& row : rows) {
    records::FaceAppearance face;
    ZARVO_ASSIGN_OR_RETURN(face.id, row.get<std::string>("id"));
    ZARVO_ASSIGN_OR_RETURN(face.timestamp, row.get<double>("timestamp"));
    ZARVO_ASSIGN_OR_RETURN(face.confidence, row.get<float>("confidence"));
    ZARVO_ASSIGN_OR_RETURN(auto image_path, row.get<std::optional<std::string>>("image_path"));
    face.image_path = image_path.value_or("");
    // Unlike the image path, a NULL face id stays an absent optional, so callers can tell an
    // unassigned face from one with an id.
    ZARVO_ASSIGN_OR_RETURN(face.face_id, row.get<std::optional<std::string>>("face_id"));
    faces.push_back(std::move(face));
  }
  return faces;
}

// The stored id, people, creation time and source segment are not carried over, so a scene read
// here and saved again through stored_scene_from_run gets a new id.
records::Scene scene_from_stored(const storage::Scene& stored) {
  // Absent, 0 and -5 all give 0, while 120 stays 120; the presence test must come before the
  // dereference.
  auto frame = [](const std::optional<std::int64_t>& value) -> std::int64_t {
    return value && *value > 0 ? *value : 0;
  };
  records::Scene scene;
  scene.start_time = stored.start_time;
  scene.end_time = stored.end_time;
  scene.title = stored.title;
  scene.summary = stored.summary;
  scene.vision_description = stored.vision_description;
  scene.thumbnail_path = stored.thumbnail_path;
  scene.tags = stored.tags;
  scene.thumbnail_timestamp = stored.thumbnail_timestamp;
  scene.start_frame = frame(stored.start_frame);
  scene.end_frame = frame(stored.end_frame);
  return scene;
}

Result<std::vector<records::Scene>> get_all_scenes(db::DbPool& pool, std::string_view video_id) {
  ZARVO_ASSIGN_OR_RETURN(auto stored, db::load_video_scenes_prefer_compressed(pool, video_id));
  std::vector<records::Scene> scenes;
  scenes.reserve(stored.size());
  for (const auto& s : stored) scenes.push_back(scene_from_stored(s));
  return scenes;
}

}  // namespace zarvo::ingestion::persist
