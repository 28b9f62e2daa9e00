// Ready-proxy resolution with the real ffprobe of the bundle on clips made
// by its ffmpeg.
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingestion/scheduler/ready_proxy.h"
#include "media/media_test_support.h"
#include "media/tool_paths.h"
#include "platform/process/command.h"
#include "scheduler_test_support.h"

namespace zarvo::ingestion::scheduler {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Checks how a proxy video is found, validated and staged in an ingestion context, with real
// clips, the bundled ffprobe and a migrated database. One generated clip serves as both source and
// proxy, copied into each test's own folder with the proxy dated later. A test then changes file
// times, contents, the database row, the staged outputs or the data folder, and reads the returned
// path, the rejection text and the context's outputs. Resolution tries the staged output, then the
// database row, then the path derived from the app data folder.
const fs::path kBundleResources = fs::path(ZARVO_BUNDLE_DIR) / "Contents" / "Resources";

// Returns void because the ASSERT macros leave the function with a plain return. The clip lasts
// one second at 5 frames per second.
void make_clip(const fs::path& out) {
  platform::process::Command command((kBundleResources / "binaries" / "ffmpeg" / "ffmpeg").string());
  command.args({"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "1",
                "-pix_fmt", "yuv420p", out.string()});
  auto done = command.run();
  // Two failures are told apart: the command could not be run at all, or ffmpeg ran and reported
  // an error on stderr.
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_TRUE(done->status.success()) << done->stderr_data;
}

// One clip per test program; tests copy it.
const fs::path& clip_template() {
  // Declared before the clip path, so the folder exists when the initialiser below writes into it.
  static testing::TempDir dir_owner("zarvo-ready-proxy-clip");  // removed at exit
  static auto* const dir = &dir_owner;
  // A static initialiser runs once, on the first call, so ffmpeg encodes a single time however
  // many tests copy the clip.
  static const fs::path clip = [] {
    const fs::path out = dir->path() / "clip.mp4";
    make_clip(out);
    return out;
  }();
  return clip;
}

// Sets a file's modification time to `seconds` after the epoch.
void set_mtime(const fs::path& path, std::time_t seconds) {
  // Access and modification time are both set, with zero nanoseconds, so two files given the same
  // second compare as exactly equal.
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ReadyProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tool settings outlive a fixture, so they are reset before each test as well as after it.
    media::reset_ffmpeg_tool_settings();
    media::set_ffmpeg_bundle_root(kBundleResources);
    source_ = dir_ / "source.mp4";
    proxy_ = dir_ / "proxy.mp4";
    fs::copy_file(clip_template(), source_);
    fs::copy_file(clip_template(), proxy_);
    // Times are set after the copies, because writing a file changes its time. The proxy is 100 s
    // newer than the source and therefore fresh unless a test says otherwise.
    set_mtime(source_, 1'700'000'000);
    set_mtime(proxy_, 1'700'000'100);
    // The row starts without a proxy path or status. The source path is spliced into the SQL text,
    // so it must not contain a single quote.
    db_.run("INSERT INTO videos (id, file_path, file_name) VALUES ('video-1', '" +
            source_.string() + "', 'source.mp4');");
    context_ = testing::make_context();
    // Replaces the made-up path from make_context, since freshness is judged against this file on
    // disk.
    context_->video_path = source_.string();
    context_->db_pool = db_.pool();
  }
  void TearDown() override { media::reset_ffmpeg_tool_settings(); }

  // Needs the row inserted by SetUp, because an UPDATE creates none.
  void record_proxy(const std::string& path, const std::string& status) {
    auto updated = db_.pool().execute(
        "UPDATE videos SET proxy_path = ?, proxy_status = ? WHERE id = 'video-1'", path, status);
    ASSERT_TRUE(updated) << updated.error().message();
  }

  testing::TempDir dir_{"zarvo-ready-proxy"};
  testing::MigratedDb db_;
  fs::path source_, proxy_;
  std::shared_ptr<IngestionContext> context_;
};

TEST_F(ReadyProxyTest, OlderProxyIsNeverStaged) {
  set_mtime(proxy_, 1'600'000'000);
  // Validity and freshness are separate questions: the stale proxy is still a playable file.
  EXPECT_TRUE(is_valid_proxy_artifact(proxy_));
  EXPECT_FALSE(is_proxy_fresh_against_source(source_, proxy_));
  auto staged = context_->try_stage_ready_proxy_path(proxy_);
  // The outer result says whether the check could be carried out, the inner optional whether the
  // proxy was accepted. A stale proxy is an empty answer, not an error.
  ASSERT_TRUE(staged);
  EXPECT_FALSE(*staged);
  EXPECT_FALSE(context_->outputs->proxy_path.get());
  EXPECT_EQ(context_->diagnose_proxy_path_rejection(proxy_),
            proxy_.string() + ": proxy is older than source " + source_.string());

  set_mtime(proxy_, 1'700'000'000);  // the same instant counts as fresh
  staged = context_->try_stage_ready_proxy_path(proxy_);
  ASSERT_TRUE(staged && *staged);
  EXPECT_EQ(**staged, proxy_.string());
  // Staging records the file size next to the path; resolve_ready_proxy_path later compares it
  // with the file.
  EXPECT_EQ(context_->outputs->proxy_size_bytes.get(), fs::file_size(proxy_));
}

TEST_F(ReadyProxyTest, DiagnosesInTestOrder) {
  const fs::path empty = dir_ / "empty.mp4";
  const fs::path text = dir_ / "notes.mp4";
  media::testing::write_file(empty, "");
  media::testing::write_file(text, "not a video\n");
  EXPECT_EQ(context_->diagnose_proxy_path_rejection(dir_ / "missing.mp4"),
            (dir_ / "missing.mp4").string() + ": file does not exist");
  EXPECT_EQ(context_->diagnose_proxy_path_rejection(dir_.path()),
            dir_.path().string() + ": path is not a regular file");
  EXPECT_EQ(context_->diagnose_proxy_path_rejection(text),
            text.string() + ": ffprobe validation failed during ready-proxy check");
  // This text is what remains when none of the individual checks finds a reason to reject the
  // file.
  EXPECT_EQ(context_->diagnose_proxy_path_rejection(proxy_),
            proxy_.string() + ": proxy candidate passed validation but staging still failed");

  // An empty file is diagnosed before ffprobe is ever asked.
  media::testing::ToolBundle fakes;
  // The fakes come in only now because the text file and the good proxy above need the real
  // ffprobe. A call count of zero then proves the size check came first.
  fakes.use_fakes();
  EXPECT_EQ(context_->diagnose_proxy_path_rejection(empty), empty.string() + ": file is empty");
  EXPECT_FALSE(is_valid_proxy_artifact(empty));
  EXPECT_EQ(fakes.ffprobe().calls(), 0);
}

TEST_F(ReadyProxyTest, DatabaseRowMustSayReady) {
  struct Case {
    std::string path, status;
    bool staged;
  };
  // The status must equal "ready" exactly, without other case or trailing blanks, and a blank path
  // is refused even then. The accepted row stands last because the cases share one context and
  // staging leaves its outputs set.
  const Case cases[] = {
      {proxy_.string(), "Ready", false},
      {proxy_.string(), "ready ", false},
      {"   ", "ready", false},
      {proxy_.string(), "ready", true},
  };
  for (const Case& c : cases) {
    record_proxy(c.path, c.status);
    auto found = context_->try_stage_ready_proxy_from_any_db_source();
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->has_value(), c.staged) << "'" << c.path << "' '" << c.status << "'";
  }
}

TEST_F(ReadyProxyTest, WithoutAppHandleThreeAttemptsAreListed) {
  // Nothing is staged, the row names no proxy and there is no app handle, so each source fails and
  // adds its own reason, joined by " | ".
  auto resolved = context_->resolve_ready_proxy_path();
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message(),
            "Missing ready proxy video for video-1. Resolution attempts: staged output missing "
            "from in-memory context | database lookup did not yield a stageable ready proxy | "
            "could not derive deterministic proxy path from app data dir");
}

TEST_F(ReadyProxyTest, StagedProxyOfAnotherSizeIsRestaged) {
  ASSERT_TRUE(context_->try_stage_ready_proxy_path(proxy_));
  const auto real_size = fs::file_size(proxy_);
  // With the size off by 7 bytes the staged entry is rejected. The row and the app handle offer
  // nothing here, so success can come only from staging the same path again with its real size.
  context_->outputs->proxy_size_bytes.set(real_size + 7);
  auto resolved = context_->resolve_ready_proxy_path();
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(*resolved, proxy_.string());
  EXPECT_EQ(context_->outputs->proxy_size_bytes.get(), real_size);
  EXPECT_TRUE(has_staged_proxy_artifact(proxy_, real_size));
  EXPECT_FALSE(has_staged_proxy_artifact(proxy_, real_size + 7));
  // Without an expected size, any size of a valid file is accepted.
  EXPECT_TRUE(has_staged_proxy_artifact(proxy_, std::nullopt));
}

TEST_F(ReadyProxyTest, FallsBackToTheConventionalLocation) {
  // A staged proxy that has gone, then nothing recorded, then the file under
  // the data folder.
  const fs::path gone = dir_ / "gone.mp4";
  // Written straight into the outputs, since staging would refuse a file that does not exist.
  context_->outputs->proxy_path.set(gone.string());
  context_->outputs->proxy_size_bytes.set(10);
  const fs::path data = dir_ / "data";
  context_->app_handle = platform::shell::AppHandle::for_test({.app_data = data});
  auto resolved = context_->resolve_ready_proxy_path();
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message(),
            "Missing ready proxy video for video-1. Resolution attempts: staged output " +
                gone.string() + " rejected (expected_size=Some(10)) | " + gone.string() +
                ": file does not exist | database lookup did not yield a stageable ready proxy | " +
                (data / "proxies" / "video-1.mp4").string() + ": file does not exist");

  fs::create_directories(data / "proxies");
  fs::copy_file(proxy_, data / "proxies" / "video-1.mp4");
  // The context still carries the vanished staged path, which shows that a rejected staged output
  // does not stop the later attempts.
  resolved = context_->resolve_ready_proxy_path();
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(*resolved, (data / "proxies" / "video-1.mp4").string());
}

TEST_F(ReadyProxyTest, RecordedProxyIsUsedBeforeTheConventionalOne) {
  record_proxy(proxy_.string(), "ready");
  auto resolved = context_->resolve_ready_proxy_path();
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(*resolved, proxy_.string());
  // Resolving through the database also stages the proxy, so the outputs hold its path afterwards.
  EXPECT_EQ(context_->outputs->proxy_path.get(), proxy_.string());
}

}  // namespace
}  // namespace zarvo::ingestion::scheduler
