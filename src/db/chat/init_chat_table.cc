/*
 * Upgrades chat_messages by comparing its live column list with a fixed list, then fills scopes
 * and builds indexes through the same pool. Columns come first because the UPDATE and the scope
 * index name them; a rerun skips what is already in place.
 */
#include "db/chat/init_chat_table.h"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace zarvo::db::chat {
namespace {

constexpr std::pair<std::string_view, std::string_view> kChatColumns[] = {
    {"created_at", "DATETIME DEFAULT CURRENT_TIMESTAMP"},
    {"citations", "TEXT"},
    {"inline_tokens", "TEXT"},
    {"scope_kind", "TEXT"},
    {"scope_id", "TEXT"},
    {"payload_json", "TEXT"},
};

}  // namespace

Status ensure_scope_id_column(DbPool& pool, std::string_view column, std::string_view declaration) {
  ZARVO_ASSIGN_OR_RETURN(auto rows,
                         pool.fetch_all("SELECT name FROM pragma_table_info(?)", "chat_messages"));
  if (rows.empty()) return ok();
  for (const auto& row : rows) {
    auto name = row.get<std::string>("name");
    if (name && *name == column) return ok();
  }
  ZARVO_TRY(pool.execute(
      fmt::format("ALTER TABLE chat_messages ADD COLUMN {} {}", column, declaration)));
  return ok();
}

Status init_chat_table(DbPool& pool) {
  for (const auto& [column, declaration] : kChatColumns) {
    ZARVO_TRY(ensure_scope_id_column(pool, column, declaration));
  }
  // A message with video_id 'v7' becomes ('video', 'v7'), one without becomes ('library', NULL);
  // rows whose scope_kind is set are left alone.
  ZARVO_TRY(pool.execute(
      "UPDATE chat_messages SET scope_kind = CASE WHEN video_id IS NULL THEN 'library' "
      "ELSE 'video' END, scope_id = video_id WHERE scope_kind IS NULL"));
  ZARVO_TRY(pool.execute(
      "CREATE INDEX IF NOT EXISTS idx_chat_messages_video_id ON chat_messages(video_id)"));
  ZARVO_TRY(pool.execute(
      "CREATE INDEX IF NOT EXISTS idx_chat_messages_scope ON chat_messages(scope_kind, "
      "scope_id, id)"));
  return ok();
}

}  // namespace zarvo::db::chat
