// Which process runs each video's ingestion and which process stands behind
// each queue lease owner id. A start-up asks this, not a lock file, whether
// a run it finds is another live process's: a lock can be deleted under a
// run or, on a network share, fail to reach the other machine, while a
// process's id and start time answer for themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/pool.h"
#include "db/state.h"

namespace zarvo::queue {

// A process, told apart from one that reuses its pid by its start time
// (clock ticks since boot, /proc/<pid>/stat field 22) and from processes of
// another boot or machine by the boot id and host name.
struct ProcessIdentity {
  std::int64_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::string boot_id;
  std::string host;

  // "pid/start ticks/boot id/host".
  std::string text() const;
  static std::optional<ProcessIdentity> parse(std::string_view text);
  bool operator==(const ProcessIdentity&) const = default;
};

const ProcessIdentity& this_process();

// The start time of a process that is running now; none when there is no
// such process or it has already exited (a zombie).
std::optional<std::uint64_t> running_process_start_ticks(std::int64_t pid);

enum class OwnerState {
  kLive,
  kDead,
  // On another machine: nothing here can tell, so it counts as live.
  kUnknown,
};

// An owner text that does not parse names no process that could still run.
OwnerState owner_state(std::string_view process_text);
inline bool may_be_live(std::string_view process_text) {
  return owner_state(process_text) != OwnerState::kDead;
}

// Records this process as the runner of the video (replacing any earlier
// owner). A video with no row records nothing.
Status record_video_run_owner(db::DbPool pool, std::string_view video_id);
// Forgets this process as the video's runner; another process's record stays.
Status forget_video_run_owner(db::DbPool pool, std::string_view video_id);
// The videos whose recorded runner may still be running, this process's
// own runs included.
Result<std::set<std::string>> videos_with_live_owner(db::DbPool pool);

// Ties a worker's lease owner id to this process, so a lease of a worker
// that died can be taken back at once instead of after its expiry.
Status record_lease_process(const db::DbState& db, std::string_view lease_owner);

// Forgets owner records of processes that are dead, leaving those of lease
// owners that still hold a leased or running job (stale recovery reads
// them). The number of rows removed.
Result<std::uint64_t> forget_dead_owners(const db::DbState& db);

}  // namespace zarvo::queue
