/*
 * Checks whether an input file can be used and words the failures of files, tools and models for
 * the user. The path check asks the system directly, while the ffprobe mapping has only the tool's
 * error text to go by and sorts it by known phrases. Text that matches none of them is put down to
 * ffprobe itself.
 */
#include "ingestion/steps/input_messages.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/process/os_error.h"

namespace zarvo::ingestion::steps {
namespace {

std::string_view trim_whitespace(std::string_view text) {
  const char* ws = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(ws);
  // Text of nothing but whitespace has no first character to cut from.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> classify_input_path_issue(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  // stat follows links, so a link is judged by its target, and a dangling one counts as not found.
  if (::stat(p.c_str(), &st) != 0) {
    return fmt::format(
        "Input file unavailable: path not found ('{}'). The source drive or network share may be "
        "disconnected.",
        path);
  }
  if (!S_ISREG(st.st_mode)) {
    return fmt::format("Input file unavailable: path is not a file ('{}').", path);
  }
  // Read access is tested by really opening the file. The regular-file test has to come first,
  // since opening a FIFO for reading waits for a writer.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, before the formatting below can change errno.
    const int err = errno;
    return fmt::format(
        "Input file unavailable: cannot read '{}': {}. The source drive or network share may be "
        "disconnected.",
        path, platform::process::os_error_text(err));
  }
  ::close(fd);
  return std::nullopt;
}

std::string map_ffprobe_runtime_error(std::string_view path, std::string_view error) {
  // The markers are lowercase, so they are sought in a lowered copy while the message quotes the
  // text as received.
  std::string lowered(error);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view marker : {"no such file or directory", "could not find codec parameters",
                                  "input/output error", "stale file handle"}) {
    if (lowered.find(marker) != std::string::npos) {
      return fmt::format(
          "Input file unavailable: ffprobe could not access '{}' ({}). The source drive or network "
          "share may be disconnected.",
          path, trim_whitespace(error));
    }
  }
  return fmt::format("Bundled ffprobe unhealthy: {}", error);
}

std::string format_tool_unavailable_error(std::string_view ffmpeg_path, std::string_view ffprobe_path,
                                          std::string_view detail) {
  return fmt::format("Bundled ffprobe unhealthy: {} (ffmpeg='{}', ffprobe='{}')", detail, ffmpeg_path,
                     ffprobe_path);
}

std::string format_whisper_provision_error(std::string_view detail) {
  return fmt::format("Whisper model unavailable after provisioning attempt: {}", detail);
}

}  // namespace zarvo::ingestion::steps
