#include "media/audio_extract.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/console.h"
#include "concurrency/thread.h"
#include "media/audio_stream_selection.h"
#include "media/frame_extract.h"
#include "media/tool_argument.h"
#include "media/tool_diagnostics.h"
#include "media/tool_paths.h"
#include "media/tool_runner.h"
#include "platform/process/child.h"

namespace zarvo::media {
namespace {

namespace process = platform::process;

std::vector<std::string> pcm_output_args(const std::string& map) {
  return {"-map", map,    "-vn", "-acodec", "pcm_s16le", "-ar", "16000",
          "-ac",  "1",    "-f",  "s16le",   "-"};
}

Error no_audio_error(std::string_view path) {
  return Error(fmt::format("No decodable audio stream found in {}", path), ErrorKind::kNotFound);
}

// Reads of one of the decoder's pipes that watch the decoder too: once it
// has ended it is reaped, which ends what it left in its process group, and
// the pipe is read at most kPipeDrainAfterExit longer, so that a helper
// outside the group that holds the pipe cannot keep the stream open. Both
// reading threads may reap (Child's waits are safe from several threads).
class DecoderPipe {
 public:
  DecoderPipe(const process::PipeReader& pipe, process::Child& child) : fd_(pipe.fd()), child_(child) {}

  // As ::read: 0 at the end of the stream, or when nothing is waiting once
  // the decoder has been gone for kPipeDrainAfterExit; -1 with errno on a
  // failed read.
  ssize_t read(char* data, std::size_t size) {
    using Clock = std::chrono::steady_clock;
    while (true) {
      if (!exited_at_) {
        Result<std::optional<process::ExitStatus>> status = child_.try_wait();
        if (!status || *status) exited_at_ = Clock::now();
      }
      int wait_ms = child_.exit_fd() >= 0 ? -1 : 100;
      if (exited_at_) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*exited_at_ + kPipeDrainAfterExit - Clock::now());
        wait_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {child_.exit_fd(), POLLIN, 0}};
      const nfds_t count = !exited_at_ && child_.exit_fd() >= 0 ? 2 : 1;
      if (::poll(fds, count, wait_ms) < 0 && errno != EINTR) return -1;
      if (fds[0].revents == 0) {
        // What the decoder wrote before it exited is still read (a slow
        // consumer may come back to it late); the pipe is left once
        // nothing is waiting in it.
        if (exited_at_ && Clock::now() - *exited_at_ >= kPipeDrainAfterExit) return 0;
        continue;
      }
      const ssize_t n = ::read(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

 private:
  int fd_;
  process::Child& child_;
  std::optional<std::chrono::steady_clock::time_point> exited_at_;
};

// The decoder's diagnostic lines, relayed at a bounded rate: a damaged
// file can make it complain about every packet, which would fill the disk
// through the console. Past the relay's bound the decoder is not decoding
// and is ended (the stream then simply ends); `child` outlives this thread
// (Decode joins it before the Child goes).
void read_error_lines(process::PipeReader err, process::Child* child) {
  DecoderPipe pipe(err, *child);
  concurrency::set_current_thread_name("zarvo-pcm-errors");
  DiagnosticRelay relay("ffmpeg audio stream", DiagnosticRelay::Limits{},
                        [](std::string_view line) { base::print_console_line(fmt::format("[ffmpeg-err] {}", line)); });
  // A line is cut at this length, so that one without an end is bounded.
  constexpr std::size_t kLongestLine = 4096;
  std::string pending;
  std::string buffer(1 << 16, '\0');
  bool flooding = false;
  const auto take = [&](std::string_view line) {
    if (flooding || relay.take(line)) return;
    flooding = true;
    base::print_console_error_line(fmt::format("[extract] {}", relay.too_much().message()));
    (void)child->kill();
  };
  while (true) {
    ssize_t n = pipe.read(buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos; start = newline + 1) {
      take(std::string_view(pending).substr(start, newline - start));
    }
    pending.erase(0, start);
    while (pending.size() >= kLongestLine) {
      take(std::string_view(pending).substr(0, kLongestLine));
      pending.erase(0, kLongestLine);
    }
  }
  if (!pending.empty()) take(pending);
  relay.finish();
}

void read_samples(process::PipeReader out, concurrency::BoundedChannel<PcmChunk>::Sender sender,
                  process::Child* child) {
  concurrency::set_current_thread_name("zarvo-pcm-samples");
  DecoderPipe pipe(out, *child);
  std::string pending;
  std::string buffer(kPcmChunkBytes, '\0');
  while (true) {
    ssize_t n = pipe.read(buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output, or a read error: the stream just ends
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    while (pending.size() >= kPcmChunkBytes) {
      PcmChunk chunk = pcm_s16le_to_f32_owned(std::string_view(pending).substr(0, kPcmChunkBytes));
      pending.erase(0, kPcmChunkBytes);
      if (!sender.send(std::move(chunk))) {
        // The consumer is gone. Closing the pipe makes ffmpeg's next write
        // fail; the stream's owner kills and reaps what remains.
        out.close();
        return;
      }
    }
  }
  if (!pending.empty()) (void)sender.send(pcm_s16le_to_f32_owned(pending));
  out.close();
}

}  // namespace

std::vector<float> pcm_s16le_to_f32_owned(std::string_view bytes) {
  std::vector<float> samples;
  samples.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]));
    auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i + 1]));
    auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    samples.push_back(static_cast<float>(value) / 32768.0f);
  }
  return samples;
}

Result<std::vector<float>> extract_audio_pcm(std::string_view path) {
  std::optional<std::string> map = select_decodable_audio_map(path, "AudioPcm");
  if (!map) return std::unexpected(no_audio_error(path));
  ZARVO_ASSIGN_OR_RETURN(std::string input, tool_path_argument(path));
  ZARVO_ASSIGN_OR_RETURN(process::Command command, get_ffmpeg_command());
  command.args({"-v", "error", "-i", std::move(input)});
  command.args(pcm_output_args(*map));
  // The limit is on a time without progress: the samples reach standard
  // output as they are decoded, and before the first of them the start and
  // the probe show only as processor time. A long file on a busy machine
  // takes as long as it takes; a child that stops decoding is ended.
  ZARVO_ASSIGN_OR_RETURN(process::Output output,
                         run_tool_with_stall_limit(std::move(command), "ffmpeg audio extraction",
                                                   tool_time_limits().whole_file_audio,
                                                   StallProgress::kOutputOrCpuTime, kWholeFileAudioOutput));
  if (!output.status.success()) {
    return make_errorf(ErrorKind::kGeneric, "FFmpeg audio extraction failed: {}",
                       lossy_utf8(output.stderr_data));
  }
  return pcm_s16le_to_f32_owned(output.stdout_data);
}

Result<PcmStream> extract_audio_pcm_streaming(std::string_view path,
                                              std::optional<double> start_seconds,
                                              std::optional<double> duration_seconds) {
  auto [sender, receiver] = concurrency::BoundedChannel<PcmChunk>::make(kPcmChannelCapacity);
  std::vector<std::string> args = {"-v", "error"};
  if (start_seconds && *start_seconds > 0) {
    args.push_back("-ss");
    args.push_back(media_timestamp_arg(*start_seconds));
  }
  ZARVO_ASSIGN_OR_RETURN(std::string input, tool_path_argument(path));
  args.push_back("-i");
  args.push_back(std::move(input));
  std::optional<std::string> map = select_decodable_audio_map(path, "AudioPcmStream");
  if (!map) return std::unexpected(no_audio_error(path));
  if (duration_seconds && *duration_seconds > 0) {
    args.push_back("-t");
    args.push_back(media_timestamp_arg(*duration_seconds));
  }
  for (auto& a : pcm_output_args(*map)) args.push_back(std::move(a));

  ZARVO_ASSIGN_OR_RETURN(process::Command command, get_ffmpeg_async_command());
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  base::print_console_line(fmt::format("[extract] Running FFmpeg: {} {}", command.program(), joined));
  command.args(args);
  // Its own process group, ended with it: a helper it left holding the
  // pipes would keep the reading threads, and so the stream's owner, waiting.
  command.own_process_group();
  command.set_stdout(process::Stdio::piped()).set_stderr(process::Stdio::piped());
  ZARVO_ASSIGN_OR_RETURN(process::Child child, command.spawn());
  std::optional<process::PipeReader> out = child.take_stdout();
  if (!out) return make_error("Failed to capture stdout", ErrorKind::kIo);
  std::optional<process::PipeReader> err = child.take_stderr();
  if (!err) return make_error("Failed to capture stderr", ErrorKind::kIo);

  auto decode = std::make_unique<PcmStream::Decode>();
  decode->chunks.emplace(std::move(receiver));
  decode->child.emplace(std::move(child));
  decode->errors = std::thread(read_error_lines, std::move(*err), &*decode->child);
  decode->samples = std::thread(read_samples, std::move(*out), std::move(sender), &*decode->child);
  return PcmStream(std::move(decode));
}

PcmStream::Decode::~Decode() {
  // In this order: a reader waiting on a full channel fails its send once
  // the chunks' reader is gone; killing the child (a no-op once it ended)
  // and reaping it, which ends what it left in its group, closes its
  // pipes, which ends a read blocked on a child that stopped writing. The
  // Child itself goes last: the reading threads watch it until they end.
  chunks.reset();
  if (child) {
    (void)child->kill();
    (void)child->wait();
  }
  if (errors.joinable()) errors.join();
  if (samples.joinable()) samples.join();
  child.reset();
}

}  // namespace zarvo::media
