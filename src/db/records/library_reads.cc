/*
 * Answers read-only questions about the library through the pool's one-statement shorthands. Since
 * each statement borrows a connection separately, an answer built from several statements is not
 * one snapshot. The two scene functions look at the video's row in video_scene_data first and turn
 * to the scenes table only afterwards, testing that it exists because a missing table counts as no
 * scenes.
 */
#include "db/records/library_reads.h"

#include <algorithm>
#include <compare>
#include <thread>

#include "base/log.h"
#include "db/records/scene_codec.h"
#include "db/records/scene_row.h"
#include "db/sqlite/errors.h"
#include "storage/scene_storage.h"

namespace zarvo::db {
namespace {

constexpr std::string_view kThumbnailScheme = "zarvo://thumbnail/";
constexpr int kTableExistsAttempts = 3;
constexpr std::chrono::milliseconds kFirstRetryWait{100};

void sleep_for(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

}  // namespace

Result<bool> sqlite_table_exists(DbPool& pool, std::string_view table) {
  return sqlite_table_exists(pool, table, sleep_for);
}

// The sleep function is a parameter, so a caller can replace the real waiting between attempts.
Result<bool> sqlite_table_exists(DbPool& pool, std::string_view table, const RetrySleep& sleep) {
  std::chrono::milliseconds wait = kFirstRetryWait;
  for (int attempt = 0;; ++attempt) {
    auto count = pool.fetch_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", table);
    if (count) return *count > 0;
    // Errors other than a pool time-out are returned at once. Each attempt can itself wait for the
    // full acquire timeout, so with the default 180 s, three time-outs block for 540 s plus 300 ms
    // of sleep.
    if (!sqlite::is_pool_timed_out(count.error()) || attempt + 1 >= kTableExistsAttempts) {
      return std::unexpected(count.error());
    }
    sleep(wait);
    wait *= 2;
  }
}

std::string resolve_videos_read_table(DbPool& pool) {
  // Views count here, unlike in sqlite_table_exists(), and a pool time-out is not retried but
  // falls back to "videos".
  auto count = pool.fetch_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE name = ? AND type IN ('table', 'view')",
      "videos_unified");
  return count && *count > 0 ? "videos_unified" : "videos";
}

std::string resolve_videos_read_query(DbPool& pool, std::string_view query_template) {
  constexpr std::string_view kPlaceholder = "{videos}";
  std::string table = resolve_videos_read_table(pool);
  std::string out;
  std::size_t from = 0;
  for (auto at = query_template.find(kPlaceholder); at != std::string_view::npos;
       at = query_template.find(kPlaceholder, from)) {
    out.append(query_template.substr(from, at - from)).append(table);
    // The search goes on in the template and not in the output, so inserted text is never scanned
    // again. For "FROM {videos} v" the match is at 5, from becomes 13, and the tail " v" is
    // appended after the loop.
    from = at + kPlaceholder.size();
  }
  out.append(query_template.substr(from));
  return out;
}

Result<std::filesystem::path> resolve_lancedb_path_from_db(DbPool& pool) {
  ZARVO_ASSIGN_OR_RETURN(auto rows, pool.fetch_all("PRAGMA database_list"));
  for (const auto& row : rows) {
    ZARVO_ASSIGN_OR_RETURN(auto name, row.get<std::string>("name"));
    if (name != "main") continue;
    ZARVO_ASSIGN_OR_RETURN(auto file, row.get<std::optional<std::string>>("file"));
    // SQLite reports an empty file name for an in-memory database, which has no folder to hold the
    // store; this ends in the error below.
    if (!file || file->empty()) break;
    std::filesystem::path path(*file);
    if (!path.has_parent_path()) {
      return make_error("cannot resolve the vector-store path from the SQLite database file " +
                        *file);
    }
    return path.parent_path() / "lancedb";
  }
  return make_error(
      "cannot resolve the vector-store path: the main SQLite database file is unavailable");
}

Result<std::vector<std::uint8_t>> get_thumbnail(DbPool& pool, std::string_view id) {
  ZARVO_ASSIGN_OR_RETURN(auto row,
                         pool.fetch_optional("SELECT data FROM thumbnails WHERE id = ?", id));
  // The separate error kind lets callers tell an absent thumbnail from a failed query.
  if (!row) return make_error("Thumbnail not found", ErrorKind::kNotFound);
  return row->get<sqlite::Blob>("data");
}

Result<bool> table_has_column(DbPool& pool, std::string_view table, std::string_view column) {
  // The table name is bound, never spliced into the statement.
  ZARVO_ASSIGN_OR_RETURN(auto rows, pool.fetch_all("SELECT name FROM pragma_table_info(?)", table));
  for (const auto& row : rows) {
    auto name = row.get<std::string>("name");
    // The comparison is case-sensitive, although SQL column names are not: asking for "Title" does
    // not find a column declared as "title".
    if (name && *name == column) return true;
  }
  return false;
}

std::optional<std::string_view> extract_zarvo_thumbnail_id(std::string_view reference) {
  if (!reference.starts_with(kThumbnailScheme)) return std::nullopt;
  std::string_view rest = reference.substr(kThumbnailScheme.size());
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return std::nullopt;
  return rest;
}

Result<std::vector<storage::Scene>> load_video_scenes_prefer_compressed(
    DbPool& pool, std::string_view video_id) {
  ZARVO_ASSIGN_OR_RETURN(
      auto row,
      pool.fetch_optional("SELECT compressed_scenes FROM video_scene_data WHERE video_id = ?",
                          video_id));
  if (row) {
    ZARVO_ASSIGN_OR_RETURN(auto bytes, row->get<std::optional<sqlite::Blob>>(std::size_t{0}));
    // A NULL or empty blob counts as having no list, so the scenes table is read instead.
    if (bytes && !bytes->empty()) {
      auto list = storage::CompressedSceneList::decompress(*bytes);
      // A list that decompresses is final even when it holds no scenes; the table is not consulted
      // then.
      if (list) {
        // Scenes with equal start times keep their stored order. std::strong_order also ranks a
        // floating-point NaN, which a plain < would leave unordered and so break the sort's
        // precondition.
        std::stable_sort(list->scenes.begin(), list->scenes.end(),
                         [](const storage::Scene& a, const storage::Scene& b) {
                           return std::strong_order(a.start_time, b.start_time) < 0;
                         });
        return std::move(list->scenes);
      }
      // An unreadable list is only logged, and loading continues with the scenes table.
      ZARVO_WARN("zarvo_db::db", "load_video_scenes_prefer_compressed: failed to decompress scenes for "
                       "video {}: {}", video_id, list.error().message());
    }
  }
  ZARVO_ASSIGN_OR_RETURN(auto has_scenes, sqlite_table_exists(pool, "scenes"));
  if (!has_scenes) return std::vector<storage::Scene>{};
  ZARVO_ASSIGN_OR_RETURN(
      auto rows,
      pool.fetch_all("SELECT id, video_id, start_time, end_time, summary, title, "
                     "vision_description, thumbnail_path, thumbnail_timestamp, tags, rating, "
                     "start_frame, end_frame, created_at FROM scenes WHERE video_id = ? "
                     "ORDER BY start_time ASC",
                     video_id));
  std::vector<storage::Scene> scenes;
  for (const auto& r : rows) {
    ZARVO_ASSIGN_OR_RETURN(auto scene, scene_from_row(r));
    scenes.push_back(std::move(scene));
  }
  return scenes;
}

Result<std::uint64_t> count_video_scenes_prefer_compressed(DbPool& pool, std::string_view video_id) {
  ZARVO_ASSIGN_OR_RETURN(
      auto row, pool.fetch_optional("SELECT scene_count FROM video_scene_data WHERE video_id = ?", video_id));
  if (row) {
    ZARVO_ASSIGN_OR_RETURN(auto count, row->get<std::optional<std::int64_t>>(std::size_t{0}));
    // An existing row settles the count without its blob being opened: NULL, 0 or -3 all give 0.
    // The loader differs, as it also falls back to the table when the blob is empty or unreadable.
    return count && *count > 0 ? static_cast<std::uint64_t>(*count) : 0;
  }
  ZARVO_ASSIGN_OR_RETURN(auto has_scenes, sqlite_table_exists(pool, "scenes"));
  if (!has_scenes) return std::uint64_t{0};
  ZARVO_ASSIGN_OR_RETURN(auto count,
                         pool.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM scenes WHERE video_id = ?", video_id));
  return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

std::vector<std::string> parse_legacy_collection_video_ids(
    const std::optional<std::string>& text) {
  // Shares the parser for scene tags, so a change to that parser also changes how these ids are
  // read.
  return parse_scene_tags_json(text);
}

}  // namespace zarvo::db
