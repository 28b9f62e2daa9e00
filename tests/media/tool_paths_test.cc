/*
 * Checks how the ffmpeg and ffprobe paths are found: candidate names and roots are built, a pair
 * is picked from them, and commands are made from that pair. The configured path and the bundle
 * root are set through free functions and outlive a single call, so each test that resolves tools
 * begins with its own ToolBundle. Tool files are mostly empty here, since resolution looks only at
 * whether they exist.
 */
#include "media/tool_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "media_test_support.h"

namespace zarvo::media {
namespace {

using testing::ToolBundle;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(FfprobeSibling, FollowsTheFfmpegName) {
  struct Case {
    std::string ffmpeg;
    std::optional<std::string> ffprobe;
  };
  // Surrounding blanks are trimmed and only the file name changes, so the folder and a suffix such
  // as -custom carry over, while .exe is dropped. A path without a file name gives no sibling.
  for (const Case& c : std::vector<Case>{{"  /opt/x/ffmpeg  ", "/opt/x/ffprobe"},
                                         {"/opt/x/ffmpeg-custom", "/opt/x/ffprobe-custom"},
                                         {"ffmpeg.exe", "ffprobe"},
                                         {"ffmpeg", "ffprobe"},
                                         {"/", std::nullopt},
                                         {"   ", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(ffprobe_path_from_ffmpeg(c.ffmpeg), c.ffprobe) << c.ffmpeg;
  }
}

TEST(FfmpegCandidates, NamesUseTheHostTripleAndDropRepeats) {
  // The second name holds the host's own triple, so this exact list is the one for an x86_64 Linux
  // host; the other names are the same wherever it runs.
  EXPECT_THAT(ffmpeg_candidate_file_names(),
              ElementsAre("ffmpeg", "ffmpeg-x86_64-unknown-linux-gnu", "ffmpeg-universal-apple-darwin",
                          "ffmpeg-aarch64-apple-darwin", "ffmpeg-x86_64-apple-darwin"));
  std::vector<FfmpegCandidate> list;
  push_ffmpeg_candidate(list, "ffmpeg", "configured");  // bare names are never tried
  push_ffmpeg_candidate(list, "", "configured");
  push_ffmpeg_candidate(list, "/a/ffmpeg", "configured");
  // The path alone decides what is a repeat. The first entry stays, so its source remains
  // "configured" although this call says "bundled".
  push_ffmpeg_candidate(list, "/a/ffmpeg", "bundled");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].source, "configured");
}

TEST(FfmpegCandidates, RootsComeFromTheBundleRoot) {
  ToolBundle bundle;
  EXPECT_TRUE(ffmpeg_candidate_roots().empty());
  set_ffmpeg_bundle_root("/App/Contents/Resources");
  // The MacOS folder is reached as a sibling of the given Resources folder. None of these folders
  // exists here, so roots are listed without a look at the disk.
  EXPECT_THAT(ffmpeg_candidate_roots(),
              ElementsAre("/App/Contents/MacOS", "/App/Contents/Resources",
                          "/App/Contents/Resources/binaries/ffmpeg",
                          "/App/Contents/Resources/binaries"));
}

TEST(FfmpegResolution, NothingFoundGivesTheTwoErrorTexts) {
  ToolBundle bundle;
  base::ScopedLogCapture logs;
  auto ffmpeg = get_ffmpeg_path_string();
  ASSERT_FALSE(ffmpeg);
  EXPECT_EQ(ffmpeg.error().message(), kNoHealthyFfmpeg);
  // Asking for ffprobe fails with its own text, even though both tools are looked for as a pair.
  auto ffprobe = get_ffprobe_path_string();
  ASSERT_FALSE(ffprobe);
  EXPECT_EQ(ffprobe.error().message(), kNoHealthyFfprobe);
  EXPECT_TRUE(logs.sink().contains(
      "phase=startup tool=ffmpeg check=prime result=skipped reason=no_owned_bundle_root"));
  EXPECT_FALSE(get_ffmpeg_command());
}

TEST(FfmpegResolution, FindsSuffixedPairInBinariesFfmpeg) {
  ToolBundle bundle;
  // Both names carry the same suffix, because the ffprobe path is derived from the ffmpeg file
  // name that was found.
  testing::write_file(bundle.tool_dir() / "ffmpeg-aarch64-apple-darwin", "");
  testing::write_file(bundle.tool_dir() / "ffprobe-aarch64-apple-darwin", "");
  set_ffmpeg_bundle_root(bundle.resources());
  auto tools = resolve_ffmpeg_tools_internal(false);
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->ffmpeg_path, (bundle.tool_dir() / "ffmpeg-aarch64-apple-darwin").string());
  EXPECT_EQ(tools->ffprobe_path, (bundle.tool_dir() / "ffprobe-aarch64-apple-darwin").string());
  EXPECT_EQ(tools->source, "bundled");
}

TEST(FfmpegResolution, RejectsFfmpegWithoutSiblingAndLogsWhy) {
  ToolBundle bundle;
  // Only ffmpeg is written. A candidate counts only as a pair, so the search goes on and ends with
  // nothing, and the log tells which half was lacking.
  testing::write_file(bundle.tool_dir() / "ffmpeg", "");
  set_ffmpeg_bundle_root(bundle.resources());
  base::ScopedLogCapture logs;
  EXPECT_FALSE(resolve_ffmpeg_tools_internal(true));
  EXPECT_TRUE(logs.sink().contains("ffmpeg_healthy=true ffprobe_healthy=false"));
}

TEST(FfmpegResolution, ConfiguredPathWinsUntilPrimingReplacesIt) {
  ToolBundle bundle;
  testing::TempDir other;
  testing::write_file(other.path() / "ffmpeg", "");
  testing::write_file(other.path() / "ffprobe", "");
  // A directory named like the tool counts: only existence is checked.
  std::filesystem::create_directories(bundle.tool_dir() / "ffmpeg");
  std::filesystem::create_directories(bundle.tool_dir() / "ffprobe");
  set_ffmpeg_bundle_root(bundle.resources());
  set_ffmpeg_path((other.path() / "ffmpeg").string());

  // Looking up ffmpeg returns the configured path and leaves the bundled pair aside.
  auto ffmpeg = resolve_ffmpeg_path_string_internal(false);
  ASSERT_TRUE(ffmpeg);
  EXPECT_EQ(*ffmpeg, (other.path() / "ffmpeg").string());

  // Looking up ffprobe has a side effect: afterwards the configured ffmpeg path is the bundled
  // one, so the order of these two lookups matters.
  ASSERT_TRUE(resolve_ffprobe_path_string_internal());
  EXPECT_EQ(configured_ffmpeg_path(), (bundle.tool_dir() / "ffmpeg").string());
}

TEST(FfmpegCommand, RunsAtLowestPriority) {
  ToolBundle bundle;
  bundle.use_system_tools();
  auto command = get_ffmpeg_command();
  ASSERT_TRUE(command) << command.error().message();
  // On Linux 19 is the weakest niceness a process can have. The async command carries no niceness
  // of its own.
  EXPECT_EQ(command->niceness(), 19);
  EXPECT_THAT(command->program(), HasSubstr("binaries/ffmpeg/ffmpeg"));
  auto async_command = get_ffmpeg_async_command();
  ASSERT_TRUE(async_command);
  EXPECT_EQ(async_command->niceness(), std::nullopt);
}

TEST(FfmpegCommand, BackgroundToolsGetAOneThreadOpenMpPoolUnlessTheUserChose) {
  const char* saved = ::getenv("OMP_NUM_THREADS");
  // The value is copied because the pointer from getenv may go stale once setenv or unsetenv
  // changes the variable.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const std::optional<std::string>& user : {std::optional<std::string>(), std::optional<std::string>("6")}) {
    if (user) {
      ::setenv("OMP_NUM_THREADS", user->c_str(), 1);
    } else {
      ::unsetenv("OMP_NUM_THREADS");
    }
    platform::process::Command command("/bin/true");
    configure_background_process(command);
    EXPECT_EQ(command.child_env("OMP_NUM_THREADS"), user.value_or("1"));
  }
  // The environment belongs to the whole process, so later tests in this binary would otherwise
  // see the last value set in the loop.
  if (previous) {
    ::setenv("OMP_NUM_THREADS", previous->c_str(), 1);
  } else {
    ::unsetenv("OMP_NUM_THREADS");
  }
}

}  // namespace
}  // namespace zarvo::media
