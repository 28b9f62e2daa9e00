// The request/reply exchange with the media worker, on top of its supervisor.
#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "media/worker_client.h"
#include "media/worker_supervisor.h"

namespace zarvo::media {
namespace {

namespace rq = worker_request;
namespace process = platform::process;

// How long send_and_receive waits for the exit status once the worker's output has ended. It comes
// on top of the read timeout, and request holds process_mu_ meanwhile, so a longer grace also
// delays other callers.
constexpr std::chrono::milliseconds kExitReportGrace{200};

// Joins several lambdas into one callable for std::visit. The using declaration puts their call
// operators into one overload set; without it a call would be ambiguous between the bases.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets Overloaded{...} deduce its bases from the lambdas, whose types can't be written out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Strips ASCII white space at both ends, such as the line end of a reply. "  ab\n" has its first
// other character at 2 and its last at 3, so 3 - 2 + 1 = 2 characters are kept.
std::string trim_blanks(std::string_view text) {
  const char* blanks = " \t\n\r\f\v";
  std::size_t b = text.find_first_not_of(blanks);
  // Text that is empty or all blanks has to leave here: substr with npos as its start would throw.
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(b, text.find_last_not_of(blanks) - b + 1));
}

}  // namespace

// The time one attempt may wait for its reply, unless options_.read_timeout_override replaces it.
// There is no catch-all lambda, so a request kind added to the variant doesn't compile until it is
// given a limit here.
std::chrono::seconds worker_read_timeout(const WorkerRequest& request) {
  using std::chrono::seconds;
  return std::visit(Overloaded{
                        [](const rq::Ping&) { return seconds(5); },
                        [](const rq::ProbeVideoMetadata&) { return seconds(10); },
                        [](const rq::ExtractSceneCandidates&) { return seconds(120); },
                        [](const rq::GenerateThumbnail&) { return seconds(20); },
                        [](const rq::BuildFrameSet& r) {
                          // Grows with the work asked for: 3 timestamps give 20 + 10 * 3 = 50 s,
                          // an empty list 20 s.
                          return seconds(20 + 10 * static_cast<long>(r.timestamps_seconds.size()));
                        },
                        [](const rq::EncodeQwenInput&) { return seconds(120); },
                        [](const rq::DescribeFrameSet&) { return seconds(120); },
                        [](const rq::RerankFrameSet&) { return seconds(60); },
                        [](const rq::InspectCache&) { return seconds(10); },
                    },
                    request);
}

// Holds one exchange at a time and tries it at most twice, the second time after ending the worker
// that failed. An error the worker itself reports is a valid reply, so it is returned as a success
// and not tried again; callers have to look for worker_response::Error.
Result<WorkerResponse> MediaWorkerSupervisor::request(const WorkerRequest& request) {
  const std::string_view operation = worker_request_type(request);
  const std::chrono::milliseconds timeout =
      options_.read_timeout_override.value_or(worker_read_timeout(request));
  // Made once, before the loop, so both attempts send the same line and expect the same id back.
  const std::string request_id = base::uuid_v4();
  const std::string request_line =
      serialize_worker_request_envelope({kWorkerProtocolVersion, request_id, request}) + "\n";

  // Held over both attempts, so that no other request can write to the worker or take its reply in
  // between. A caller may therefore wait here for much longer than its own timeout, which doesn't
  // start until its line is written.
  std::lock_guard lock(process_mu_);
  Error last_error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A worker left by an earlier successful request is used again. A failed spawn returns from
    // the function at once, with no second attempt and without the wording added below.
    if (!process_slot_) {
      ZARVO_ASSIGN_OR_RETURN(WorkerProcess worker, spawn_worker_process());
      process_slot_.emplace(std::move(worker));
    }
    Result<WorkerResponse> reply =
        send_and_receive(*process_slot_, request_line, operation, timeout, request_id);
    if (reply) return reply;
    // After a failure the worker may still answer late, and the next request would read that
    // answer as its own. That is why every failed exchange ends the process, also one that failed
    // on a mere mismatch.
    terminate_process_locked(process_slot_);
    last_error = std::move(reply.error());
  }
  // Reports the second attempt's error and drops the first one's. The kind is kept, so a caller
  // can still tell a timeout from an unusable reply.
  return make_errorf(last_error.kind(), "worker request failed for operation {}: {}", operation,
                     last_error.message());
}

Result<WorkerResponse> MediaWorkerSupervisor::send_and_receive(WorkerProcess& worker,
                                                               const std::string& request_line,
                                                               std::string_view operation,
                                                               std::chrono::milliseconds timeout,
                                                               const std::string& request_id) const {
  if (Status written = worker.stdin_pipe.write_all(request_line); !written) {
    return make_errorf(ErrorKind::kIo, "failed to write to worker stdin for {}: {}", operation,
                       written.error().message());
  }
  // The deadline is taken after the write, so time spent writing doesn't count against the
  // timeout.
  Result<process::LineRead> read =
      worker.stdout_lines->next_line(concurrency::Deadline::after(*options_.clock, timeout));
  if (!read) {
    return make_errorf(ErrorKind::kIo, "failed to read worker stdout for {}: {}", operation,
                       read.error().message());
  }
  if (read->is_timeout()) {
    // The cast drops fractions of a second: an override of 1500 ms is reported as 1 s.
    return make_errorf(ErrorKind::kTimeout, "media worker timeout during {} after {}", operation,
                       base::debug_duration(std::chrono::duration_cast<std::chrono::seconds>(timeout)));
  }
  if (read->is_end()) {
    // The output closes a moment before the exit is reported; a short grace
    // lets an exiting worker be named with its status instead of a guess.
    Result<std::optional<process::ExitStatus>> status =
        worker.child.wait_for(kExitReportGrace);
    // Three outcomes are told apart: the wait failed or the worker is still running (the message
    // below the block), it exited with a code, or it ended without one, which is reported as
    // "signal".
    if (status && *status) {
      std::optional<int> code = (*status)->code();
      return make_errorf(ErrorKind::kUnavailable, "worker exited before responding to {} with status {}",
                         operation, code ? std::to_string(*code) : std::string("signal"));
    }
    return make_errorf(ErrorKind::kUnavailable, "worker closed stdout before responding to {}",
                       operation);
  }
  // Checked before parsing, so that broken bytes are reported as a read failure and not as bad
  // JSON.
  if (!base::is_valid_utf8(read->line)) {
    return make_errorf(ErrorKind::kIo, "failed to read worker stdout for {}: {}", operation,
                       "stream did not contain valid UTF-8");
  }
  Result<WorkerResponseEnvelope> envelope = parse_worker_response_envelope(trim_blanks(read->line));
  if (!envelope) {
    return make_errorf(ErrorKind::kParse, "invalid worker response json for {}: {}", operation,
                       envelope.error().message());
  }
  if (envelope->protocol_version != kWorkerProtocolVersion) {
    return make_errorf(ErrorKind::kInvalidInput, "protocol mismatch during {}, expected {}, got {}",
                       operation, kWorkerProtocolVersion, envelope->protocol_version);
  }
  // A well-formed reply to some other request is refused here; the id is what ties a reply to its
  // question.
  if (envelope->request_id != request_id) {
    return make_errorf(ErrorKind::kInvalidInput, "request id mismatch during {}, expected {}, got {}",
                       operation, request_id, envelope->request_id);
  }
  return std::move(envelope->response);
}

std::string format_worker_error(std::string_view code, std::string_view message) {
  return fmt::format("{}: {}", code, message);
}

std::string unexpected_response_error(std::string_view operation, const WorkerResponse& response) {
  return fmt::format("unexpected response to {} request: {}", operation,
                     worker_response_debug_text(response));
}

Result<QuickVideoMetadata> probe_video_metadata_via_worker(const platform::shell::AppHandle& app,
                                                           std::string_view path) {
  // Errors from the state lookup and from the request go back to the caller unchanged.
  ZARVO_ASSIGN_OR_RETURN(std::shared_ptr<MediaWorkerState> state, app.try_state<MediaWorkerState>());
  if (!state->supervisor) return make_error("media worker supervisor is not installed", ErrorKind::kUnavailable);
  ZARVO_ASSIGN_OR_RETURN(WorkerResponse reply,
                         state->supervisor->request(rq::ProbeVideoMetadata{std::string(path)}));
  if (const auto* meta = std::get_if<worker_response::VideoMetadata>(&reply)) {
    return QuickVideoMetadata{meta->duration_seconds, meta->width, meta->height, meta->codec,
                              meta->has_audio};
  }
  // The worker answered, but with a failure of its own; it becomes an error of this call here,
  // since request passes it on as a reply.
  if (const auto* error = std::get_if<worker_response::Error>(&reply)) {
    return make_error(format_worker_error(error->code, error->message));
  }
  return make_error(unexpected_response_error("probe_video_metadata", reply));
}

}  // namespace zarvo::media
