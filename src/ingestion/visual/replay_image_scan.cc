/*
 * Feeds a video's already stored images to face detection again: it gathers image references with
 * their times from the database, loads and decodes each one, and queues the encoded bytes on the
 * face input. A reference with the thumbnail prefix names a database thumbnail, which is first
 * moved to a file if an app handle is present; other references are read as file paths. The whole
 * set is collected before the loop starts, so references rewritten during the scan do not change
 * what is being iterated. An image that cannot be loaded or decoded is skipped and the scan goes
 * on.
 */
#include "ingestion/visual/replay_image_scan.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/log.h"
#include "db/records/library_reads.h"
#include "image/decode.h"
#include "ingestion/visual/pipeline_status.h"

namespace zarvo::ingestion::visual {
namespace {

constexpr const char* kLogTarget = "app_lib::ingestion::runtime::optimized_pipeline";

// Every column that may hold a thumbnail reference. Fixed names, never
// taken from outside, and each is checked against the schema before use.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kReferenceColumns{{
    {"videos", "thumbnail_path"},
    {"scenes", "thumbnail_path"},
    {"highlights", "thumbnail_path"},
    {"faces", "thumbnail_path"},
    {"people", "thumbnail_path"},
    {"publishers", "thumbnail_path"},
    {"collections", "thumbnail_path"},
    {"face_appearances", "image_path"},
    {"face_appearances", "source_frame_path"},
    {"montage_candidates", "thumbnail_path"},
}};

// An empty file yields an empty vector, not nullopt, so it is left to the decoder to refuse it.
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Accepts two shapes: an array of strings, each given time 0.0, or an array of objects with a
// string path and a numeric timestamp. An array mixing the two passes neither test and adds
// nothing, and malformed text is ignored without throwing.
void insert_candidates(ReplayImageSet& images, const std::string& text) {
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_array()) return;
  if (std::all_of(value.begin(), value.end(), [](const auto& v) { return v.is_string(); })) {
    for (const auto& v : value) images.insert_or_assign(v.template get<std::string>(), 0.0);
  }
  // The contains checks must come before the lookups, because indexing a const JSON object with a
  // missing key is undefined.
  const bool objects = std::all_of(value.begin(), value.end(), [](const auto& v) {
    return v.is_object() && v.contains("path") && v["path"].is_string() && v.contains("timestamp") &&
           v["timestamp"].is_number();
  });
  if (objects) {
    for (const auto& v : value) {
      images.insert_or_assign(v["path"].template get<std::string>(), v["timestamp"].template get<double>());
    }
  }
}

}  // namespace

// Each path is kept once, and a later source overwrites the time set by an earlier one. A path
// used by a scene at 12.5, as the video's thumbnail and by a face appearance at 14.0 goes from
// 12.5 to 0.0 and ends at 14.0, so the order of the queries matters. A source whose query fails is
// left out and the others still count.
ReplayImageSet collect_replay_images(db::DbPool& pool, std::string_view video_id) {
  ReplayImageSet images;
  if (auto scenes = db::load_video_scenes_prefer_compressed(pool, video_id)) {
    for (const auto& s : *scenes) {
      if (s.thumbnail_path) images.insert_or_assign(*s.thumbnail_path, s.thumbnail_timestamp.value_or(s.start_time));
    }
  }
  if (auto rows = pool.fetch_all("SELECT start_time, thumbnail_path FROM highlights WHERE video_id = ?", video_id)) {
    for (const auto& r : *rows) {
      auto path = r.get<std::optional<std::string>>(std::size_t{1});
      auto start = r.get<double>(std::size_t{0});
      // The outer test on path covers a failed column read, the inner one a NULL.
      if (path && *path && start) images.insert_or_assign(**path, *start);
    }
  }
  if (auto row = pool.fetch_optional("SELECT thumbnail_path, candidate_thumbnail_paths FROM videos WHERE id = ?",
                                     video_id);
      row && *row) {
    auto thumb = (*row)->get<std::optional<std::string>>(std::size_t{0});
    if (thumb && *thumb) images.insert_or_assign(**thumb, 0.0);
    auto candidates = (*row)->get<std::optional<std::string>>(std::size_t{1});
    if (candidates && *candidates) insert_candidates(images, **candidates);
  }
  if (auto rows = pool.fetch_all("SELECT timestamp, source_frame_path FROM face_appearances WHERE video_id = ?",
                                 video_id)) {
    for (const auto& r : *rows) {
      auto path = r.get<std::optional<std::string>>(std::size_t{1});
      auto at = r.get<double>(std::size_t{0});
      if (path && *path && at) images.insert_or_assign(**path, *at);
    }
  }
  return images;
}

// Gives nullopt when the reference holds no thumbnail id or its bytes cannot be fetched, and an
// error only when storing fails. Otherwise it returns the new path, even if some of the updates
// below did not succeed.
Result<std::optional<std::string>> lazy_migrate_zarvo_thumbnail_id(const JpegStore& store, db::DbPool& pool,
                                                                   std::string_view reference) {
  const auto id = db::extract_zarvo_thumbnail_id(reference);
  if (!id) return std::optional<std::string>();
  auto bytes = db::get_thumbnail(pool, *id);
  if (!bytes) return std::optional<std::string>();
  const std::string old_reference = fmt::format("{}{}", kZarvoThumbnailPrefix, *id);
  // Storing comes before the updates, so a failure here returns with every column still holding
  // the old reference.
  ZARVO_ASSIGN_OR_RETURN(std::string new_path, store(*bytes));
  // Tables or columns absent from this schema are skipped. Update results are ignored; a column
  // left with the old reference can still be resolved, since the thumbnail itself is not deleted
  // here.
  for (const auto& [table, column] : kReferenceColumns) {
    auto has = db::table_has_column(pool, table, column);
    if (!has || !*has) continue;
    (void)pool.execute(fmt::format("UPDATE {} SET {} = ? WHERE {} = ?", table, column, column), new_path,
                       old_reference);
  }
  auto has_candidates = db::table_has_column(pool, "videos", "candidate_thumbnail_paths");
  if (has_candidates && *has_candidates) {
    (void)pool.execute(
        "UPDATE videos\n             SET candidate_thumbnail_paths = REPLACE(candidate_thumbnail_paths, ?, ?)\n"
        "             WHERE candidate_thumbnail_paths LIKE ?",
        old_reference, new_path, fmt::format("%{}%", old_reference));
  }
  return std::optional<std::string>(std::move(new_path));
}

// Expects the 1-based image number. Image 1 of 3 gives 33 and image 3 of 3 gives 99 instead of
// 100; n = 0 is treated as 1 to avoid dividing by zero.
std::uint8_t replay_scan_progress(std::size_t i, std::size_t n) {
  const double pct = static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(n, 1)) * 100.0;
  return static_cast<std::uint8_t>(std::min(99.0, std::floor(pct)));
}

void run_replay_image_scan(ReplayScanIo io) {
  const ReplayImageSet images = collect_replay_images(io.pool, io.reporting.video_id);
  const std::size_t n = images.size();
  base::print_console_line(fmt::format("[Ingestion] Replay: Found {} unique images to scan.", n));
  const bool has_app = io.reporting.app_handle.has_value();
  auto status = [&](std::uint8_t progress, std::string_view message) {
    if (has_app) io.reporting.status(records::IngestionPhase::kAnalysis, progress, message);
  };
  std::size_t i = 0;
  for (const auto& [reference, time] : images) {
    ++i;
    // Breaks rather than returns, so the final status and the release of the face input still
    // happen after an abort.
    if (abort_requested(io.abort_flag)) break;
    // Reports the first, the last and every fifth image: with 12 images, numbers 1, 5, 10 and 12.
    // Images skipped later in the loop body are counted too.
    if (i == 1 || i == n || i % 5 == 0) status(replay_scan_progress(i, n), fmt::format("Scanning image {}/{}", i, n));
    std::optional<std::vector<std::uint8_t>> bytes;
    if (reference.starts_with(kZarvoThumbnailPrefix)) {
      if (io.reporting.app_handle) {
        auto migrated = lazy_migrate_zarvo_thumbnail_id(io.store, io.pool, reference);
        if (migrated && *migrated) bytes = read_file(**migrated);
      }
      // Falls back to the database bytes when migration was not attempted, did not succeed, or
      // left a file that could not be read.
      if (!bytes) {
        auto stored = db::get_thumbnail(io.pool, std::string_view(reference).substr(kZarvoThumbnailPrefix.size()));
        if (stored) bytes = std::move(*stored);
      }
    } else {
      bytes = read_file(reference);
      if (!bytes) ZARVO_WARN(kLogTarget, "Replay: stored image {} no longer exists; skipped", reference);
    }
    if (!bytes) continue;
    // Decoding filters out unreadable images and supplies the width and height; the pixels are not
    // passed on.
    auto decoded = image::decode_image(*bytes);
    if (!decoded) continue;
    // Checked this late, so thumbnails are still migrated when face detection is off.
    if (!io.faces_enabled || !io.face_input) continue;
    // Must be read before the record is built, because that moves the bytes away.
    const std::uint64_t size = bytes->size();
    PipelineFaceResult record{.frame_id = std::nullopt,
                              .faces = {},
                              .source_frame_path = reference,
                              .timestamp = time,
                              .jpeg_bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)),
                              .width = decoded->width(),
                              .height = decoded->height()};
    (void)send_with_backpressure_blocking<PipelineFaceResult>(*io.face_input, std::move(record),
                                                              "replay_face_input", size, *io.safety);
  }
  status(99, "Image scan complete");
  // Gives up this function's hold on the face input once nothing more will be queued.
  io.face_input.reset();
}

}  // namespace zarvo::ingestion::visual
