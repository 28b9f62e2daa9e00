// Owner of the one `quorrel` media worker child of the application: finds
// the executable in the bundle, starts it on demand, keeps its newest
// standard-error lines, and answers requests one at a time over its pipes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "concurrency/clock.h"
#include "concurrency/cond_var.h"
#include "concurrency/deadline.h"
#include "concurrency/thread.h"
#include "media/worker_protocol.h"
#include "platform/process/child.h"
#include "platform/process/pipe.h"
#include "platform/shell/app_handle.h"

namespace zarvo::media {

inline constexpr std::string_view kWorkerFileName = "quorrel";
inline constexpr std::string_view kWorkerLaunchArg = "--quorrel";
inline constexpr std::size_t kWorkerStderrTailLines = 80;
inline constexpr std::size_t kWorkerStderrLineChars = 1000;

struct ResolvedWorkerCommand {
  std::filesystem::path program_path;
  std::vector<std::string> extra_args;
};

// Reads one stream of a worker line by line on a thread of its own and hands
// each line, the end of the stream or a read error to `sink`. Destroying it
// stops the thread and joins it; what the worker had already written by then
// is still handed over.
class WorkerStreamReader {
 public:
  using Sink = std::function<void(Result<platform::process::LineRead>)>;
  static Result<std::unique_ptr<WorkerStreamReader>> start(std::string thread_name,
                                                           platform::process::PipeReader reader, Sink sink);
  ~WorkerStreamReader();
  WorkerStreamReader(const WorkerStreamReader&) = delete;
  WorkerStreamReader& operator=(const WorkerStreamReader&) = delete;

 private:
  WorkerStreamReader(platform::process::PipeReader reader, Sink sink)
      : reader_(std::move(reader)), sink_(std::move(sink)) {}
  void run();

  platform::process::PipeReader reader_;  // used by the reading thread only
  Sink sink_;
  std::atomic<bool> stop_{false};
  concurrency::Thread thread_;
};

// The lines of one worker's standard output, queued by their reader so that a
// request waits for its reply on the supervisor's clock.
class WorkerOutput {
 public:
  static Result<std::unique_ptr<WorkerOutput>> start(platform::process::PipeReader reader);
  WorkerOutput() = default;
  WorkerOutput(const WorkerOutput&) = delete;
  WorkerOutput& operator=(const WorkerOutput&) = delete;

  // The next line, or the end of the stream (for good); kTimedOut when
  // `deadline` passes first, leaving a later line for the next call.
  Result<platform::process::LineRead> next_line(const concurrency::Deadline& deadline);

 private:
  std::mutex mu_;
  concurrency::CondVar cv_;
  std::deque<Result<platform::process::LineRead>> lines_;  // guarded by mu_
  // Declared last: it stops (and stops using the queue) first.
  std::unique_ptr<WorkerStreamReader> reader_;
};

// A running worker and the parent's ends of its input and output.
struct WorkerProcess {
  platform::process::Child child;
  platform::process::PipeWriter stdin_pipe;
  // Declared after the child so they stop before it is reaped.
  std::unique_ptr<WorkerOutput> stdout_lines;
  std::unique_ptr<WorkerStreamReader> stderr_reader;
};

std::filesystem::path worker_scratch_root_from_app_data_dir(const std::filesystem::path& app_data_dir);
// The only folder below which the worker writes what a request names
// (thumbnails, frame sets, encode artifacts): callers put their outputs here.
std::filesystem::path worker_output_root_from_app_data_dir(const std::filesystem::path& app_data_dir);

// Read time-out of one request kind (whole seconds).
std::chrono::seconds worker_read_timeout(const WorkerRequest& request);

class MediaWorkerSupervisor {
 public:
  struct Options {
    // Replaces every per-kind read time-out (tests).
    std::optional<std::chrono::milliseconds> read_timeout_override;
    // Measures the read time-outs; null is the real clock (tests pass a
    // manual one).
    std::shared_ptr<concurrency::Clock> clock;
  };

  explicit MediaWorkerSupervisor(platform::shell::AppHandle app, Options options = {});
  MediaWorkerSupervisor(const MediaWorkerSupervisor&) = delete;
  MediaWorkerSupervisor& operator=(const MediaWorkerSupervisor&) = delete;

  Result<ResolvedWorkerCommand> resolve_worker_command() const;
  Result<WorkerProcess> spawn_worker_process() const;

  // One request and its reply; any reply kind, "error" included, is a
  // success here. A failed exchange is retried once on a fresh worker.
  Result<WorkerResponse> request(const WorkerRequest& request);

  // A copy of the newest standard-error lines of the workers, oldest first.
  std::vector<std::string> stderr_tail() const;
  // Process id of the worker in service, if any.
  std::optional<pid_t> worker_pid() const;

 private:
  struct StderrTail {
    mutable std::mutex mu;
    std::deque<std::string> lines;
  };

  Result<WorkerResponse> send_and_receive(WorkerProcess& worker, const std::string& request_line,
                                          std::string_view operation,
                                          std::chrono::milliseconds timeout,
                                          const std::string& request_id) const;
  void terminate_process_locked(std::optional<WorkerProcess>& slot) const;
  static Result<std::unique_ptr<WorkerStreamReader>> start_stderr_collector(
      std::shared_ptr<StderrTail> tail, platform::process::PipeReader stderr_pipe);

  platform::shell::AppHandle app_;
  Options options_;
  mutable std::mutex process_mu_;
  std::optional<WorkerProcess> process_slot_;
  std::shared_ptr<StderrTail> stderr_tail_ = std::make_shared<StderrTail>();
};

// The application-managed holder of the one supervisor.
struct MediaWorkerState {
  std::shared_ptr<MediaWorkerSupervisor> supervisor;
};

}  // namespace zarvo::media
