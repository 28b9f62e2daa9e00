#include "engine/startup_settlement.h"

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "db/sqlite/transaction.h"
#include "ingestion/steps/proxy_task.h"
#include "queue/run_owners.h"
#include "vector/faces/face_embeddings.h"
#include "vector/store/store.h"

namespace zarvo::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "zarvo::engine::startup_settlement";
constexpr std::chrono::seconds kSettleWriteLimit{30};
constexpr std::string_view kPartialProxySuffix = ".mp4.partial";
constexpr std::string_view kInterruptedMessage =
    "Interrupted: the process that was processing this video stopped before it finished";

Error errno_error(std::string_view what, const fs::path& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path.string(), std::generic_category().message(err)));
}

// Whether what a video's run left may be settled: never while its recorded
// runner may be alive; with no runner recorded (a run of an older build, or
// one that had not yet recorded itself) only when no other process holds
// the library.
class RunOwners {
 public:
  static Result<RunOwners> read(const db::DbState& db, bool alone) {
    RunOwners owners;
    owners.alone_ = alone;
    ZARVO_ASSIGN_OR_RETURN(auto rows, db.read_pool().fetch_all("SELECT video_id, process FROM video_run_owners"));
    for (const auto& row : rows) {
      ZARVO_ASSIGN_OR_RETURN(auto id, row.get<std::string>(std::size_t{0}));
      ZARVO_ASSIGN_OR_RETURN(auto process, row.get<std::string>(std::size_t{1}));
      (queue::may_be_live(process) ? owners.live_ : owners.dead_).insert(std::move(id));
    }
    return owners;
  }
  bool settleable(const std::string& video_id) const {
    if (live_.contains(video_id)) return false;
    return alone_ || dead_.contains(video_id);
  }

 private:
  bool alone_ = false;
  std::set<std::string> live_;
  std::set<std::string> dead_;
};

// Runs with no job in the queue are the only ones a dead process can leave
// behind unseen: a queued, leased or paused job comes back through the
// queue's own recovery.
Result<std::vector<std::string>> abandoned_videos(const db::DbState& db, const RunOwners& owners) {
  auto rows = db.read_pool().fetch_all(
      "SELECT id FROM videos WHERE status IN ('pending', 'processing') AND NOT EXISTS "
      "(SELECT 1 FROM ingestion_jobs j WHERE j.video_id = videos.id AND "
      "j.state IN ('queued', 'leased', 'running', 'paused')) ORDER BY id");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> ids;
  for (const auto& row : *rows) {
    ZARVO_ASSIGN_OR_RETURN(std::string id, row.get<std::string>(std::size_t{0}));
    if (owners.settleable(id)) ids.push_back(std::move(id));
  }
  return ids;
}

Result<std::uint64_t> remove_vector_rows(const fs::path& lancedb_dir, const std::vector<std::string>& ids) {
  std::error_code ec;
  if (ids.empty() || !fs::exists(lancedb_dir / vector::store::kStoreFileName, ec)) return std::uint64_t{0};
  ZARVO_ASSIGN_OR_RETURN(auto store, vector::store::Store::open(lancedb_dir));
  ZARVO_ASSIGN_OR_RETURN(auto names, store->table_names());
  std::uint64_t removed = 0;
  ZARVO_TRY(store->write_transaction([&]() -> Status {
    for (const std::string& name : names) {
      ZARVO_ASSIGN_OR_RETURN(auto table, store->open_table(name));
      if (!table.schema()->has("video_id")) continue;
      for (const std::string& id : ids) {
        ZARVO_ASSIGN_OR_RETURN(
            std::uint64_t n,
            table.delete_rows(fmt::format("video_id = '{}'", vector::escape_lance_literal(id))));
        removed += n;
      }
    }
    return ok();
  }));
  return removed;
}

// A partial proxy is named after its video; only this library's videos are
// touched, since other libraries share the proxies folder.
Result<std::uint64_t> remove_partial_proxies(const db::DbState& db, const fs::path& app_data_dir,
                                             const RunOwners& owners) {
  const fs::path folder = ingestion::steps::proxy_output_path(app_data_dir, "x").parent_path();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::uint64_t{0};
  std::uint64_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kPartialProxySuffix)) continue;
    const std::string id = name.substr(0, name.size() - kPartialProxySuffix.size());
    auto known = db.read_pool().fetch_optional("SELECT 1 FROM videos WHERE id = ?", id);
    if (!known) return std::unexpected(std::move(known.error()));
    if (!*known || !owners.settleable(id)) continue;
    std::error_code removal;
    if (fs::remove(it->path(), removal)) {
      ++removed;
    } else if (removal) {
      ZARVO_WARN(kLogTarget, "could not remove the partial proxy {}: {}", it->path().string(), removal.message());
    }
  }
  return removed;
}

}  // namespace

fs::path LibraryHold::hold_file_for(const fs::path& db_path) {
  return fs::path(db_path.string() + ".hold");
}

Result<LibraryHold> LibraryHold::acquire(const fs::path& db_path) {
  const fs::path file = hold_file_for(db_path);
  platform::process::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(errno_error("Failed to open the library hold file", file, errno));
  for (int operation : {LOCK_EX | LOCK_NB, LOCK_SH | LOCK_NB}) {
    int rc;
    do {
      rc = ::flock(fd.get(), operation);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return LibraryHold(std::move(fd), (operation & LOCK_EX) != 0);
    if (errno != EWOULDBLOCK) return std::unexpected(errno_error("Failed to lock the library hold file", file, errno));
  }
  // Another process is between its exclusive settling and its shared hold.
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(errno_error("Failed to lock the library hold file", file, errno));
  return LibraryHold(std::move(fd), false);
}

Status LibraryHold::share() {
  if (!alone_) return ok();
  int rc;
  do {
    rc = ::flock(fd_.get(), LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return make_error(fmt::format("Failed to share the library hold: {}", std::generic_category().message(errno)));
  alone_ = false;
  return ok();
}

Result<SettlementReport> settle_abandoned_runs(const db::DbState& db, const AbandonedRunFolders& folders,
                                               bool alone) {
  SettlementReport report;
  ZARVO_ASSIGN_OR_RETURN(const RunOwners owners, RunOwners::read(db, alone));
  ZARVO_ASSIGN_OR_RETURN(report.failed_videos, abandoned_videos(db, owners));
  if (!report.failed_videos.empty()) {
    ZARVO_TRY(db.write_tx("engine.settle_abandoned_runs", kSettleWriteLimit,
                          [&ids = report.failed_videos](db::sqlite::Transaction& tx) -> Status {
                            for (const std::string& id : ids) {
                              ZARVO_TRY(tx.execute(
                                  "UPDATE videos SET status = 'failed', status_message = ?, "
                                  "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND status IN ('pending', 'processing')",
                                  std::string(kInterruptedMessage), id));
                            }
                            return ok();
                          }));
    ZARVO_ASSIGN_OR_RETURN(report.vector_rows_removed, remove_vector_rows(folders.lancedb_dir, report.failed_videos));
  }
  ZARVO_ASSIGN_OR_RETURN(report.partial_proxies_removed, remove_partial_proxies(db, folders.app_data_dir, owners));
  // Only now: the owners read above decided what was settled.
  if (auto forgotten = queue::forget_dead_owners(db); !forgotten) {
    ZARVO_WARN(kLogTarget, "could not forget the owners of ended runs: {}", forgotten.error().message());
  }
  if (!report.failed_videos.empty() || report.partial_proxies_removed > 0) {
    ZARVO_INFO(kLogTarget,
               "settled what interrupted runs left: {} video(s) marked failed, {} vector row(s) and {} partial "
               "proxy file(s) removed",
               report.failed_videos.size(), report.vector_rows_removed, report.partial_proxies_removed);
  }
  return report;
}

}  // namespace zarvo::engine
