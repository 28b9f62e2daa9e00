// Media paths as ffmpeg/ffprobe arguments: always a "file:" URL of an
// absolute path, so no name is read as an option, a protocol or a pattern.
#include "media/tool_argument.h"

#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

namespace zarvo::media {
namespace {

TEST(ToolPathArgument, EveryNameBecomesAnAbsoluteFileUrl) {
  char cwd_buffer[PATH_MAX];
  ASSERT_NE(::getcwd(cwd_buffer, sizeof cwd_buffer), nullptr);
  const std::string cwd = cwd_buffer;
  struct Case {
    std::string path;
    std::string argument;
  };
  const std::vector<Case> cases = {
      {"/v/a.mp4", "file:/v/a.mp4"},
      {"/v/./a b%d.mp4", "file:/v/./a b%d.mp4"},
      {"-report", "file:" + cwd + "/-report"},
      {"-i.mp4", "file:" + cwd + "/-i.mp4"},
      {"http://127.0.0.1/x.mp4", "file:" + cwd + "/http://127.0.0.1/x.mp4"},
      {"concat:a.mp4|b.mp4", "file:" + cwd + "/concat:a.mp4|b.mp4"},
      {"file:x.mp4", "file:" + cwd + "/file:x.mp4"},
      {"x%03d.jpg", "file:" + cwd + "/x%03d.jpg"},
  };
  for (const Case& c : cases) {
    Result<std::string> argument = tool_path_argument(c.path);
    ASSERT_TRUE(argument) << c.path;
    EXPECT_EQ(*argument, c.argument);
  }
  EXPECT_EQ(tool_path_argument("").error().message(), "media path is empty");
  EXPECT_EQ(tool_path_argument(std::string("/v/a.mp4\0.txt", 14)).error().message(),
            "media path contains a NUL byte");
}

}  // namespace
}  // namespace zarvo::media
