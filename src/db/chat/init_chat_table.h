// Completes the chat message table of databases made before its later
// columns existed, and fills the scope of messages stored without one.
#pragma once

#include <string_view>

#include "base/result.h"
#include "db/pool.h"

namespace zarvo::db::chat {

// Adds each missing column in order, fills missing scopes and makes sure the
// two chat indexes exist. A database without the table gets no columns.
Status init_chat_table(DbPool& pool);

// Adds `column` with `declaration` when chat_messages exists and lacks it.
// Both come from the fixed list of chat columns, never from outside.
Status ensure_scope_id_column(DbPool& pool, std::string_view column, std::string_view declaration);

}  // namespace zarvo::db::chat
