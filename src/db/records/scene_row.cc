/*
 * Fills a scene field by field from one row, handling a failed read in two ways. Most columns go
 * through the macro, which returns the first error at once, so the order of the lines decides
 * which error is reported; the tags and the source segment drop theirs and fall back.
 */
#include "db/records/scene_row.h"

#include <optional>
#include <string>

namespace zarvo::db {

Result<storage::Scene> scene_from_row(const sqlite::Row& row) {
  auto tags_text = row.get<std::optional<std::string>>("tags");
  // NULL and a failed read both become the same fallback text here, so the parser below is handed
  // a value in either case.
  std::optional<std::string> tags = tags_text ? tags_text->value_or("") : std::string();

  storage::Scene scene;
  ZARVO_ASSIGN_OR_RETURN(scene.id, row.get<std::string>("id"));
  ZARVO_ASSIGN_OR_RETURN(scene.video_id, row.get<std::string>("video_id"));
  ZARVO_ASSIGN_OR_RETURN(scene.start_time, row.get<double>("start_time"));
  ZARVO_ASSIGN_OR_RETURN(scene.end_time, row.get<double>("end_time"));
  ZARVO_ASSIGN_OR_RETURN(scene.summary, row.get<std::optional<std::string>>("summary"));
  ZARVO_ASSIGN_OR_RETURN(scene.title, row.get<std::optional<std::string>>("title"));
  ZARVO_ASSIGN_OR_RETURN(scene.vision_description,
                         row.get<std::optional<std::string>>("vision_description"));
  ZARVO_ASSIGN_OR_RETURN(scene.thumbnail_path,
                         row.get<std::optional<std::string>>("thumbnail_path"));
  ZARVO_ASSIGN_OR_RETURN(scene.thumbnail_timestamp,
                         row.get<std::optional<double>>("thumbnail_timestamp"));
  ZARVO_ASSIGN_OR_RETURN(scene.rating, row.get<std::optional<std::int64_t>>("rating"));
  ZARVO_ASSIGN_OR_RETURN(scene.start_frame, row.get<std::optional<std::int64_t>>("start_frame"));
  ZARVO_ASSIGN_OR_RETURN(scene.end_frame, row.get<std::optional<std::int64_t>>("end_frame"));
  ZARVO_ASSIGN_OR_RETURN(scene.created_at, row.get<std::optional<std::string>>("created_at"));
  scene.tags = storage::parse_string_array_json(tags);
  // Without the macro a failed read is not returned: the field just keeps the default it was built
  // with.
  auto segment = row.get<std::optional<std::string>>("source_segment_id");
  if (segment) scene.source_segment_id = std::move(*segment);
  return scene;
}

}  // namespace zarvo::db
