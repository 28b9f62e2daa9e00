/*
 * Cleans up thumbnail records and uses them to fill gaps in a run's scenes and faces, and turns
 * the run's outputs into a result bundle and a subtitle file. Scenes and faces share one
 * nearest-in-time search, but a scene also demands a close match while a face accepts whatever is
 * nearest. Values already present are kept. The fixup changes the run's shared outputs in place,
 * so it has to run before the bundle is built for the bundle to show the filled paths.
 */
#include "ingestion/jobs/thumbnail_fixup.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "storage/workspace_paths.h"

namespace zarvo::ingestion::jobs {
namespace {

namespace fs = std::filesystem;

// An empty string counts as blank too, since the search then finds nothing and returns npos.
bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Index of the record nearest to `time`; the earlier one on equal distance.
std::optional<std::size_t> nearest_record(const std::vector<records::CandidateThumbnail>& records,
                                          double time) {
  std::optional<std::size_t> best;
  double best_distance = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const double d = std::fabs(records[i].timestamp - time);
    // The strict comparison is what keeps the earlier record on a tie; with <= the later one would
    // win.
    if (!best || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace

std::vector<records::CandidateThumbnail> parse_candidate_thumbnails_json(
    const std::optional<std::string>& text) {
  std::vector<records::CandidateThumbnail> out;
  if (!text || is_blank(*text)) return out;
  // With exceptions turned off, malformed text yields a discarded value. That is not an array, so
  // the next test turns it into an empty list.
  const nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_array()) return out;
  // The shape is decided for the whole array before anything is read, so one odd element, or a mix
  // of objects and strings, rejects the list instead of giving part of it. An empty array passes
  // this test and yields an empty list.
  const bool all_objects = std::all_of(value.begin(), value.end(), [](const nlohmann::json& e) {
    return e.is_object() && e.contains("path") && e["path"].is_string() &&
           e.contains("timestamp") && e["timestamp"].is_number();
  });
  if (all_objects) {
    for (const auto& e : value) {
      std::string path = e["path"].get<std::string>();
      if (is_blank(path)) continue;
      out.push_back({std::move(path), e["timestamp"].get<double>()});
    }
    return out;
  }
  const bool all_strings = std::all_of(value.begin(), value.end(),
                                       [](const nlohmann::json& e) { return e.is_string(); });
  if (!all_strings) return out;
  for (const auto& e : value) {
    std::string path = e.get<std::string>();
    // Plain strings carry no time, so each gets timestamp 0.0 and will look close only to scenes
    // that start near zero.
    if (!is_blank(path)) out.push_back({std::move(path), 0.0});
  }
  return out;
}

void push_candidate_thumbnail_if_missing(std::vector<records::CandidateThumbnail>& list,
                                         records::CandidateThumbnail candidate) {
  if (is_blank(candidate.path)) return;
  for (const auto& existing : list) {
    if (existing.path == candidate.path) return;
  }
  list.push_back(std::move(candidate));
}

void assign_scene_thumbnail_if_missing(records::Scene& scene,
                                       const std::vector<records::CandidateThumbnail>& records) {
  if (scene.thumbnail_path || records.empty()) return;
  const auto index = nearest_record(records, scene.start_time);
  if (!index) return;
  const auto& record = records[*index];
  const double difference = std::fabs(record.timestamp - scene.start_time);
  // A NaN difference fails the comparison and leaves the scene alone.
  if (!(difference <= kSceneThumbnailToleranceSeconds)) return;
  scene.thumbnail_path = record.path;
  scene.thumbnail_timestamp = record.timestamp;
}

void map_face_source_frame_paths(const std::vector<records::CandidateThumbnail>& records,
                                 std::vector<records::FaceAppearance>& faces) {
  if (records.empty()) return;
  for (auto& face : faces) {
    if (!is_blank(face.source_frame_path)) continue;
    // There is no distance limit here. A lone record serves every face that lacks a path, whatever
    // its time, and needs no search.
    const auto index = records.size() == 1 ? std::optional<std::size_t>(0)
                                           : nearest_record(records, face.timestamp);
    if (index) face.source_frame_path = records[*index].path;
  }
}

Status update_scenes_with_thumbnails(scheduler::IngestionContext& context) {
  auto& outputs = *context.outputs;
  // Each lock is held until the function returns, so the records cannot change while scenes and
  // faces are matched against them. Keep the order records, scenes, faces.
  auto records = outputs.chapter_thumbnails.lock();
  if (records.value.empty()) return ok();
  auto scenes = outputs.scenes.lock();
  // Without scenes the function ends here, before the faces are looked at, so their source frames
  // stay as they are.
  if (scenes.value.empty()) return ok();
  for (auto& scene : scenes.value) assign_scene_thumbnail_if_missing(scene, records.value);
  auto faces = outputs.face_appearances.lock();
  map_face_source_frame_paths(records.value, faces.value);
  return ok();
}

Result<records::IngestionResultBundle> build_local_result_bundle(
    const std::string& video_id, const records::IngestionOptions& options,
    scheduler::IngestionContext& context) {
  return records::IngestionResultBundle::from_outputs_for_worker(
      records::WorkerProvenance::local("local-inline"), std::nullopt, video_id, context.video_path,
      options, *context.outputs);
}

// Works byte by byte: "ab c/é" becomes "ab_c___", as é takes two bytes in UTF-8. Slashes and dots
// are replaced as well, which keeps the result a single path component.
std::string subtitle_file_stem(std::string_view video_id) {
  if (video_id.empty()) return "transcription";
  std::string stem(video_id);
  for (char& c : stem) {
    // isalnum is undefined for negative values, which a plain char may hold; the 0x80 bound also
    // stops a locale from letting other letters through.
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (u < 0x80 && std::isalnum(u)) || c == '-';
    if (!keep) c = '_';
  }
  return stem;
}

Result<fs::path> write_transcription_srt_artifact(const platform::shell::AppHandle& app,
                                                  std::string_view video_id,
                                                  std::string_view srt) {
  auto root = storage::active_workspace_root(app);
  if (!root) return std::unexpected(root.error());
  const fs::path folder = *root / "cache" / "subtitles";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return make_error(fmt::format("failed to create subtitle artifact directory {}: {}",
                                  folder.string(), ec.message()));
  }
  const std::string stem = subtitle_file_stem(video_id);
  const fs::path final_path = folder / (stem + ".srt");
  // The temporary file sits in the same folder so the later rename stays within one directory, and
  // the random part keeps two writers for the same video off each other's file.
  const fs::path temp_path = folder / (stem + "." + base::uuid_v4() + ".srt.tmp");
  {
    // The inner block closes the stream before the rename. Binary mode keeps line endings exactly
    // as the caller passed them.
    std::ofstream out(temp_path, std::ios::binary | std::ios::trunc);
    out.write(srt.data(), static_cast<std::streamsize>(srt.size()));
    // Flushing first brings buffered write errors into the check below. A failed open has already
    // set the stream's fail state, so it is reported there as well.
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp_path, ignored);
      return make_error(fmt::format("failed to write subtitle temp artifact {}: {}",
                                    temp_path.string(), std::strerror(errno)));
    }
  }
  // rename replaces an existing file in one step, so readers never find the
  // subtitle missing between a delete and the move.
  fs::rename(temp_path, final_path, ec);
  if (ec) {
    // A separate code keeps the rename error in ec for the message, whatever the removal does.
    std::error_code ignored;
    fs::remove(temp_path, ignored);
    return make_error(fmt::format("failed to publish subtitle artifact {}: {}",
                                  final_path.string(), ec.message()));
  }
  return final_path;
}

}  // namespace zarvo::ingestion::jobs
