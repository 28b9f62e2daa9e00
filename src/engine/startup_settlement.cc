/*
 * Works out which unfinished videos belong to processes that have ended, marks them failed and
 * removes what their runs left on disk. The caller first takes a LibraryHold, passes on whether it
 * was alone, and shares the hold once settling is over. The recorded owners are read once into
 * RunOwners, and that single reading decides both which videos are failed and which partial
 * proxies are deleted. The steps run in order: video rows, then vector rows of those videos, then
 * partial proxies, and the owner records last, since the earlier steps depend on them.
 */
#include "engine/startup_settlement.h"

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

// Takes the error number as an argument, so errno is read at the call, before the formatting here
// can change it.
Error errno_error(std::string_view what, const fs::path& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path.string(), std::generic_category().message(err)));
}

// Why a recorded runner counts as live, for the line that says a run was
// left alone.
std::string owner_description(const std::string& process_text) {
  auto owner = queue::ProcessIdentity::parse(process_text);
  if (!owner) return "an unreadable owner";
  const queue::ProcessIdentity& self = queue::this_process();
  std::string where;
  // The order of the tests matters, as a pid means something only within one boot and one pid
  // namespace. The last branch is reached only when the boot id matches and both processes share a
  // recorded namespace.
  if (queue::owner_state(process_text) == queue::OwnerState::kLive) {
    where = "still running";
  } else if (owner->boot_id != self.boot_id) {
    where = "on another machine, or this one under another name";
  } else if (owner->pid_namespace != self.pid_namespace || owner->pid_namespace.empty()) {
    where = fmt::format("in another pid namespace ({})", owner->pid_namespace.empty() ? "not recorded"
                                                                                       : owner->pid_namespace);
  } else {
    where = "not shown by this process's /proc";
  }
  return fmt::format("process {} on host \"{}\" ({})", owner->pid, owner->host, where);
}

// Whole minutes are printed as minutes and all else as seconds: 60 gives "1 minute", 600 gives "10
// minutes", 90 gives "90 seconds".
std::string minutes_text(std::chrono::seconds span) {
  if (span.count() % 60 != 0) return fmt::format("{} seconds", span.count());
  return fmt::format("{} minute{}", span.count() / 60, span.count() == 60 ? "" : "s");
}

// Whether what a video's run left may be settled: only when no other process
// holds the library, and then never while its recorded runner may be alive
// (the hold file can be deleted, or its lock not reach another machine).
class RunOwners {
 public:
  // Keeps only the owners that may still be live. A video absent from the map therefore has either
  // no record or an owner judged dead, and the two are treated alike.
  static Result<RunOwners> read(const db::DbState& db, bool alone, std::chrono::seconds stale_after) {
    RunOwners owners;
    owners.alone_ = alone;
    // The age is computed by the database and clamped at 0, so a record stamped in the future, as
    // after a clock change, counts as just refreshed rather than getting a negative age.
    ZARVO_ASSIGN_OR_RETURN(
        auto rows, db.read_pool().fetch_all(
                       "SELECT video_id, process, max(unixepoch() - updated_at, 0) FROM video_run_owners"));
    for (const auto& row : rows) {
      ZARVO_ASSIGN_OR_RETURN(auto id, row.get<std::string>(std::size_t{0}));
      ZARVO_ASSIGN_OR_RETURN(auto process, row.get<std::string>(std::size_t{1}));
      ZARVO_ASSIGN_OR_RETURN(auto age, row.get<std::int64_t>(std::size_t{2}));
      if (queue::video_owner_may_be_live(process, age, stale_after)) owners.live_.emplace(std::move(id), process);
    }
    return owners;
  }
  // Both conditions must hold. With another holder present this is false for every video, whatever
  // its record says.
  bool settleable(const std::string& video_id) const { return alone_ && !live_.contains(video_id); }
  // The recorded runner that keeps the video from being settled, if any.
  const std::string* live_owner(const std::string& video_id) const {
    // The pointer leads into the map, so it is valid only as long as this RunOwners is.
    auto it = live_.find(video_id);
    return it == live_.end() ? nullptr : &it->second;
  }
  bool alone() const { return alone_; }

 private:
  bool alone_ = false;
  std::map<std::string, std::string> live_;  // video id -> owner text
};

// One line per run left alone because of its owner: which video, whose it
// is, and what ends the wait.
void say_left_alone(const std::string& video_id, const std::string& owner, std::chrono::seconds stale_after) {
  // A run recorded under this very process gets no line, since the advice to end that process or
  // wait for it would be pointless.
  if (owner == queue::this_process().text()) return;
  ZARVO_WARN(kLogTarget,
             "video {} left as it is: its run belongs to {}, which may still be running; end that process, "
             "or wait: a start settles the run once that process has ended, or {} after the process last "
             "refreshed its record",
             video_id, owner_description(owner), minutes_text(stale_after));
}

// Runs with no job in the queue are the only ones a dead process can leave
// behind unseen: a queued, leased or paused job comes back through the
// queue's own recovery.
Result<std::vector<std::string>> abandoned_videos(const db::DbState& db, const RunOwners& owners,
                                                  std::chrono::seconds stale_after) {
  // One job in any of the four listed states is enough to keep a video out of the result; a job in
  // another state does not protect it. Sorting by id gives the report and the log a stable order.
  auto rows = db.read_pool().fetch_all(
      "SELECT id FROM videos WHERE status IN ('pending', 'processing') AND NOT EXISTS "
      "(SELECT 1 FROM ingestion_jobs j WHERE j.video_id = videos.id AND "
      "j.state IN ('queued', 'leased', 'running', 'paused')) ORDER BY id");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> ids;
  std::vector<std::string> held;
  for (const auto& row : *rows) {
    ZARVO_ASSIGN_OR_RETURN(std::string id, row.get<std::string>(std::size_t{0}));
    // Three outcomes: settle it, name the live owner in a line of its own, or collect it for one
    // shared line. The last case arises only when the library is not held alone, because a video
    // with no live owner would otherwise be settleable.
    if (owners.settleable(id)) {
      ids.push_back(std::move(id));
    } else if (const std::string* owner = owners.live_owner(id)) {
      say_left_alone(id, *owner, stale_after);
    } else {
      held.push_back(std::move(id));
    }
  }
  if (!held.empty()) {
    ZARVO_INFO(kLogTarget,
               "left {} unfinished run(s) as they are ({}): another process holds the library; a start "
               "with the library to itself settles them",
               held.size(), fmt::join(held, ", "));
  }
  return ids;
}

// Returns 0 without opening the store when there are no ids or no store file. A failed existence
// check counts as a missing file.
Result<std::uint64_t> remove_vector_rows(const fs::path& lancedb_dir, const std::vector<std::string>& ids) {
  std::error_code ec;
  if (ids.empty() || !fs::exists(lancedb_dir / vector::store::kStoreFileName, ec)) return std::uint64_t{0};
  ZARVO_ASSIGN_OR_RETURN(auto store, vector::store::Store::open(lancedb_dir));
  ZARVO_ASSIGN_OR_RETURN(auto names, store->table_names());
  std::uint64_t removed = 0;
  // One write transaction spans all tables and ids, and the first failing table or delete ends the
  // loop with its error.
  ZARVO_TRY(store->write_transaction([&]() -> Status {
    for (const std::string& name : names) {
      ZARVO_ASSIGN_OR_RETURN(auto table, store->open_table(name));
      // A table without this column cannot be filtered by video, so it is passed over.
      if (!table.schema()->has("video_id")) continue;
      for (const std::string& id : ids) {
        // The id becomes part of the filter text, so it is escaped; a quote inside it would
        // otherwise end the literal early.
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
  // The id "x" is a dummy: only the parent folder is wanted, and asking the proxy step for it
  // keeps the folder layout defined in one place.
  const fs::path folder = ingestion::steps::proxy_output_path(app_data_dir, "x").parent_path();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened, for instance because no proxy was ever made, means there is
  // nothing to remove.
  if (ec) return std::uint64_t{0};
  std::uint64_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kPartialProxySuffix)) continue;
    // "abc.mp4.partial" gives the id "abc", which is then looked up among this library's videos.
    const std::string id = name.substr(0, name.size() - kPartialProxySuffix.size());
    auto known = db.read_pool().fetch_optional("SELECT 1 FROM videos WHERE id = ?", id);
    if (!known) return std::unexpected(std::move(known.error()));
    // The owner check matters here as well, since a live process may be writing this very file.
    if (!*known || !owners.settleable(id)) continue;
    std::error_code removal;
    // remove() returns false with no error when the file is already gone; that case is neither
    // counted nor warned about.
    if (fs::remove(it->path(), removal)) {
      ++removed;
    } else if (removal) {
      ZARVO_WARN(kLogTarget, "could not remove the partial proxy {}: {}", it->path().string(), removal.message());
    }
  }
  return removed;
}

}  // namespace

// The suffix is added to the whole name, so "library.db" gets "library.db.hold" beside it.
fs::path LibraryHold::hold_file_for(const fs::path& db_path) {
  return fs::path(db_path.string() + ".hold");
}

// A read lock held through the hold's own open file: the mark that other
// holders' others_hold() looks for, since a holder cannot ask about flocks
// without giving up its own.
Status mark_holder(int fd, const fs::path& file) {
  // Zeroed start and length cover the whole file, and OFD commands require l_pid to be 0. Read
  // locks do not conflict with one another, so every holder can keep one.
  struct flock mark = {};
  mark.l_type = F_RDLCK;
  mark.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &mark) != 0) return std::unexpected(errno_error("Failed to mark the library hold", file, errno));
  return ok();
}

Result<LibraryHold> LibraryHold::acquire(const fs::path& db_path) {
  const fs::path file = hold_file_for(db_path);
  // A flock belongs to the open file, not the process, so a program started from here that
  // inherited the descriptor could keep the hold after this process ended; O_CLOEXEC prevents
  // that. O_NOFOLLOW refuses a symbolic link in the file's place.
  platform::process::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(errno_error("Failed to open the library hold file", file, errno));
  if (auto marked = mark_holder(fd.get(), file); !marked) {
    ZARVO_WARN(kLogTarget, "{}; other holders count as present", marked.error().message());
  }
  // Exclusive is tried first, and getting it is what proves that no one else holds the library.
  // EWOULDBLOCK there means some holder exists; on the shared attempt it means the holder is
  // exclusive, and only then does the code go on to the blocking call below.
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
  // Blocks until the exclusive holder shares its hold or ends. The result is not alone even if
  // that process is gone by then, so this start settles nothing.
  do {
    rc = ::flock(fd.get(), LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(errno_error("Failed to lock the library hold file", file, errno));
  return LibraryHold(std::move(fd), false);
}

// Asks whether a write lock could be placed, without placing it. Any other holder's read lock
// would conflict, while this hold's own mark does not, as it belongs to the same open file. The
// kernel sets F_UNLCK when nothing is in the way.
bool LibraryHold::others_hold() const {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd_.get(), F_OFD_GETLK, &probe) != 0) return true;
  return probe.l_type != F_UNLCK;
}

// Locking the same descriptor again converts the exclusive lock to a shared one. A hold that is
// already shared returns at once, and alone_ changes only on success, so a failed call can be
// repeated.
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
                                               bool alone, std::chrono::seconds stale_after) {
  SettlementReport report;
  ZARVO_ASSIGN_OR_RETURN(const RunOwners owners, RunOwners::read(db, alone, stale_after));
  ZARVO_ASSIGN_OR_RETURN(report.failed_videos, abandoned_videos(db, owners, stale_after));
  if (!report.failed_videos.empty()) {
    // All videos are marked in one transaction. The status test is repeated in the update, so a
    // row that has left 'pending' or 'processing' since the query is not overwritten.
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
  // Runs even when no video was failed, because a partial proxy can remain for a video whose row
  // already has another status.
  ZARVO_ASSIGN_OR_RETURN(report.partial_proxies_removed, remove_partial_proxies(db, folders.app_data_dir, owners));
  // Only now: the owners read above decided what was settled.
  if (auto forgotten = queue::forget_dead_owners(db, stale_after); !forgotten) {
    ZARVO_WARN(kLogTarget, "could not forget the owners of ended runs: {}", forgotten.error().message());
  }
  // Vector rows need no test of their own: they are removed only when some video was failed.
  if (!report.failed_videos.empty() || report.partial_proxies_removed > 0) {
    ZARVO_INFO(kLogTarget,
               "settled what interrupted runs left: {} video(s) marked failed, {} vector row(s) and {} partial "
               "proxy file(s) removed",
               report.failed_videos.size(), report.vector_rows_removed, report.partial_proxies_removed);
  }
  return report;
}

}  // namespace zarvo::engine
