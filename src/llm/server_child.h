// What the vision and chat engines share about their llama.cpp server
// children: the library-folder check, the record of one started child with
// the threads that watch it, and the owner that stops and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "concurrency/thread.h"
#include "llm/server_ready.h"
#include "platform/host.h"
#include "platform/net/http_client.h"
#include "platform/process/child.h"
#include "platform/shell/app_handle.h"
#include "runtime/sidecar_registry.h"

namespace zarvo::llm {

inline constexpr std::string_view kLlamaSidecarId = "llama-server";
inline constexpr std::string_view kLlamaLibraryName = "libllama.so";
inline constexpr std::string_view kLibraryPathVariable = platform::kLibraryPathVariable;

// llama-server's --api-key option, given through its environment form: the
// argument list of a process is readable by every local user
// (/proc/<pid>/cmdline), its environment only by its owner. The key file
// variable is taken out of the child's environment, so no other key opens it.
inline constexpr std::string_view kApiKeyVariable = "LLAMA_API_KEY";
inline constexpr std::string_view kApiKeyFileVariable = "LLAMA_ARG_API_KEY_FILE";

// A fresh random key for one server child: 64 hexadecimal digits (256 bits)
// from the kernel's random source. A secret: never logged.
Result<std::string> new_server_api_key();

// Adds "Authorization: Bearer <api_key>" to the request's headers. The
// server answers requests without it with 401.
void authorize(platform::net::HttpRequestOptions& request, std::string_view api_key);

// Where a started server listens and the key it wants on every request.
struct ServerEndpoint {
  std::uint16_t port = 0;
  std::string api_key;
};

// Accepts `library_dir` only inside the application's resource folder (both
// made canonical when possible), so an ambient library is never loaded.
Status ensure_release_bundle_library_path(const platform::shell::AppHandle& app,
                                          const std::filesystem::path& library_dir,
                                          std::string_view label);

// One started server child. The engine's pid cell holds this record, so a
// stop always goes through the child's pidfd and never reaches a reused pid.
struct ServerChild {
  std::shared_ptr<platform::process::Child> child;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::shared_ptr<ServerReadyState> ready;
  // Set before the engine stops the child on purpose (shutdown, model
  // change, unhealthy restart), so its end is not counted as a failure.
  std::atomic<bool> stopped_by_engine{false};
  std::atomic<bool> exited{false};

  concurrency::Thread stdout_watch;
  concurrency::Thread stderr_watch;
  concurrency::Thread exit_watch;
  std::unique_ptr<ReadinessPoller> poller;

  // SIGTERM through the pidfd, then SIGKILL after `grace`.
  Status stop(std::chrono::milliseconds grace);
  // Every thread of this child has ended (or was never started).
  bool finished() const;
  void join();
};

// How a server child ended, as its exit watcher reports it.
struct ServerExit {
  std::string message;  // "Process exited with status: ..." or "Process error: ..."
  bool abnormal = false;
};

// Waits for `child` to end (the exit watcher owns the reaping), logs the
// "{tag} {message}" line on `log_target` and takes its pid out of the sidecar
// registry when there is an application.
ServerExit reap_server_child(const ServerChild& child,
                             const std::optional<platform::shell::AppHandle>& app,
                             runtime::SidecarKind kind, std::string_view tag,
                             std::string_view log_target);

// Reads `reader` line by line to the end, handing each trimmed, non-empty
// line to `on_line`. After a line that is not UTF-8 nothing more is handed
// on, but the stream is still drained so the child never blocks on a full
// pipe.
void watch_output_lines(platform::process::PipeReader reader,
                        const std::function<void(const std::string&)>& on_line);

// Keeps every child an engine started until its threads have ended, and
// stops and joins what is left when the engine goes.
class ServerChildren {
 public:
  ServerChildren() = default;
  ServerChildren(const ServerChildren&) = delete;
  ServerChildren& operator=(const ServerChildren&) = delete;
  ~ServerChildren() { stop_all(std::chrono::milliseconds(1200)); }

  // Joins and forgets children whose threads have all ended.
  void add(std::shared_ptr<ServerChild> child);
  void stop_all(std::chrono::milliseconds grace);

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<ServerChild>> children_;  // guarded by mu_
};

// The model file's name for events and status: the last component, lossy.
std::string display_file_name(const std::filesystem::path& path);

}  // namespace zarvo::llm
