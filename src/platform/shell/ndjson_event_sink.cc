/*
 * Writes each event as one line of JSON to a descriptor that is either a file opened for appending
 * or standard error. The line is built and encoded before the mutex is taken, and the mutex is
 * then held until the last byte is out, so lines of concurrent emits on one sink don't mix.
 */
#include "platform/shell/ndjson_event_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/json/dump.h"
#include "base/unicode.h"
#include "platform/process/os_error.h"

namespace zarvo::platform::shell {

Result<std::shared_ptr<NdjsonFileEventSink>> NdjsonFileEventSink::open(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(
        process::os_error(errno).with_context(fmt::format("failed to open event log {}",
                                                          path.string())));
  }
  return std::shared_ptr<NdjsonFileEventSink>(new NdjsonFileEventSink(process::UniqueFd(fd), fd));
}

std::shared_ptr<NdjsonFileEventSink> NdjsonFileEventSink::to_stderr() {
  // Standard error is only borrowed: its number goes into fd_, while the owning handle is left
  // default-constructed.
  return std::shared_ptr<NdjsonFileEventSink>(
      new NdjsonFileEventSink(process::UniqueFd(), STDERR_FILENO));
}

Status NdjsonFileEventSink::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json line;
  line["event"] = name;
  line["payload"] = payload;
  // Numbers are written in the project's JSON forms; invalid UTF-8 in a
  // payload is replaced rather than failing the event.
  std::string text = base::from_utf8_lossy(json::dump(line));
  text.push_back('\n');
  std::lock_guard lock(mu_);
  std::string_view rest(text);
  // One write may take only part of the line, so the loop continues with the remainder; a call
  // interrupted by a signal is repeated.
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(process::os_error(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace zarvo::platform::shell
