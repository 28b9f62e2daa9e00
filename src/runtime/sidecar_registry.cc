/*
 * Keeps a JSON list of started server processes on disk and stops processes by pid. Registering
 * and unregistering both resolve the path, take a process-wide mutex, read the whole file, change
 * the record list in memory and write the whole file back. One field list per record drives both
 * parsing and serialising, so the two directions stay in step. Stopping a process does not touch
 * the list, so a caller that also wants the record gone has to unregister it.
 */
#include "runtime/sidecar_registry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/json/dump.h"
#include "base/json/object_writer.h"
#include "base/json/reader.h"
#include "base/time.h"
#include "base/uuid.h"
#include "platform/process/signals.h"
#include "storage/atomic_file.h"
#include "storage/file_io.h"

namespace zarvo::runtime {
namespace fs = std::filesystem;
namespace {

// Lower bound on the caller's grace: 0 ms or a negative value becomes 250 ms, while 1000 ms stays
// 1000 ms.
constexpr std::chrono::milliseconds kMinGrace{250};
constexpr std::chrono::milliseconds kKillWait{500};

// One read-modify-write cycle on the registry at a time in this process.
std::mutex& registry_mutex() {
  // A function-local static is built on first use, and the language makes that first use
  // thread-safe.
  static std::mutex mu;
  return mu;
}

// For log lines only. An absent value prints as a bare None, so it stays distinct from a text that
// reads None, which is quoted.
std::string quoted_or_none(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out;
  json::append_quoted(out, *value);
  return out;
}

// A registry that no longer parses would block every later registration; it
// is kept aside for inspection and the registry starts over empty.
Result<SidecarRegistryFile> read_for_update(const fs::path& path) {
  auto registry = read_registry(path);
  // Only a parse failure is recovered. An I/O failure goes back to the caller, because the file
  // may still hold good records that an empty registry would overwrite.
  if (registry || !registry.error().is(ErrorKind::kParse)) return registry;
  fs::path aside = path;
  aside += ".damaged";
  std::error_code ec;
  // On POSIX a rename replaces its target, so only the most recent damaged file is kept.
  fs::rename(path, aside, ec);
  // When the file cannot be moved, the parse error is returned; the callers then stop before
  // writing, and the damaged file stays where it is.
  if (ec) return registry;
  base::print_console_line(fmt::format("[sidecar] [recovered] unreadable registry moved aside: {}",
                                       registry.error().message()));
  // The path is vacant from here on. A registration writes the new file, while an unregistration
  // finds no match and leaves it absent, which reads as empty.
  return SidecarRegistryFile{};
}

// An ended child stays a zombie and keeps its pid until its parent waits for it. WNOHANG keeps
// this from blocking on a child that still runs, and a pid that is not our child fails with
// ECHILD, which ends the loop. Only an interrupted call is retried.
void reap_if_own_child(pid_t pid) {
  while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
  }
}

}  // namespace

namespace {

// The order matters: sidecar_kind_text picks entries by position, 0 for vision and 1 for chat.
constexpr std::array<json::Variant<SidecarKind>, 2> kSidecarKinds = {{
    {"vision_llama_server", SidecarKind::kVisionLlamaServer},
    {"chat_llama_server", SidecarKind::kChatLlamaServer},
}};

// The milliseconds are read as the wide unsigned type the file was first
// written with; they are written as a plain number.
struct UnixMsCodec {
  json::ReadStatus operator()(json::ValueReader& v, std::uint64_t& ms) const { return v.read_int(ms, "u128"); }
};

// One field list per record, for the reader and the writer.
constexpr auto kRecordFields = [](auto& f, auto& rec) {
  // These strings are the keys in the file, and their order here is the order written. Renaming
  // one changes the format for reading and writing at once.
  f.variant("kind", rec.kind, std::span<const json::Variant<SidecarKind>>(kSidecarKinds));
  f.field("pid", rec.pid);
  f.field("sessionId", rec.session_id);
  f.field("startedAtUnixMs", rec.started_at_unix_ms, UnixMsCodec{});
  f.optional("binaryPath", rec.binary_path);
  f.optional("modelPath", rec.model_path);
};

constexpr auto kFileFields = [](auto& f, auto& file) { f.field("records", file.records); };

}  // namespace

std::string_view sidecar_kind_text(SidecarKind kind) {
  // Every value other than the vision kind takes the chat name, so a new kind needs its own case
  // here and in sidecar_kind_debug.
  return kind == SidecarKind::kVisionLlamaServer ? kSidecarKinds[0].name : kSidecarKinds[1].name;
}

std::string_view sidecar_kind_debug(SidecarKind kind) {
  return kind == SidecarKind::kVisionLlamaServer ? "VisionLlamaServer" : "ChatLlamaServer";
}

json::ReadStatus read_json(json::ValueReader& v, SidecarKind& out) {
  return v.read_variant(out, std::span<const json::Variant<SidecarKind>>(kSidecarKinds));
}

json::ReadStatus read_json(json::ValueReader& v, SidecarRecord& out) {
  return v.read_record("SidecarRecord", out, kRecordFields);
}

nlohmann::ordered_json to_json_value(const SidecarRecord& record) {
  return json::write_record(record, kRecordFields);
}

json::ReadStatus read_json(json::ValueReader& v, SidecarRegistryFile& out) {
  return v.read_record("SidecarRegistryFile", out, kFileFields);
}

std::string serialize_registry(const SidecarRegistryFile& registry) {
  // Equal registries must give equal text, because write_registry compares these bytes with the
  // file to decide whether to write.
  return json::dump(json::write_record(registry, kFileFields), 2);
}

const std::string& sidecar_session_id() {
  // The time is that of the first call, not of the process start. Later calls return the same
  // string, which lets register_sidecar recognise its own session's records.
  static const std::string id =
      fmt::format("zarvo-session-{}", base::now_ms());
  return id;
}

Result<fs::path> registry_path(const platform::shell::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(dir.error().with_context("app_data_dir is unavailable"));
  return *dir / "runtime" / "sidecars.json";
}

Result<SidecarRegistryFile> read_registry(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return SidecarRegistryFile{};
  auto bytes = storage::read_whole_file(path);
  if (!bytes) {
    return make_errorf(ErrorKind::kIo, "failed reading sidecar registry at {}", path.string());
  }
  auto registry = json::from_str<SidecarRegistryFile>(*bytes);
  if (!registry) {
    // The kind is set to kParse here because read_for_update tests for exactly that kind before it
    // moves the file aside.
    return std::unexpected(
        Error(registry.error().message(), ErrorKind::kParse)
            .with_context("failed parsing sidecar registry JSON"));
  }
  return registry;
}

Status write_registry(const fs::path& path, const SidecarRegistryFile& registry) {
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent path, and there is no directory to create for it.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return make_errorf(ErrorKind::kIo, "failed creating sidecar registry directory {}",
                         parent.string());
    }
  }
  const std::string bytes = serialize_registry(registry);
  // A failed read, as on the first write when no file exists, skips the comparison and goes on to
  // write.
  if (auto current = storage::read_whole_file(path); current && *current == bytes) return ok();

  // A path that ends in a separator has no file name, so the temporary file's name falls back to a
  // fixed one.
  std::string name = path.filename().empty() ? "sidecars.json" : path.filename().string();
  // The temporary file sits in the target's folder so that the rename stays on one file system,
  // and the UUID keeps two writers from sharing it.
  const fs::path temp_path = parent / fmt::format("{}.tmp.{}", name, base::uuid_v4_simple());
  auto replaced = storage::replace_file_atomically(path, temp_path, bytes);
  if (replaced) return ok();
  switch (replaced.error().step) {
    case storage::AtomicWriteStep::kCreateTemp:
      return make_errorf(ErrorKind::kIo, "failed creating registry temp file {}", temp_path.string());
    case storage::AtomicWriteStep::kWrite:
      return make_errorf(ErrorKind::kIo, "failed writing registry temp file {}", temp_path.string());
    case storage::AtomicWriteStep::kSync:
      return make_errorf(ErrorKind::kIo, "failed syncing registry temp file {}", temp_path.string());
    case storage::AtomicWriteStep::kRename:
    // A failed rename and a failed folder sync share the message after the switch.
    case storage::AtomicWriteStep::kSyncFolder:
      break;
  }
  return make_errorf(ErrorKind::kIo, "failed replacing sidecar registry {} with {}", path.string(),
                     temp_path.string());
}

Status register_sidecar(const platform::shell::AppHandle& app, SidecarKind kind,
                        std::uint32_t pid, std::optional<std::string> binary_path,
                        std::optional<std::string> model_path) {
  ZARVO_ASSIGN_OR_RETURN(fs::path path, registry_path(app));
  // Held from before the read until after the write. If it were released between them, two
  // registrations could start from the same list and the later write would drop the other's
  // record.
  std::lock_guard lock(registry_mutex());
  ZARVO_ASSIGN_OR_RETURN(SidecarRegistryFile registry, read_for_update(path));
  const std::string& session = sidecar_session_id();
  // Registering the same child again replaces its record, which moves to the end with a new start
  // time. A record with this pid from another session stays.
  std::erase_if(registry.records, [&](const SidecarRecord& r) {
    return r.kind == kind && r.pid == pid && r.session_id == session;
  });
  // Logged before the record is built, because building it moves both paths away.
  base::print_console_line(fmt::format(
      "[sidecar] [registered] kind={} pid={} session={} binary={} model={}",
      sidecar_kind_debug(kind), pid, session, quoted_or_none(binary_path),
      quoted_or_none(model_path)));
  registry.records.push_back(SidecarRecord{
      kind, pid, session,
      base::now_ms(),
      std::move(binary_path), std::move(model_path)});
  return write_registry(path, registry);
}

Status unregister_sidecar(const platform::shell::AppHandle& app, SidecarKind kind,
                          std::uint32_t pid) {
  ZARVO_ASSIGN_OR_RETURN(fs::path path, registry_path(app));
  std::lock_guard lock(registry_mutex());
  ZARVO_ASSIGN_OR_RETURN(SidecarRegistryFile registry, read_for_update(path));
  // The session is not compared here, unlike in register_sidecar, so a record left by an earlier
  // session goes too if kind and pid match.
  std::size_t removed = std::erase_if(
      registry.records, [&](const SidecarRecord& r) { return r.kind == kind && r.pid == pid; });
  if (removed == 0) return ok();
  base::print_console_line(
      fmt::format("[sidecar] [unregister] kind={} pid={}", sidecar_kind_debug(kind), pid));
  return write_registry(path, registry);
}

Status kill_pid_with_grace(std::int64_t pid, std::chrono::milliseconds grace) {
  namespace process = platform::process;
  // Checked before any signal is sent, since kill() takes zero and negative numbers as process
  // groups rather than single processes.
  ZARVO_ASSIGN_OR_RETURN(pid_t checked, process::checked_pid(pid));
  auto outcome = process::terminate_pid(checked, std::max(grace, kMinGrace), kKillWait);
  if (!outcome) return std::unexpected(outcome.error());
  // All three outcomes count as success and differ only in the line logged.
  switch (*outcome) {
    case process::StopOutcome::kAlreadyExited:
      base::print_console_line(fmt::format("[sidecar] [kill] pid {} already exited", checked));
      break;
    case process::StopOutcome::kTerminated:
      base::print_console_line(fmt::format("[sidecar] [killed gracefully] pid={}", checked));
      break;
    case process::StopOutcome::kKilled:
      base::print_console_line(fmt::format("[sidecar] [killed forcefully] pid={}", checked));
      break;
  }
  reap_if_own_child(checked);
  return ok();
}

}  // namespace zarvo::runtime
