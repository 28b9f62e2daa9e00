// The network-volume autotune's stored state (one row per source and domain
// in nas_autotune_source_state) and its two user settings in app_settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "db/pool.h"
#include "db/state.h"
#include "queue/nas_autotune_controller.h"

namespace zarvo::queue {

// The domain the queue worker tunes.
inline constexpr std::string_view kQueueAutotuneDomain = "queue";
// Rows older than this no longer speak for their source.
inline constexpr std::int64_t kRecentAutotuneWindowSecs = 600;

struct NasAutotuneSettings {
  bool enabled = true;
  NasAutotuneAggressiveness aggressiveness = NasAutotuneAggressiveness::kBalanced;
  friend bool operator==(const NasAutotuneSettings&, const NasAutotuneSettings&) = default;
};

// Inserts or replaces the row of (source, domain) through the single writer;
// `updated_at` is the time the save starts.
Status save_persisted_state(const db::DbState& db, std::string_view domain,
                            std::string_view source_id, const NasAutotuneDecision& snapshot);

// Damaged values never fail a load: unreadable key texts give none,
// concurrencies 1, rates 0.0, time 0, the state "ramp_up". Only a failing
// query is an error.
Result<std::optional<NasAutotunePersistedState>> load_persisted_state(
    db::DbPool& pool, std::string_view domain, std::string_view source_id);

// Enabled and balanced unless the rows say otherwise.
Result<NasAutotuneSettings> load_nas_autotune_settings(db::DbPool& pool);

// The smallest current concurrency of the domain's rows saved in the last
// 600 seconds; none when there is no such row.
Result<std::optional<std::int64_t>> min_recent_domain_concurrency(db::DbPool& pool,
                                                                  std::string_view domain);

// The worker's job limit from those rows: 1 for a configured count of 1 or
// less (no query); else the recent minimum clamped into 1..configured, or
// the configured count when nothing usable is stored or the query fails.
std::uint64_t recommended_domain_limit(db::DbPool& pool, std::string_view domain,
                                       std::uint64_t configured_jobs);

}  // namespace zarvo::queue
