// Small read-side questions over the library database that several
// subsystems share: which tables and columns exist, where the read view and
// the vector store are, stored thumbnails and a video's scenes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "storage/scene.h"

namespace zarvo::db {

using RetrySleep = std::function<void(std::chrono::milliseconds)>;

// True when a table (not a view) of that name exists. A pool acquire
// time-out is retried twice, after 100 ms and then 200 ms.
Result<bool> sqlite_table_exists(DbPool& pool, std::string_view table);
Result<bool> sqlite_table_exists(DbPool& pool, std::string_view table, const RetrySleep& sleep);

// "videos_unified" when that view (or table) exists, else "videos"; any
// failure reads through "videos".
std::string resolve_videos_read_table(DbPool& pool);
// `query_template` with every "{videos}" replaced by the read table.
std::string resolve_videos_read_query(DbPool& pool, std::string_view query_template);

// The "lancedb" folder beside the main database file.
Result<std::filesystem::path> resolve_lancedb_path_from_db(DbPool& pool);

// The stored image bytes of a thumbnail; "Thumbnail not found" when absent.
Result<std::vector<std::uint8_t>> get_thumbnail(DbPool& pool, std::string_view id);

// True when `table` has a column named exactly `column`; false for a table
// that does not exist.
Result<bool> table_has_column(DbPool& pool, std::string_view table, std::string_view column);

// The id inside "zarvo://thumbnail/<id>[/...]", a view into `reference`.
std::optional<std::string_view> extract_zarvo_thumbnail_id(std::string_view reference);

// A video's scenes ordered by start time: the compressed list when it has
// a readable one, else its `scenes` rows.
Result<std::vector<storage::Scene>> load_video_scenes_prefer_compressed(DbPool& pool,
                                                                        std::string_view video_id);

// How many scenes the video has stored: the compressed list's count when a
// row exists (below 1 gives 0), else its `scenes` rows, else 0.
Result<std::uint64_t> count_video_scenes_prefer_compressed(DbPool& pool, std::string_view video_id);

// A JSON array of strings, unchanged; anything else gives the empty list.
std::vector<std::string> parse_legacy_collection_video_ids(const std::optional<std::string>& text);

}  // namespace zarvo::db
