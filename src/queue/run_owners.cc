#include "queue/run_owners.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <limits.h>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace zarvo::queue {
namespace {

using db::sqlite::Transaction;

constexpr std::chrono::seconds kOwnerWriteLimit{15};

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

ProcessIdentity current_identity() {
  ProcessIdentity self;
  self.pid = ::getpid();
  self.start_ticks = running_process_start_ticks(self.pid).value_or(0);
  self.boot_id = read_first_line("/proc/sys/kernel/random/boot_id");
  self.host = host_name();
  return self;
}

}  // namespace

std::string ProcessIdentity::text() const {
  return fmt::format("{}/{}/{}/{}", pid, start_ticks, boot_id, host);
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

OwnerState owner_state(std::string_view process_text) {
  auto owner = ProcessIdentity::parse(process_text);
  if (!owner) return OwnerState::kDead;
  const ProcessIdentity& self = this_process();
  if (*owner == self) return OwnerState::kLive;
  // Without a readable /proc (or on another machine) no process can be
  // looked up, so none is taken for dead.
  if (owner->host != self.host || self.start_ticks == 0) return OwnerState::kUnknown;
  // Same machine, another boot: every process of that boot has ended.
  if (owner->boot_id != self.boot_id) return OwnerState::kDead;
  const auto started = running_process_start_ticks(owner->pid);
  return started && *started == owner->start_ticks ? OwnerState::kLive : OwnerState::kDead;
}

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

Result<std::set<std::string>> videos_with_live_owner(db::DbPool pool) {
  ZARVO_ASSIGN_OR_RETURN(auto rows, pool.fetch_all("SELECT video_id, process FROM video_run_owners"));
  std::set<std::string> live;
  for (const auto& row : rows) {
    ZARVO_ASSIGN_OR_RETURN(auto video_id, row.get<std::string>(std::size_t{0}));
    ZARVO_ASSIGN_OR_RETURN(auto process, row.get<std::string>(std::size_t{1}));
    if (may_be_live(process)) live.insert(std::move(video_id));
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

Result<std::uint64_t> forget_dead_owners(const db::DbState& db) {
  return db.write_tx(
      "queue.forget_dead_owners", kOwnerWriteLimit, [](Transaction& tx) -> Result<std::uint64_t> {
        std::uint64_t removed = 0;
        ZARVO_ASSIGN_OR_RETURN(auto videos, tx.fetch_all("SELECT video_id, process FROM video_run_owners"));
        for (const auto& row : videos) {
          ZARVO_ASSIGN_OR_RETURN(auto video_id, row.get<std::string>(std::size_t{0}));
          ZARVO_ASSIGN_OR_RETURN(auto process, row.get<std::string>(std::size_t{1}));
          if (may_be_live(process)) continue;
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
