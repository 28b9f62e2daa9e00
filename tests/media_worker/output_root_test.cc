// The worker's outputs stay below its output root while the folders on the
// way are swapped for links, and it recognises its own outputs where the
// file system keeps no user attributes.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media_worker/core/frame_set.h"
#include "media_worker/core/handler.h"
#include "media_worker/core/output_root.h"
#include "media_worker/ffmpeg_tools.h"
#include "worker_test_support.h"

namespace zarvo::media_worker::core {
namespace {

namespace fs = std::filesystem;
namespace rq = media::worker_request;
namespace rs = media::worker_response;
using ::testing::HasSubstr;
using testing::TempDir;

class OutputRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ffmpeg_path(testing::bundled_ffmpeg().string());
    set_ffprobe_path(testing::bundled_ffprobe().string());
    fs::create_directories(root() / "a" / "b");
    fs::create_directories(outside() / "b");
    ::setenv(std::string(kOutputRootVariable).c_str(), root().c_str(), 1);
  }
  void TearDown() override {
    reset_ffmpeg_tool_paths();
    ::unsetenv(std::string(kOutputRootVariable).c_str());
  }

  fs::path root() const { return dir_.path() / "root"; }
  fs::path outside() const { return dir_.path() / "outside"; }

  // A thumbnail request through the worker's own handler: the error text,
  // or "" when it was made.
  std::string thumbnail(const fs::path& output, double offset = 1) {
    auto reply = handle_request({1, "t", rq::GenerateThumbnail{testing::test_clip().string(), output.string(),
                                                                 offset, 64}});
    if (!reply) return "no reply";
    if (const auto* error = std::get_if<rs::Error>(&reply->response)) return error->message;
    return "";
  }

  // Every entry below `folder`, folders included, relative to it.
  static std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      found.push_back(e.path().lexically_relative(folder).string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  TempDir dir_;
};

// While requests run, another process keeps swapping a folder of the output
// path for a link to a folder outside the root that has the same layout.
// Requests may fail; nothing may land outside.
TEST_F(OutputRoot, SwappingAFolderForALinkWhileRequestsRunLandsNothingOutside) {
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  const fs::path a = root() / "a";
  const fs::path link = root() / "a.link";
  fs::create_directory_symlink(outside(), link);
  // Swapped in one step each way, so "a" is always a folder or the link.
  std::thread racer([&] {
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) break;
      swaps.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  int made = 0;
  for (int i = 0; i < 60; ++i) {
    if (thumbnail(a / "b" / ("thumb_" + std::to_string(i) + ".jpg"), 0.5 + (i % 3)).empty()) ++made;
  }
  int sets = 0;
  for (int i = 0; i < 8; ++i) {
    FrameSetRequest request{testing::test_clip().string(), (a / "b" / ("set_" + std::to_string(i))).string(),
                            {0.5, 1.5}, 64, "fp", "s", "d"};
    if (build_frame_set(request)) ++sets;
  }
  stop.store(true);
  racer.join();
  ASSERT_FALSE(fs::is_symlink(a)) << "the racer stopped half-way";
  EXPECT_GT(swaps.load(), 0);
  EXPECT_THAT(tree(outside()), ::testing::ElementsAre("b")) << made << " thumbnails and " << sets << " sets made";
  // What was made is where it was asked for, and no staging is left behind.
  for (const std::string& entry : tree(a / "b")) {
    EXPECT_TRUE(entry.starts_with("thumb_") || entry.starts_with("set_")) << entry;
  }
}

// On a file system without user attributes (setting and reading one fails
// with ENOTSUP), the worker still replaces what it made, and still refuses
// what it did not.
TEST_F(OutputRoot, WithoutUserAttributesTheWorkerStillKnowsItsOwnOutputs) {
  const AttributeCalls unsupported{
      [](const char*, const char*, void*, size_t) -> ssize_t {
        errno = ENOTSUP;
        return -1;
      },
      [](const char*, const char*, const void*, size_t, int) {
        errno = ENOTSUP;
        return -1;
      }};
  const AttributeCalls previous = set_attribute_calls_for_testing(unsupported);
  const fs::path thumb = root() / "a" / "b" / "thumb.jpg";
  EXPECT_EQ(thumbnail(thumb, 0.5), "");
  EXPECT_EQ(thumbnail(thumb, 1.5), "") << "the worker's own thumbnail is replaced";

  FrameSetRequest request{testing::test_clip().string(), (root() / "a" / "set").string(), {0.5}, 64, "fp", "s", "d"};
  auto built = build_frame_set(request);
  ASSERT_TRUE(built) << built.error().message();
  request.timestamps_seconds = {1.5, 2.5};
  auto rebuilt = build_frame_set(request);
  ASSERT_TRUE(rebuilt) << "the worker's own frame set is rebuilt: " << rebuilt.error().message();
  EXPECT_EQ(rebuilt->frame_count, 2u);

  // A file someone put in place of the worker's (another inode) is theirs.
  fs::remove(thumb);
  testing::write_file(thumb, "mine");
  EXPECT_THAT(thumbnail(thumb), HasSubstr("which the worker did not make"));
  EXPECT_EQ(testing::read_file(thumb), "mine");
  const fs::path users = root() / "a" / "b" / "users.jpg";
  testing::write_file(users, "theirs");
  EXPECT_THAT(thumbnail(users), HasSubstr("which the worker did not make"));
  set_attribute_calls_for_testing(previous);
}

// Where openat2 is refused (an old kernel, or a sandbox's seccomp filter),
// folders are opened one at a time without following links: outputs are
// made, and a link on the way is still refused.
std::atomic<int> g_openat2_errno{0};
std::atomic<int> g_openat2_calls{0};

TEST_F(OutputRoot, WhereOpenat2IsRefusedFoldersAreOpenedOneByOne) {
  fs::create_directory_symlink(outside(), root() / "a" / "elsewhere");
  for (int refusal : {ENOSYS, E2BIG, EPERM}) {
    SCOPED_TRACE(refusal);
    g_openat2_errno = refusal;
    g_openat2_calls = 0;
    const Openat2Call previous = set_openat2_call_for_testing([](int, const char*, ::open_how*, std::size_t) -> long {
      g_openat2_calls.fetch_add(1);
      errno = g_openat2_errno.load();
      return -1;
    });
    const std::string tag = std::to_string(refusal);
    EXPECT_EQ(thumbnail(root() / "a" / "b" / ("thumb_" + tag + ".jpg")), "");
    FrameSetRequest request{testing::test_clip().string(), (root() / "a" / ("set_" + tag)).string(), {0.5}, 64,
                            "fp", "s", "d"};
    auto built = build_frame_set(request);
    EXPECT_TRUE(built) << built.error().message();
    EXPECT_GT(g_openat2_calls.load(), 0);
    // Below a link the folder walk stops.
    EXPECT_FALSE(HeldFolder::open_below(root(), root() / "a" / "elsewhere" / "b", false));
    set_openat2_call_for_testing(previous);
  }
  EXPECT_THAT(tree(outside()), ::testing::ElementsAre("b"));
}

// Any other failure to set the mark is an error, not an unmarked output.
TEST_F(OutputRoot, AMarkThatCannotBeSetFailsTheRequest) {
  const AttributeCalls failing{&::lgetxattr, [](const char*, const char*, const void*, size_t, int) {
                                 errno = EDQUOT;
                                 return -1;
                               }};
  const AttributeCalls previous = set_attribute_calls_for_testing(failing);
  const fs::path thumb = root() / "a" / "b" / "thumb.jpg";
  EXPECT_THAT(thumbnail(thumb), HasSubstr("quota"));
  set_attribute_calls_for_testing(previous);
  EXPECT_THAT(tree(root() / "a" / "b"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace zarvo::media_worker::core
