// Start-up settlement of what a killed run leaves in a library: a video row
// still 'pending' or 'processing' that no queue job holds, the vector rows
// that run had written for it, and a half-written proxy. A process holds its
// library (LibraryHold) for as long as it may run jobs there, and records
// itself as the runner of each video it runs, so start-up settles only runs
// when it finds no other holder, and then not those whose process may live.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "db/state.h"
#include "platform/process/unique_fd.h"
#include "queue/run_owners.h"

namespace zarvo::engine {

// A flock on a file beside the library's database. The kernel drops it when
// the process ends, however it ends, so a held-by-nobody library is one in
// which no run of a live process can be going on.
class LibraryHold {
 public:
  // Takes the hold on the library whose database file is `db_path`. It is
  // exclusive when no other process holds the library, shared otherwise;
  // it waits for nothing.
  [[nodiscard]] static Result<LibraryHold> acquire(const std::filesystem::path& db_path);

  // Whether no other live process held the library when the hold was taken.
  bool alone() const { return alone_; }
  // Lets other processes take the library too (after settling).
  [[nodiscard]] Status share();
  // Whether another live process holds the library now. Each hold also
  // keeps a read lock of its own open file (an OFD lock, which a flock
  // does not see) that this asks about; true when it cannot tell.
  bool others_hold() const;

  static std::filesystem::path hold_file_for(const std::filesystem::path& db_path);

 private:
  LibraryHold(platform::process::UniqueFd fd, bool alone) : fd_(std::move(fd)), alone_(alone) {}
  platform::process::UniqueFd fd_;
  bool alone_;
};

struct AbandonedRunFolders {
  // The workspace's vector store; missing means nothing to remove there.
  std::filesystem::path lancedb_dir;
  // The shell data folder that holds proxies/.
  std::filesystem::path app_data_dir;
};

struct SettlementReport {
  std::vector<std::string> failed_videos;
  std::uint64_t vector_rows_removed = 0;
  std::uint64_t partial_proxies_removed = 0;
};

// Marks every abandoned run's video 'failed', removes the vector rows of
// those videos and the partial proxies of the library's videos. Nothing is
// settled unless `alone` (the hold found no other holder); even then a
// video whose recorded runner (queue/run_owners.h) may be alive is left
// alone, since the hold file can be deleted or its lock not reach another
// machine. A runner that cannot be judged from here counts as alive until
// its record goes unrefreshed for `stale_after`.
[[nodiscard]] Result<SettlementReport> settle_abandoned_runs(
    const db::DbState& db, const AbandonedRunFolders& folders, bool alone,
    std::chrono::seconds stale_after = queue::kOwnerStaleAfter);

}  // namespace zarvo::engine
