/*
 * Finds the worker executable in the bundle, starts it with three piped streams and turns what it
 * prints into lines. Two reading threads serve a started process: one fills the WorkerOutput queue
 * that next_line empties under a deadline, the other tidies standard-error text and appends it to
 * a bounded tail. That tail belongs to the supervisor and has a mutex of its own, so it carries
 * over from one worker to the next and can be read without the process lock. A start that fails
 * returns an error naming the step.
 */
#include "media/worker_supervisor.h"

#include <sys/stat.h>


#include <fmt/format.h>

#include "base/ascii.h"
#include "base/unicode.h"
#include "platform/process/command.h"
#include "storage/bundle_paths.h"

namespace zarvo::media {
namespace {

namespace process = platform::process;

// Both ends are found by position: for "  ab \n" the first kept index is 2 and the last is 3, so 3
// - 2 + 1 = 2 characters remain. Text of blanks alone gives an empty string.
std::string trim_blanks(std::string_view text) {
  const char* blanks = " \t\n\r\f\v";
  std::size_t b = text.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(b, text.find_last_not_of(blanks) - b + 1));
}

// First `max_chars` Unicode scalar values of valid UTF-8 text.
std::string limit_chars(const std::string& text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so a cut can only fall on the first byte of a
    // character. With a limit of 2, "aéb" is cut at byte 3 and gives "aé...", while "aé" comes
    // back unchanged.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return text.substr(0, i) + "...";
    ++chars;
  }
  return text;
}

// Follows symbolic links, so a link to a regular file counts. A missing path, a dangling link or
// any other stat failure reads as false.
bool is_regular_file_followed(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string app_name_for_messages(const std::string& package_name) {
  std::string out = package_name;
  for (char& c : out) {
    if (c == ' ') c = '-';
    c = base::ascii_lower(c);
  }
  return out;
}

}  // namespace

std::filesystem::path worker_scratch_root_from_app_data_dir(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "media-worker" / "scratch";
}

std::filesystem::path worker_output_root_from_app_data_dir(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "media-worker" / "outputs";
}

MediaWorkerSupervisor::MediaWorkerSupervisor(platform::shell::AppHandle app, Options options)
    : app_(std::move(app)), options_(std::move(options)) {
  // Fills in the clock once here, so later users of options_ need no null check.
  if (!options_.clock) options_.clock = concurrency::real_clock();
}

// The first candidate that is a regular file wins, so the order of `dirs` is the order of
// preference: the bundle's executable folder when one can be derived, then the two folders under
// the resources.
Result<ResolvedWorkerCommand> MediaWorkerSupervisor::resolve_worker_command() const {
  Result<std::filesystem::path> resource = app_.resource_dir();
  if (!resource) {
    return make_errorf(ErrorKind::kUnavailable, "failed to resolve resource dir for media worker: {}",
                       resource.error().message());
  }
  std::vector<std::filesystem::path> dirs;
  if (auto exe_dir = storage::bundle_executable_dir_from_resource_dir(*resource)) dirs.push_back(*exe_dir);
  dirs.push_back(*resource / "binaries" / "quorrel");
  dirs.push_back(*resource / "binaries");
  std::vector<std::string> searched;
  for (const auto& dir : dirs) {
    std::filesystem::path candidate = dir / kWorkerFileName;
    // Recorded before the test, so the final error lists every path that was tried.
    searched.push_back(candidate.string());
    if (is_regular_file_followed(candidate)) return ResolvedWorkerCommand{candidate, {}};
  }
  return make_errorf(ErrorKind::kNotFound,
                     "unable to resolve media worker binary for app {}. Searched candidates: {}",
                     app_name_for_messages(app_.package_info().name), fmt::join(searched, ", "));
}

// Everything the environment variables point to is resolved, and both writable folders are made,
// before the process starts; a failure up to there leaves no child behind.
Result<WorkerProcess> MediaWorkerSupervisor::spawn_worker_process() const {
  ZARVO_ASSIGN_OR_RETURN(ResolvedWorkerCommand resolved, resolve_worker_command());
  Result<std::filesystem::path> data = app_.app_data_dir();
  if (!data) {
    return make_errorf(ErrorKind::kUnavailable, "failed to resolve app data dir for media worker: {}",
                       data.error().message());
  }
  std::filesystem::path scratch = worker_scratch_root_from_app_data_dir(*data);
  Result<std::filesystem::path> bundle_root = app_.resource_dir();
  if (!bundle_root) {
    return make_errorf(ErrorKind::kUnavailable,
                       "failed to resolve ffmpeg bundle root for media worker: {}",
                       bundle_root.error().message());
  }
  std::error_code ec;
  // A folder that already exists leaves `ec` clear, so later starts pass here as well.
  std::filesystem::create_directories(scratch, ec);
  if (ec) {
    return make_errorf(ErrorKind::kIo, "failed to create media worker scratch root {}: {}",
                       scratch.string(), ec.message());
  }
  std::filesystem::path outputs = worker_output_root_from_app_data_dir(*data);
  std::filesystem::create_directories(outputs, ec);
  if (ec) {
    return make_errorf(ErrorKind::kIo, "failed to create media worker output root {}: {}",
                       outputs.string(), ec.message());
  }
  process::Command command(resolved.program_path.string());
  command.arg(std::string(kWorkerLaunchArg));
  command.args(resolved.extra_args);
  command.env("QUORREL_SCRATCH_ROOT", scratch.string());
  command.env("QUORREL_OUTPUT_ROOT", outputs.string());
  command.env("QUORREL_FFMPEG_BUNDLE_ROOT", bundle_root->string());
  // The worker serves interactive requests too, whoever starts it first.
  command.normal_priority()
      .set_stdin(process::Stdio::piped())
      .set_stdout(process::Stdio::piped())
      .set_stderr(process::Stdio::piped());
  Result<process::Child> child = command.spawn();
  if (!child) {
    return make_errorf(ErrorKind::kIo, "failed to spawn media worker: {}", child.error().message());
  }
  // Each pipe end is moved out of the child to the part that will use it. Standard input and
  // output are required, while a missing standard-error pipe only leaves `stderr_reader` null.
  std::optional<process::PipeWriter> in = child->take_stdin();
  if (!in) return make_error("failed to open worker stdin", ErrorKind::kIo);
  std::optional<process::PipeReader> out = child->take_stdout();
  if (!out) return make_error("failed to open worker stdout", ErrorKind::kIo);
  std::unique_ptr<WorkerStreamReader> stderr_reader;
  if (std::optional<process::PipeReader> err = child->take_stderr()) {
    // Standard error needs a reader of its own: if nobody emptied that pipe, a talkative worker
    // would block once it filled up.
    ZARVO_ASSIGN_OR_RETURN(stderr_reader, start_stderr_collector(stderr_tail_, std::move(*err)));
  }
  ZARVO_ASSIGN_OR_RETURN(std::unique_ptr<WorkerOutput> lines, WorkerOutput::start(std::move(*out)));
  return WorkerProcess{std::move(*child), std::move(*in), std::move(lines), std::move(stderr_reader)};
}

Result<std::unique_ptr<WorkerStreamReader>> WorkerStreamReader::start(std::string thread_name,
                                                                      process::PipeReader reader, Sink sink) {
  // The object is on the heap before the thread starts because the thread keeps its bare address,
  // which stays valid when the unique_ptr is moved to the caller.
  std::unique_ptr<WorkerStreamReader> stream(new WorkerStreamReader(std::move(reader), std::move(sink)));
  auto started = concurrency::start_thread({std::move(thread_name), 0, concurrency::ThreadPriority::kNormal},
                                           [raw = stream.get()] { raw->run(); });
  if (!started) {
    return make_errorf(ErrorKind::kIo, "failed to start media worker stream reader: {}",
                       started.error().message());
  }
  stream->thread_ = std::move(*started);
  return stream;
}

WorkerStreamReader::~WorkerStreamReader() {
  // The flag has to be set before the join, or a thread reading a silent stream would never end.
  // run() notices it after at most about one 50 ms slice.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void WorkerStreamReader::run() {
  // Reads in short slices so a stop request is seen even while the worker
  // keeps the stream open and silent; once stopping, only what is already
  // there is read.
  constexpr std::chrono::milliseconds kStopCheck{50};
  while (true) {
    // The flag is sampled once per round, so the deadline and the time-out branch agree. If a stop
    // arrives during a 50 ms slice, that slice's time-out leads to one more round with no waiting,
    // which collects lines already written.
    const bool stopping = stop_.load();
    const auto now = std::chrono::steady_clock::now();
    Result<process::LineRead> read = reader_.read_line(stopping ? now : now + kStopCheck);
    if (read && read->is_timeout()) {
      if (stopping) return;
      continue;
    }
    // Decided before `read` is moved into the sink. The end or the error is itself handed over,
    // and the loop stops after it.
    const bool last = !read || read->is_end();
    sink_(std::move(read));
    if (last) return;
  }
}

Result<std::unique_ptr<WorkerOutput>> WorkerOutput::start(process::PipeReader reader) {
  auto output = std::make_unique<WorkerOutput>();
  ZARVO_ASSIGN_OR_RETURN(
      output->reader_,
      WorkerStreamReader::start("media-worker-stdout", std::move(reader),
                                [raw = output.get()](Result<process::LineRead> line) {
                                  {
                                    std::lock_guard lock(raw->mu_);
                                    raw->lines_.push_back(std::move(line));
                                  }
                                  // Called after the lock is released, so a woken waiter does not
                                  // run straight into a held mutex.
                                  raw->cv_.notify_all();
                                }));
  return output;
}

Result<process::LineRead> WorkerOutput::next_line(const concurrency::Deadline& deadline) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [&] { return !lines_.empty(); })) {
    return process::LineRead{process::LineRead::Kind::kTimedOut, {}};
  }
  // The end of the stream and a read error stay for every later call.
  if (!lines_.front() || lines_.front()->is_end()) return lines_.front();
  // The front is neither an error nor the end here, and run() never passes on a time-out, so
  // removing it loses no lasting state.
  Result<process::LineRead> line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

Result<std::unique_ptr<WorkerStreamReader>> MediaWorkerSupervisor::start_stderr_collector(
    std::shared_ptr<StderrTail> tail, process::PipeReader stderr_pipe) {
  // The lambda holds a shared reference to the tail, so the reading thread never depends on the
  // supervisor's lifetime for it. With 80 lines kept, the 81st pushes out the oldest.
  auto push = [tail](std::string line) {
    std::lock_guard lock(tail->mu);
    tail->lines.push_back(std::move(line));
    while (tail->lines.size() > kWorkerStderrTailLines) tail->lines.pop_front();
  };
  // After a read error or invalid text nothing more of the stream is kept.
  auto broken = std::make_shared<bool>(false);
  return WorkerStreamReader::start(
      "media-worker-stderr", std::move(stderr_pipe), [push, broken](Result<process::LineRead> read) {
        // Returning here discards the line but lets the thread go on reading, so the worker's pipe
        // is still emptied after invalid text.
        if (*broken) return;
        if (!read) {
          *broken = true;
          push(fmt::format("failed to read media worker stderr: {}", read.error().message()));
          return;
        }
        if (!read->is_line()) return;
        // Checked before shortening, because limit_chars relies on valid UTF-8 to find character
        // boundaries.
        if (!base::is_valid_utf8(read->line)) {
          *broken = true;
          push("failed to read media worker stderr: stream did not contain valid UTF-8");
          return;
        }
        // Trimmed first so that surrounding blanks do not use up the limit. A shortened line holds
        // 1000 characters plus the three dots.
        std::string line = trim_blanks(read->line);
        if (line.empty()) return;
        push(limit_chars(line, kWorkerStderrLineChars));
      });
}

void MediaWorkerSupervisor::terminate_process_locked(std::optional<WorkerProcess>& slot) const {
  if (!slot) return;
  // The worker is moved to a local and the slot emptied first, so the slot no longer offers this
  // process whatever happens below. The readers are joined when the local goes out of scope. An
  // empty slot is left as it is.
  WorkerProcess worker = std::move(*slot);
  slot.reset();
  (void)worker.child.wait_for(std::chrono::milliseconds(500));
  (void)worker.child.kill();
  (void)worker.child.wait();
}

std::vector<std::string> MediaWorkerSupervisor::stderr_tail() const {
  // Takes only the tail's mutex, so the copy can be made while another thread holds process_mu_.
  std::lock_guard lock(stderr_tail_->mu);
  return {stderr_tail_->lines.begin(), stderr_tail_->lines.end()};
}

// Waits for process_mu_, and reports the process held in the slot without testing whether it is
// still running.
std::optional<pid_t> MediaWorkerSupervisor::worker_pid() const {
  std::lock_guard lock(process_mu_);
  if (!process_slot_) return std::nullopt;
  return process_slot_->child.pid();
}

}  // namespace zarvo::media
