#include "queue/run_owners.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <limits.h>
#include <limits>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"

namespace zarvo::queue {
namespace {

using db::sqlite::Transaction;

constexpr std::string_view kLogTarget = "zarvo::queue::run_owners";
constexpr std::string_view kUnknownNamespace = "-";

constexpr std::chrono::seconds kOwnerWriteLimit{15};
// With how long ago each record was last written (never negative, should
// another machine's clock run ahead).
constexpr const char* kVideoOwnersQuery =
    "SELECT video_id, process, max(unixepoch() - updated_at, 0) FROM video_run_owners";

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

std::string read_first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) return "";
  name[HOST_NAME_MAX] = '\0';
  return name;
}

std::string read_link(const char* path) {
  char target[PATH_MAX] = {};
  const ssize_t n = ::readlink(path, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// "pid:[N]" and nothing else: the text goes between slashes of the record.
bool is_namespace_name(std::string_view text) {
  if (!text.starts_with("pid:[") || !text.ends_with("]") || text.size() <= 6) return false;
  return parse_number<std::uint64_t>(text.substr(5, text.size() - 6)).has_value();
}

ProcessIdentity current_identity() {
  ProcessIdentity self;
  self.pid = ::getpid();
  // A /proc mounted for another pid namespace (unshare -p without its own
  // /proc) shows other processes under these numbers: then no pid can be
  // looked up in it, this process's own included.
  const bool own_proc = parse_number<std::int64_t>(read_link("/proc/self")) == self.pid;
  self.start_ticks = own_proc ? running_process_start_ticks(self.pid).value_or(0) : 0;
  self.boot_id = read_first_line("/proc/sys/kernel/random/boot_id");
  self.pid_namespace = read_link("/proc/self/ns/pid");
  if (!is_namespace_name(self.pid_namespace)) self.pid_namespace.clear();
  self.host = host_name();
  return self;
}

}  // namespace

std::string ProcessIdentity::text() const {
  return fmt::format("{}/{}/{}/{}/{}", pid, start_ticks, boot_id,
                     pid_namespace.empty() ? kUnknownNamespace : std::string_view(pid_namespace), host);
}

std::optional<ProcessIdentity> ProcessIdentity::parse(std::string_view text) {
  std::vector<std::string_view> parts;
  for (int i = 0; i < 3; ++i) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    parts.push_back(text.substr(0, slash));
    text.remove_prefix(slash + 1);
  }
  ProcessIdentity identity;
  auto pid = parse_number<std::int64_t>(parts[0]);
  auto ticks = parse_number<std::uint64_t>(parts[1]);
  if (!pid || *pid <= 0 || !ticks) return std::nullopt;
  identity.pid = *pid;
  identity.start_ticks = *ticks;
  identity.boot_id = std::string(parts[2]);
  // A host name has no slash, so a fourth one marks the namespace field.
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    const std::string_view space = text.substr(0, slash);
    if (space != kUnknownNamespace && !is_namespace_name(space)) return std::nullopt;
    if (space != kUnknownNamespace) identity.pid_namespace = std::string(space);
    text.remove_prefix(slash + 1);
  }
  identity.host = std::string(text);
  return identity;
}

const ProcessIdentity& this_process() {
  static const ProcessIdentity self = current_identity();
  return self;
}

std::optional<std::uint64_t> running_process_start_ticks(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string stat = buffer.str();
  // The command name (field 2) may hold blanks and parentheses; the fields
  // after it start behind its last closing parenthesis.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Field 3 is the state; field 22 the start time.
  if (!(fields >> field)) return std::nullopt;
  if (field == "Z" || field == "X" || field == "x") return std::nullopt;
  for (int number = 4; number <= 22; ++number) {
    if (!(fields >> field)) return std::nullopt;
  }
  return parse_number<std::uint64_t>(field);
}

PidLookup look_up_pid(std::int64_t pid) {
  if (auto started = running_process_start_ticks(pid)) return {PidSight::kRunning, *started};
  // /proc mounted with hidepid leaves out processes of other users; the
  // kernel still answers for them. A zombie counts as ended.
  if (pid > 0 && pid <= std::numeric_limits<pid_t>::max() &&
      (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    if (!stat) return {PidSight::kHidden, 0};
  }
  return {PidSight::kNoProcess, 0};
}

OwnerState judge_owner(const ProcessIdentity& owner, const ProcessIdentity& self,
                       const std::function<PidLookup(std::int64_t)>& lookup) {
  if (owner == self) return OwnerState::kLive;
  if (owner.boot_id != self.boot_id) {
    // Same machine, another boot: every process of that boot has ended.
    // Under another name it may be another machine.
    return owner.host == self.host && !self.boot_id.empty() ? OwnerState::kDead : OwnerState::kUnknown;
  }
  // A pid means a process only in its own namespace, and only in a /proc
  // this process can trust. An owner recorded with start ticks 0 read a
  // /proc that was not its own (a pid namespace without its own /proc
  // mounted): whatever runs under its pid here cannot be told from it.
  if (owner.pid_namespace.empty() || owner.pid_namespace != self.pid_namespace || self.start_ticks == 0 ||
      owner.start_ticks == 0) {
    return OwnerState::kUnknown;
  }
  const PidLookup seen = lookup(owner.pid);
  switch (seen.sight) {
    case PidSight::kRunning:
      return seen.start_ticks == owner.start_ticks ? OwnerState::kLive : OwnerState::kDead;
    case PidSight::kHidden:
      return OwnerState::kUnknown;
    case PidSight::kNoProcess:
      break;
  }
  return OwnerState::kDead;
}

OwnerState owner_state(std::string_view process_text) {
  auto owner = ProcessIdentity::parse(process_text);
  if (!owner) return OwnerState::kDead;
  return judge_owner(*owner, this_process(), look_up_pid);
}

bool video_owner_may_be_live(std::string_view process_text, std::int64_t refreshed_secs_ago,
                             std::chrono::seconds stale_after) {
  switch (owner_state(process_text)) {
    case OwnerState::kLive:
      return true;
    case OwnerState::kDead:
      return false;
    case OwnerState::kUnknown:
      break;
  }
  // A runner that could not be judged and has not refreshed its record for
  // that long has ended, or lost the library.
  return refreshed_secs_ago < stale_after.count();
}

Result<std::uint64_t> refresh_video_run_owners(db::DbPool pool) {
  return pool.execute("UPDATE video_run_owners SET updated_at = unixepoch() WHERE process = ?",
                      this_process().text());
}

OwnerRefresher::OwnerRefresher(db::DbPool pool, std::chrono::milliseconds interval)
    : task_("zarvo-owner-refresh", interval, [pool = std::move(pool)]() {
        if (auto refreshed = refresh_video_run_owners(pool); !refreshed) {
          ZARVO_WARN(kLogTarget, "could not refresh this process's run owner records: {}",
                     refreshed.error().message());
        }
      }) {}

Status record_video_run_owner(db::DbPool pool, std::string_view video_id) {
  ZARVO_TRY(pool.execute(
      "INSERT INTO video_run_owners (video_id, process, updated_at) "
      "SELECT id, ?, unixepoch() FROM videos WHERE id = ? "
      "ON CONFLICT(video_id) DO UPDATE SET process = excluded.process, updated_at = excluded.updated_at",
      this_process().text(), std::string(video_id)));
  return ok();
}

Status forget_video_run_owner(db::DbPool pool, std::string_view video_id) {
  ZARVO_TRY(pool.execute("DELETE FROM video_run_owners WHERE video_id = ? AND process = ?",
                         std::string(video_id), this_process().text()));
  return ok();
}

Result<std::set<std::string>> videos_with_live_owner(db::DbPool pool, std::chrono::seconds stale_after) {
  ZARVO_ASSIGN_OR_RETURN(auto rows, pool.fetch_all(kVideoOwnersQuery));
  std::set<std::string> live;
  for (const auto& row : rows) {
    ZARVO_ASSIGN_OR_RETURN(auto video_id, row.get<std::string>(std::size_t{0}));
    ZARVO_ASSIGN_OR_RETURN(auto process, row.get<std::string>(std::size_t{1}));
    ZARVO_ASSIGN_OR_RETURN(auto age, row.get<std::int64_t>(std::size_t{2}));
    if (video_owner_may_be_live(process, age, stale_after)) live.insert(std::move(video_id));
  }
  return live;
}

Status record_lease_process(const db::DbState& db, std::string_view lease_owner) {
  return db.write_tx("queue.record_lease_process", kOwnerWriteLimit,
                     [owner = std::string(lease_owner)](Transaction& tx) -> Status {
                       ZARVO_TRY(tx.execute(
                           "INSERT OR REPLACE INTO queue_lease_processes (lease_owner, process, created_at) "
                           "VALUES (?, ?, unixepoch())",
                           owner, this_process().text()));
                       return ok();
                     });
}

Result<std::uint64_t> forget_dead_owners(const db::DbState& db, std::chrono::seconds stale_after) {
  return db.write_tx(
      "queue.forget_dead_owners", kOwnerWriteLimit, [stale_after](Transaction& tx) -> Result<std::uint64_t> {
        std::uint64_t removed = 0;
        ZARVO_ASSIGN_OR_RETURN(auto videos, tx.fetch_all(kVideoOwnersQuery));
        for (const auto& row : videos) {
          ZARVO_ASSIGN_OR_RETURN(auto video_id, row.get<std::string>(std::size_t{0}));
          ZARVO_ASSIGN_OR_RETURN(auto process, row.get<std::string>(std::size_t{1}));
          ZARVO_ASSIGN_OR_RETURN(auto age, row.get<std::int64_t>(std::size_t{2}));
          if (video_owner_may_be_live(process, age, stale_after)) continue;
          ZARVO_ASSIGN_OR_RETURN(auto n, tx.execute("DELETE FROM video_run_owners WHERE video_id = ? AND process = ?",
                                                    video_id, process));
          removed += n;
        }
        ZARVO_ASSIGN_OR_RETURN(
            auto leases,
            tx.fetch_all("SELECT lease_owner, process FROM queue_lease_processes p WHERE NOT EXISTS "
                         "(SELECT 1 FROM ingestion_jobs j WHERE j.lease_owner = p.lease_owner AND "
                         "j.state IN ('leased', 'running'))"));
        for (const auto& row : leases) {
          ZARVO_ASSIGN_OR_RETURN(auto lease_owner, row.get<std::string>(std::size_t{0}));
          ZARVO_ASSIGN_OR_RETURN(auto process, row.get<std::string>(std::size_t{1}));
          if (may_be_live(process)) continue;
          ZARVO_ASSIGN_OR_RETURN(auto n, tx.execute("DELETE FROM queue_lease_processes WHERE lease_owner = ?",
                                                    lease_owner));
          removed += n;
        }
        return removed;
      });
}

}  // namespace zarvo::queue
