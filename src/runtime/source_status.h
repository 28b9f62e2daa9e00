// Status changes of a media source ("active", "disconnected"): the sources
// row, the operational event of a disconnection and the user-interface event.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "db/pool.h"
#include "platform/shell/app_handle.h"

namespace zarvo::runtime {

// Sets the status and updated_at; last_seen_at too unless the new status is
// exactly "disconnected". A missing source changes nothing and succeeds.
Status transition_source_status(const db::DbPool& pool, std::string_view source_id,
                                std::string_view status);

// "disconnected", then an operational event (its failure ignored), then the
// "source-disconnected" event when `app` is given.
Status mark_source_disconnected(const db::DbPool& pool, std::string_view source_id,
                                std::string_view reason,
                                const std::optional<platform::shell::AppHandle>& app);

// Emits "source-disconnected" {at, reason, sourceId}; a failed emit is ignored.
void emit_source_disconnected_event(const platform::shell::AppHandle& app,
                                    std::string_view source_id, std::string_view reason);

}  // namespace zarvo::runtime
