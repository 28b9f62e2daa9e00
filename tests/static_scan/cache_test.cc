/*
 * Exercises the on-disk cache of static scan results against real files in a temporary directory.
 * The fixture builds an application handle with fixed paths and a small stand-alone video file; a
 * context made from these and the scan settings carries the cache key and the record's path. The
 * first test checks what does and does not change the key, the second writes a response, reads it
 * back and then spoils the record in place. A context reflects the video as it was when built, so
 * a test that touches the file must build a new one.
 */
#include <stdlib.h>
#include <utime.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "static_scan/cache.h"
#include "support/files.h"

namespace zarvo::static_scan {
namespace {

namespace fs = std::filesystem;

class CacheFiles : public ::testing::Test {
 protected:
  // Runs before each test, so the tests share neither the video nor cache records. The environment
  // variable is cleared first so that an inherited value cannot take part in choosing the data
  // directory.
  void SetUp() override {
    ::unsetenv("ZARVO_APP_DATA_DIR");
    platform::shell::AppHandle::Options options;
    // The four directories differ, so a cache file placed under the wrong one shows up in the
    // cache_path check.
    options.paths = std::make_shared<platform::shell::FixedAppPaths>(platform::shell::FixedAppPaths::Dirs{
        .app_data = dir_.path() / "data", .app_local_data = dir_.path() / "local",
        .app_cache = dir_.path() / "cache", .resource = dir_.path() / "res", .failure_message = "no dir"});
    app_ = platform::shell::AppHandle(options);
    video_ = dir_.path() / "v.mp4";
    zarvo::testing::write_file(video_, "video bytes");
    fs::create_symlink(video_, dir_.path() / "link.mp4");
  }

  // Width and mode are the settings the tests vary. The height stays 180 even for width 640, so a
  // changed key there comes from the width alone.
  Result<StaticScanCacheContext> context(const fs::path& path, std::uint32_t scan_width = 320,
                                         StaticCameraScanExecutionMode mode = StaticCameraScanExecutionMode::kSinglePass) {
    StaticScanCacheKeyParams p;
    p.duration_sec = 20;
    p.source_width = 1920;
    p.source_height = 1080;
    p.scan_end_sec = 20;
    // The parameters hold a pointer to the plan; it refers to a fixture member, which outlives the
    // call.
    p.sampling_plan = &plan_;
    p.scan_width = scan_width;
    p.scan_height = 180;
    p.merge_gap_sec = 1.5;
    p.execution_mode = mode;
    return build_static_scan_cache_context(app_, path, p);
  }

  // Declared first, so the directory is created before the other members and destroyed after them.
  zarvo::testing::TempDir dir_{"zarvo-static-scan-cache"};
  platform::shell::AppHandle app_;
  fs::path video_;
  ScanSamplingPlan plan_ = UniformFps{0, 20, 2};
};

TEST_F(CacheFiles, KeysFollowTheFileAndTheSettings) {
  auto a = context(video_);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->cache_key.size(), 64u);
  EXPECT_EQ(a->cache_path, dir_.path() / "data" / "workspaces" / "default" / "cache" / "static-camera-scans" /
                               (a->cache_key + ".json"));
  EXPECT_EQ(context(video_)->cache_key, a->cache_key);
  // A symbolic link to the video yields the same key, so two names of one file share a cache
  // record.
  EXPECT_EQ(context(dir_.path() / "link.mp4")->cache_key, a->cache_key);
  EXPECT_NE(context(video_, 640)->cache_key, a->cache_key);
  EXPECT_NE(context(video_, 320, StaticCameraScanExecutionMode::kParallelChunks)->cache_key, a->cache_key);
  // Sets both file times to 1,000,000 seconds after the epoch. The bytes and size stay as they
  // were, so the modification time by itself must change the key.
  utimbuf times{1000000, 1000000};
  ::utime(video_.c_str(), &times);
  EXPECT_NE(context(video_)->cache_key, a->cache_key);
  auto missing = context(dir_.path() / "missing.mp4");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("Failed to stat source video for static scan cache: "));
  // Eighty years of 365 days back from now lies before 1970, where the milliseconds would be
  // negative; the conversion reports no value instead.
  EXPECT_EQ(system_time_to_unix_millis(fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 80)),
            std::nullopt);
}

TEST_F(CacheFiles, ReadsOnlyItsOwnCurrentRecords) {
  auto ctx = context(video_);
  ASSERT_TRUE(ctx);
  // A record that does not exist yet is an ordinary miss, not an error.
  EXPECT_EQ(read_static_scan_cache(*ctx), std::nullopt);
  StaticCameraScanResponse response;
  response.scan.cache_status = StaticCameraScanCacheStatus::kMiss;
  ASSERT_TRUE(write_static_scan_cache(*ctx, response));
  // The response comes back exactly as stored, including the kMiss status; reading does not turn
  // it into a hit.
  EXPECT_EQ(read_static_scan_cache(*ctx), response);
  const std::string good = zarvo::testing::read_file(ctx->cache_path);

  // Three ways to be unusable: a record with 1 as its first value but the right key, one that
  // carries a different key, and JSON cut off halfway. Each must read as a miss, so the caller can
  // simply scan again.
  const std::vector<std::string> unusable = {
      to_json_text(StaticCameraScanCacheRecord{1, ctx->cache_key, response}),
      to_json_text(StaticCameraScanCacheRecord{2, std::string(64, '0'), response}),
      good.substr(0, good.size() / 2),
  };
  for (const std::string& text : unusable) {
    zarvo::testing::write_file(ctx->cache_path, text);
    EXPECT_EQ(read_static_scan_cache(*ctx), std::nullopt) << text;
  }
  // The next write replaces a damaged record; nothing temporary stays.
  ASSERT_TRUE(write_static_scan_cache(*ctx, response));
  EXPECT_EQ(read_static_scan_cache(*ctx), response);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(ctx->cache_path.parent_path())) ++entries;
  // A temporary file left beside the record would make this 2.
  EXPECT_EQ(entries, 1u);
  // The relative path "k.json" has an empty parent, so there is no directory to write into and the
  // write fails with a message.
  EXPECT_EQ(write_static_scan_cache(StaticScanCacheContext{"k", "k.json"}, response).error().message(),
            "Static scan cache path has no parent");
}

}  // namespace
}  // namespace zarvo::static_scan
