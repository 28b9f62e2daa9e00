// The user-facing texts of unreadable inputs and unavailable tools.
#include "ingestion/steps/input_messages.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.h"

namespace fs = std::filesystem;

namespace zarvo::ingestion::steps {
namespace {

using ::testing::HasSubstr;
using zarvo::testing::TempDir;
using zarvo::testing::write_file;

constexpr uid_t kUnprivilegedUid = 65534;  // "nobody"

// Root reads every file whatever its mode, so the checks that depend on
// permissions run in a child that has dropped to an unprivileged user.
std::optional<std::string> classify_as_unprivileged(const std::string& path) {
  // The child's answer comes back through this pipe, since a forked process cannot change the
  // parent's variables.
  int fds[2];
  // The failure is returned as if it were an issue text, so the caller's comparison fails and
  // shows it.
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group is changed first, because a process that has already given up root may no longer
    // switch its group.
    if (::setgid(kUnprivilegedUid) != 0 || ::setuid(kUnprivilegedUid) != 0) ::_exit(2);
    std::optional<std::string> issue = classify_input_path_issue(path);
    // The leading digit separates an issue from none: "0" means readable, and "1" is followed by
    // the message.
    std::string text = issue ? "1" + *issue : "0";
    // The child leaves through _exit so that it doesn't run the test program's exit handlers or
    // flush its inherited buffers a second time.
    if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  // Reading goes on until end of file, which comes only once every write end is closed. That is
  // why the parent closes its own copy beforehand.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit code 2 means that dropping root failed, and 3 that the answer could not be written.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged child failed";
  if (text.empty() || text[0] == '0') return std::nullopt;
  return text.substr(1);
}

TEST(ClassifyInputPathIssue, ReadableMissingDirectoryAndUnreadable) {
  TempDir dir("zarvo-steps-input");
  const std::string file = (dir / "clip.mp4").string();
  write_file(file, "data");
  EXPECT_EQ(classify_input_path_issue(file), std::nullopt);
  EXPECT_EQ(classify_input_path_issue((dir / "gone.mp4").string()),
            "Input file unavailable: path not found ('" + (dir / "gone.mp4").string() +
                "'). The source drive or network share may be disconnected.");
  EXPECT_EQ(classify_input_path_issue(dir.path().string()),
            "Input file unavailable: path is not a file ('" + dir.path().string() + "').");

  // Switching users requires root. The checks above have already run for everyone, so only the
  // permission cases are skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "the permission cases need root to switch users";
  // The folder lets anyone through; the file itself is the owner's alone.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(classify_as_unprivileged(file),
            "Input file unavailable: cannot read '" + file +
                "': Permission denied (os error 13). The source drive or network share may be disconnected.");
  // A parent that cannot be searched hides the file: "path not found".
  const fs::path locked = dir / "locked";
  // The folder is closed to others with mode 0700 after the file is written, so the lookup itself
  // fails for the child, not the read.
  fs::create_directories(locked);
  write_file(locked / "clip.mp4", "data");
  ::chmod(locked.c_str(), 0700);
  // An empty optional becomes an empty string, which fails the match with a readable message.
  EXPECT_THAT(classify_as_unprivileged((locked / "clip.mp4").string()).value_or(""),
              HasSubstr("Input file unavailable: path not found ('"));
}

// In the first four cases the path in the message comes from the argument, while the error text is
// trimmed and quoted in brackets. The last case matches no marker, so it is reported as an
// unhealthy tool with its surrounding spaces kept.
TEST(MapFfprobeRuntimeError, MarkersIgnoreCaseAndKeepTheTextsCase) {
  struct Case {
    std::string error;
    std::string expected;
  } cases[] = {
      {"  /v/clip.mp4: STALE FILE HANDLE\n",
       "Input file unavailable: ffprobe could not access '/v/clip.mp4' (/v/clip.mp4: STALE FILE HANDLE). The source "
       "drive or network share may be disconnected."},
      {"x: No such file or directory",
       "Input file unavailable: ffprobe could not access '/v/clip.mp4' (x: No such file or directory). The source "
       "drive or network share may be disconnected."},
      {"Could not find codec parameters for stream 0",
       "Input file unavailable: ffprobe could not access '/v/clip.mp4' (Could not find codec parameters for stream "
       "0). The source drive or network share may be disconnected."},
      {"read: Input/output error",
       "Input file unavailable: ffprobe could not access '/v/clip.mp4' (read: Input/output error). The source drive "
       "or network share may be disconnected."},
      {" Invalid data found when processing input ", "Bundled ffprobe unhealthy:  Invalid data found when processing input "},
  };
  for (const Case& c : cases) EXPECT_EQ(map_ffprobe_runtime_error("/v/clip.mp4", c.error), c.expected) << c.error;
}

// The tool message puts the reason first and then both paths, even though the text blames ffprobe
// alone.
TEST(ToolAndModelMessages, Formats) {
  EXPECT_EQ(format_tool_unavailable_error("/a/ffmpeg", "/a/ffprobe", "preflight validation failed"),
            "Bundled ffprobe unhealthy: preflight validation failed (ffmpeg='/a/ffmpeg', ffprobe='/a/ffprobe')");
  EXPECT_EQ(format_whisper_provision_error("download failed: x"),
            "Whisper model unavailable after provisioning attempt: download failed: x");
}

}  // namespace
}  // namespace zarvo::ingestion::steps
