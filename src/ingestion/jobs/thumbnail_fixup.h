// Thumbnail helpers of an ingestion run: the candidate thumbnails read from
// the video row, the scene and face thumbnails filled in after the graph,
// and the packing of the run's outputs into its result bundle.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "ingestion/scheduler/context.h"
#include "records/ingestion_options.h"
#include "records/records.h"
#include "records/result_bundle.h"
#include "records/run_records.h"

namespace zarvo::ingestion::jobs {

// A scene takes a recorded thumbnail only this close to its start (inclusive).
inline constexpr double kSceneThumbnailToleranceSeconds = 0.18;

// Object records or plain path strings; anything else gives nothing.
std::vector<records::CandidateThumbnail> parse_candidate_thumbnails_json(
    const std::optional<std::string>& text);

// Drops blank paths and exact repeats; the first entry for a path wins.
void push_candidate_thumbnail_if_missing(std::vector<records::CandidateThumbnail>& list,
                                         records::CandidateThumbnail candidate);

void assign_scene_thumbnail_if_missing(records::Scene& scene,
                                       const std::vector<records::CandidateThumbnail>& records);

void map_face_source_frame_paths(const std::vector<records::CandidateThumbnail>& records,
                                 std::vector<records::FaceAppearance>& faces);

// Scenes and faces of the run against the scene thumbnails the visual
// analysis recorded; locks in the order the visual analysis takes them.
Status update_scenes_with_thumbnails(scheduler::IngestionContext& context);

// The run's outputs as a bundle of the local executor.
Result<records::IngestionResultBundle> build_local_result_bundle(
    const std::string& video_id, const records::IngestionOptions& options,
    scheduler::IngestionContext& context);

// Writes the transcript's SubRip text as the video's subtitle file in the
// workspace cache, replacing an earlier one in a single rename; the path.
Result<std::filesystem::path> write_transcription_srt_artifact(
    const platform::shell::AppHandle& app, std::string_view video_id, std::string_view srt);

// The file stem of the video's subtitle file.
std::string subtitle_file_stem(std::string_view video_id);

}  // namespace zarvo::ingestion::jobs
