/*
 * Creates close-on-exec pipes and moves bytes through them with reads and writes that retry when a
 * signal interrupts. The reader keeps one buffer and an end-of-file mark: line reads append to the
 * buffer and cut lines off its front, and a read to the end starts with what they left there.
 * Output collected whole passes through a byte limit that counts what it discards.
 */
#include "platform/process/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process/os_error.h"

namespace zarvo::platform::process {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Moves a descriptor to 3 or above, keeping close-on-exec.
Result<UniqueFd> above_stdio(UniqueFd fd) {
  // Pipe ends must stay clear of 0 to 2, because a child maps its standard streams onto those
  // numbers with dup2().
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(os_error(errno));
  return UniqueFd(moved);
}

// Waits until `fd` is readable or the deadline passes; true when readable.
Result<bool> wait_readable(int fd, std::optional<Deadline> deadline) {
  while (true) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timeout_ms = 0;
      } else {
        timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
      }
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n > 0) return true;  // readable, hung up or in error: read() tells which
    if (timeout_ms == 0) return false;
  }
}

void keep_captured(CapturedBytes& out, const char* data, std::size_t n, CaptureLimit limit) {
  // Keeping the head fills the remaining room and drops the rest; keeping the tail appends first
  // and trims the front. With a limit of 10, 8 bytes held and 5 arriving, both drop 3: the head
  // loses the last three new bytes, the tail the three oldest.
  if (!limit.keep_tail) {
    std::size_t room = limit.max_bytes - std::min(limit.max_bytes, out.data.size());
    std::size_t take = std::min(room, n);
    out.data.append(data, take);
    out.dropped_bytes += n - take;
    return;
  }
  out.data.append(data, n);
  if (out.data.size() > limit.max_bytes) {
    std::size_t excess = out.data.size() - limit.max_bytes;
    out.data.erase(0, excess);
    out.dropped_bytes += excess;
  }
}

}  // namespace

Result<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  ZARVO_ASSIGN_OR_RETURN(read_end, above_stdio(std::move(read_end)));
  ZARVO_ASSIGN_OR_RETURN(write_end, above_stdio(std::move(write_end)));
  return PipeEnds{std::move(read_end), std::move(write_end)};
}

Result<bool> PipeReader::fill(std::optional<Deadline> deadline, bool& timed_out) {
  timed_out = false;
  if (!fd_) return make_error("pipe is closed", ErrorKind::kIo);
  if (deadline) {
    ZARVO_ASSIGN_OR_RETURN(bool readable, wait_readable(fd_.get(), deadline));
    if (!readable) {
      timed_out = true;
      // True here only means that the stream has not ended; the caller must look at timed_out
      // first, since nothing was read.
      return true;
    }
  }
  char chunk[kReadChunk];
  while (true) {
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

Result<LineRead> PipeReader::read_line(std::optional<Deadline> deadline) {
  std::size_t scanned = 0;
  while (true) {
    std::size_t newline = buffer_.find('\n', scanned);
    if (newline != std::string::npos) {
      LineRead result{LineRead::Kind::kLine, buffer_.substr(0, newline)};
      buffer_.erase(0, newline + 1);
      return result;
    }
    // What has been searched holds no newline, so the next pass looks only at new bytes: after
    // "ab", the arrival of "c\n" starts the search at 2.
    scanned = buffer_.size();
    if (eof_) {
      if (buffer_.empty()) return LineRead{LineRead::Kind::kEndOfStream, {}};
      // Text after the last newline counts as a line; the next call finds the buffer empty and
      // reports the end.
      LineRead result{LineRead::Kind::kLine, std::move(buffer_)};
      buffer_.clear();
      return result;
    }
    bool timed_out = false;
    ZARVO_ASSIGN_OR_RETURN(bool more, fill(deadline, timed_out));
    // A partial line stays in the buffer, so a later call can finish it.
    if (timed_out) return LineRead{LineRead::Kind::kTimedOut, {}};
    if (!more) eof_ = true;
  }
}

Result<CapturedBytes> PipeReader::read_to_end(CaptureLimit limit) {
  CapturedBytes out;
  keep_captured(out, buffer_.data(), buffer_.size(), limit);
  buffer_.clear();
  if (eof_) return out;
  if (!fd_) return make_error("pipe is closed", ErrorKind::kIo);
  char chunk[kReadChunk];
  while (true) {
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) break;
    keep_captured(out, chunk, static_cast<std::size_t>(n), limit);
  }
  eof_ = true;
  return out;
}

Status PipeWriter::write_all(std::string_view data) {
  if (!fd_) return make_error("pipe is closed", ErrorKind::kIo);
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return make_error("failed to write whole buffer", ErrorKind::kIo);
    // write() may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace zarvo::platform::process
