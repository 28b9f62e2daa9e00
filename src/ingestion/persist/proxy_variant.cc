/*
 * Records a finished proxy file as the default variant of its video and copies the winning variant
 * onto the `videos` row. The profile name is checked first, then older defaults are cleared, the
 * variant is upserted, and the video's columns are derived again from the variants table. The work
 * runs either inside a caller's transaction or in one opened here.
 */
#include "ingestion/persist/proxy_variant.h"

#include <array>

#include <fmt/format.h>

#include "base/uuid.h"
#include "ingestion/scheduler/ready_proxy.h"

namespace zarvo::ingestion::persist {
namespace {

constexpr std::array<std::string_view, 4> kAcceptedProfiles = {"balanced", "faster",
                                                               "higher_quality", "legacy"};

// The default ready proxy first, then the newest, onto the video's columns;
// with none the columns are cleared and proxy_created_at left alone.
Status sync_video_proxy_fields(db::sqlite::Transaction& tx, std::string_view video_id) {
  // is_default is 1 or 0, so descending order puts the default first, and creation time decides
  // among the rest. datetime() brings differently written timestamps to one form before they are
  // compared, at whole seconds.
  ZARVO_ASSIGN_OR_RETURN(
      auto row,
      tx.fetch_optional("SELECT file_path, size_bytes FROM video_optimized_variants WHERE video_id = ? "
                        "AND source = 'proxy' AND status = 'ready' AND file_path IS NOT NULL "
                        "ORDER BY is_default DESC, datetime(created_at) DESC LIMIT 1",
                        video_id));
  // Both stay empty when no variant qualifies and are then bound as NULL, which is what clears the
  // columns.
  std::optional<std::string> path;
  std::optional<std::int64_t> size;
  if (row) {
    ZARVO_ASSIGN_OR_RETURN(path, row->get<std::optional<std::string>>("file_path"));
    ZARVO_ASSIGN_OR_RETURN(size, row->get<std::optional<std::int64_t>>("size_bytes"));
  }
  const std::optional<std::string_view> status =
      row ? std::optional<std::string_view>("ready") : std::nullopt;
  // Only a flag for the CASE below: the 1 is never stored. Non-NULL sets proxy_created_at to the
  // current time, so each sync that finds a ready proxy renews it, even for an unchanged path.
  const std::optional<std::int64_t> stamp = row ? std::optional<std::int64_t>(1) : std::nullopt;
  ZARVO_TRY(tx.execute("UPDATE videos SET proxy_path = ?, proxy_status = ?, proxy_size_bytes = ?, "
                       "proxy_created_at = CASE WHEN ? IS NOT NULL THEN CURRENT_TIMESTAMP ELSE "
                       "proxy_created_at END WHERE id = ?",
                       path, status, size, stamp, video_id));
  return ok();
}

}  // namespace

bool is_valid_proxy_file(const std::filesystem::path& path) {
  return scheduler::is_valid_proxy_artifact(path);
}

// Only an absent profile falls back to the default. An empty string counts as a given name and is
// refused.
Result<std::string> accepted_proxy_profile(const std::optional<std::string>& profile) {
  const std::string name = profile.value_or(std::string(kDefaultProxyProfile));
  for (std::string_view accepted : kAcceptedProfiles) {
    if (name == accepted) return name;
  }
  return make_error(fmt::format("Unknown optimized variant profile: {}", name),
                    ErrorKind::kInvalidInput);
}

Status record_proxy_variant_ready_with_tx(db::sqlite::Transaction& tx, std::string_view video_id,
                                          std::string_view file_path,
                                          const std::optional<std::string>& profile,
                                          std::optional<std::uint64_t> size_bytes) {
  ZARVO_ASSIGN_OR_RETURN(std::string name, accepted_proxy_profile(profile));
  // Runs before the upsert, which sets is_default to 1 on its own row; in the opposite order the
  // new default would be cleared as well.
  ZARVO_TRY(tx.execute("UPDATE video_optimized_variants SET is_default = 0, updated_at = "
                       "strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE video_id = ? AND source = 'proxy'",
                       video_id));
  // The fresh uuid is used only for a new row. When file_path is already stored, the conflict
  // branch rewrites that row, including size_bytes, which becomes NULL if no size was given.
  ZARVO_TRY(tx.execute(
      "INSERT INTO video_optimized_variants ( id, video_id, source, profile, status, file_path, "
      "size_bytes, width, height, fps, codec, is_default, created_at, updated_at, last_accessed_at, "
      "error_message ) VALUES (?, ?, 'proxy', ?, 'ready', ?, ?, NULL, NULL, NULL, 'h264', 1, "
      "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
      "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), NULL) ON CONFLICT(file_path) DO UPDATE SET video_id = "
      "excluded.video_id, source = 'proxy', profile = excluded.profile, status = 'ready', size_bytes "
      "= excluded.size_bytes, is_default = 1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
      "last_accessed_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), error_message = NULL",
      base::uuid_v4(), video_id, name, file_path, size_bytes));
  // Must follow the upsert: the query reads through the same transaction and so sees the row just
  // written.
  return sync_video_proxy_fields(tx, video_id);
}

Status record_proxy_variant_ready(const db::DbPool& pool, std::string_view video_id,
                                  std::string_view file_path,
                                  const std::optional<std::string>& profile,
                                  std::optional<std::uint64_t> size_bytes) {
  // Checked before the transaction so a refused name never waits for the
  // write lock.
  ZARVO_TRY(accepted_proxy_profile(profile));
  ZARVO_ASSIGN_OR_RETURN(auto tx, pool.begin());
  // An error here returns before the commit, and the cleared defaults come back with the rollback.
  ZARVO_TRY(record_proxy_variant_ready_with_tx(tx, video_id, file_path, profile, size_bytes));
  return tx.commit();
}

}  // namespace zarvo::ingestion::persist
