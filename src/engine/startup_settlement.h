// Start-up settlement of what a killed run leaves in a library: a video row
// still 'pending' or 'processing' that no queue job holds, the vector rows
// that run had written for it, and a half-written proxy. A process holds its
// library (LibraryHold) for as long as it may run jobs there, so start-up
// settles only when it finds no other live holder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "db/state.h"
#include "platform/process/unique_fd.h"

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
// those videos and every partial proxy of the library's videos. Call it only
// with a hold that is alone(): a live process's runs look the same.
[[nodiscard]] Result<SettlementReport> settle_abandoned_runs(const db::DbState& db,
                                                             const AbandonedRunFolders& folders);

}  // namespace zarvo::engine
