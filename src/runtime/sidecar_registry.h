// The sidecar registry: runtime/sidecars.json in the application-data folder,
// one record per llama.cpp server child this system started, so that every
// such process can be found and stopped later.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value_reader.h"
#include "base/result.h"
#include "platform/shell/app_handle.h"

namespace zarvo::runtime {

enum class SidecarKind : std::uint8_t { kVisionLlamaServer, kChatLlamaServer };

// "vision_llama_server" / "chat_llama_server".
std::string_view sidecar_kind_text(SidecarKind kind);
// "VisionLlamaServer" / "ChatLlamaServer".
std::string_view sidecar_kind_debug(SidecarKind kind);

struct SidecarRecord {
  SidecarKind kind = SidecarKind::kVisionLlamaServer;
  std::uint32_t pid = 0;
  std::string session_id;
  std::uint64_t started_at_unix_ms = 0;
  std::optional<std::string> binary_path;
  std::optional<std::string> model_path;
  friend bool operator==(const SidecarRecord&, const SidecarRecord&) = default;
};

struct SidecarRegistryFile {
  std::vector<SidecarRecord> records;  // insertion order
  friend bool operator==(const SidecarRegistryFile&, const SidecarRegistryFile&) = default;
};

json::ReadStatus read_json(json::ValueReader& v, SidecarKind& out);
json::ReadStatus read_json(json::ValueReader& v, SidecarRecord& out);
json::ReadStatus read_json(json::ValueReader& v, SidecarRegistryFile& out);

// Pretty-printed text with the declared key order.
std::string serialize_registry(const SidecarRegistryFile& registry);

// "zarvo-session-<unix ms>", fixed on first use for the whole process.
const std::string& sidecar_session_id();

// <app data>/runtime/sidecars.json. Error: "app_data_dir is unavailable: ...".
Result<std::filesystem::path> registry_path(const platform::shell::AppHandle& app);

// An absent file reads as an empty registry.
Result<SidecarRegistryFile> read_registry(const std::filesystem::path& path);
// Crash-safe replacement through a synced sibling temporary file; identical
// bytes are not written again.
Status write_registry(const std::filesystem::path& path, const SidecarRegistryFile& registry);

// Record a started child / forget a stopped one. Calls within one process are
// serialised so concurrent updates never lose a record. A file that cannot be
// parsed is moved aside (".damaged") and replaced by a fresh registry.
Status register_sidecar(const platform::shell::AppHandle& app, SidecarKind kind,
                        std::uint32_t pid, std::optional<std::string> binary_path,
                        std::optional<std::string> model_path);
Status unregister_sidecar(const platform::shell::AppHandle& app, SidecarKind kind,
                          std::uint32_t pid);

// SIGTERM, up to max(grace, 250 ms) for the process to end, then SIGKILL and
// up to 500 ms more. Pids outside the valid process range are refused; a
// child of this process is reaped once it has ended.
Status kill_pid_with_grace(std::int64_t pid, std::chrono::milliseconds grace);

}  // namespace zarvo::runtime
