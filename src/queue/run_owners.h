// Which process runs each video's ingestion and which process stands behind
// each queue lease owner id. A start-up asks this, not a lock file, whether
// a run it finds is another live process's: a lock can be deleted under a
// run or, on a network share, fail to reach the other machine, while a
// process's id and start time answer for themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "concurrency/periodic_task.h"
#include "db/pool.h"
#include "db/state.h"

namespace zarvo::queue {

// A process, told apart from one that reuses its pid by its start time
// (clock ticks since boot, /proc/<pid>/stat field 22), from processes of
// another boot or machine by the boot id and host name, and from processes
// whose pid means something else here by its pid namespace.
struct ProcessIdentity {
  std::int64_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::string boot_id;
  // As /proc/self/ns/pid names it ("pid:[4026531836]"); empty when it could
  // not be read, and in records written before it was kept.
  std::string pid_namespace;
  std::string host;

  // "pid/start ticks/boot id/pid namespace/host", the namespace "-" when
  // unknown; the older "pid/start ticks/boot id/host" still parses.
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
  // On another machine, in another pid namespace, or hidden from this
  // process's /proc: nothing here can tell, so it counts as live.
  kUnknown,
};

// What this process can see of a pid in its own pid namespace.
enum class PidSight {
  kRunning,     // /proc/<pid>/stat read: its start ticks are known
  kNoProcess,   // no process has that pid (kill(pid, 0) says ESRCH)
  kHidden,      // there is one, but /proc does not show it (hidepid)
};
struct PidLookup {
  PidSight sight = PidSight::kNoProcess;
  std::uint64_t start_ticks = 0;  // with kRunning
};
PidLookup look_up_pid(std::int64_t pid);

// The decision itself: `self` is this process (start ticks 0 when its own
// /proc cannot be trusted; an owner recorded so is not judged by its pid
// either), `lookup` what it sees of the owner's pid. A pid
// is looked up only in the owner's own pid namespace of this very boot; a
// host name may change under a running system, so within one boot and one
// namespace it is not asked.
OwnerState judge_owner(const ProcessIdentity& owner, const ProcessIdentity& self,
                       const std::function<PidLookup(std::int64_t)>& lookup);

// An owner text that does not parse names no process that could still run.
OwnerState owner_state(std::string_view process_text);
inline bool may_be_live(std::string_view process_text) {
  return owner_state(process_text) != OwnerState::kDead;
}

// How often a live run refreshes its owner records, and how long a record
// that cannot be judged (another machine, namespace or host name) counts as
// live without a refresh: many refreshes, so a busy database or a few
// minutes of clock difference between machines do not end a live run.
inline constexpr std::chrono::seconds kOwnerRefreshInterval{60};
inline constexpr std::chrono::seconds kOwnerStaleAfter{15 * 60};

// Whether a video's recorded runner may still run: `refreshed_secs_ago` is
// how long ago its record was last written.
bool video_owner_may_be_live(std::string_view process_text, std::int64_t refreshed_secs_ago,
                             std::chrono::seconds stale_after = kOwnerStaleAfter);

// Keeps this process's video owner records fresh while it lives: a thread
// that writes their time every interval, stopped and joined on destruction.
class OwnerRefresher {
 public:
  explicit OwnerRefresher(db::DbPool pool, std::chrono::milliseconds interval = kOwnerRefreshInterval);
  ~OwnerRefresher() = default;  // the task stops and joins first
  OwnerRefresher(const OwnerRefresher&) = delete;
  OwnerRefresher& operator=(const OwnerRefresher&) = delete;

 private:
  concurrency::PeriodicTask task_;
};

// Writes the time of every video owner record of this process; the number
// of records.
Result<std::uint64_t> refresh_video_run_owners(db::DbPool pool);

// Records this process as the runner of the video (replacing any earlier
// owner). A video with no row records nothing.
Status record_video_run_owner(db::DbPool pool, std::string_view video_id);
// Forgets this process as the video's runner; another process's record stays.
Status forget_video_run_owner(db::DbPool pool, std::string_view video_id);
// The videos whose recorded runner may still be running, this process's
// own runs included.
Result<std::set<std::string>> videos_with_live_owner(db::DbPool pool,
                                                     std::chrono::seconds stale_after = kOwnerStaleAfter);

// Ties a worker's lease owner id to this process, so a lease of a worker
// that died can be taken back at once instead of after its expiry.
Status record_lease_process(const db::DbState& db, std::string_view lease_owner);

// Forgets owner records of processes that are dead (a video's also when
// unrefreshed for `stale_after`), leaving those of lease owners that still
// hold a leased or running job (stale recovery reads them). The number of
// rows removed.
Result<std::uint64_t> forget_dead_owners(const db::DbState& db,
                                         std::chrono::seconds stale_after = kOwnerStaleAfter);

}  // namespace zarvo::queue
