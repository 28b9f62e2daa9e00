/*
 * Runs the storage benchmark on real folders and pins three outcomes: a finished measurement, a
 * result marked incomplete, and an error for a path that does not exist. Running out of room or
 * time still counts as a result, so those tests first assert success and then look at the
 * incomplete flag or the whole value. Folder listings taken after the call show that the
 * benchmark's own file is gone.
 */
#include "storage/storage_benchmark.h"

#include <cmath>
#include <limits>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "storage/proxy_heuristics.h"
#include "storage/temp_dir.h"

namespace zarvo::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::entries;
using testing::write_text;

TEST(StorageBenchmarkTest, RealRunReadsTwentyMebibytesAndCleansUp) {
  TempDir dir;
  const fs::path media = dir.path() / "clip.mp4";
  write_text(media, "video");
  auto result = benchmark_storage(media);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(result->incomplete);
  // 20 * 1048576 = 20971520 bytes, while the clip holds only five, so the count cannot come from
  // reading the clip through once.
  EXPECT_EQ(result->bytes_read, 20u * 1048576u);
  EXPECT_GT(result->read_speed_mbps, 0.0);
  EXPECT_TRUE(std::isfinite(result->avg_latency_ms));
  EXPECT_GE(result->avg_latency_ms, 0.0);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"clip.mp4"});
}

TEST(StorageBenchmarkTest, FolderIsBenchmarkedInPlace) {
  TempDir dir;
  auto result = benchmark_storage(dir.path());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(result->incomplete);
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(StorageBenchmarkTest, MissingPathFails) {
  TempDir dir;
  auto result = benchmark_storage(dir.path() / "gone.mp4");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Path does not exist: " + (dir.path() / "gone.mp4").string());
}

TEST(StorageBenchmarkTest, FolderWithoutRoomForTheFileGivesIncompleteResult) {
  // /proc takes no new files, whoever asks.
  auto result = benchmark_storage("/proc");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, incomplete_benchmark(0, 0));
  // With nothing measured the latency is the largest double, not 0, which would read as a perfect
  // disk.
  EXPECT_EQ(result->avg_latency_ms, std::numeric_limits<double>::max());
}

TEST(StorageBenchmarkTest, FailedWriteGivesIncompleteResultAndRemovesTheFile) {
  TempDir dir;
  // Declared outside the block so that the checks run after the limit is lifted; the optional lets
  // it start without a value.
  std::optional<Result<StorageBenchmark>> result;
  {
    // 3 MiB is less than the 20 MiB a full run reads, so the file cannot be written whole.
    testing::ScopedFileSizeLimit limit(3 * 1048576);
    result = benchmark_storage(dir.path());
  }
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, incomplete_benchmark(0, 0));
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(StorageBenchmarkTest, SlowSequentialPhaseStopsAsIncomplete) {
  TempDir dir;
  BenchmarkLimits limits;
  // A zero limit is used up at once, yet one block of 1 MiB is still counted: the time is checked
  // after a block, not before the first.
  limits.sequential_read = std::chrono::nanoseconds(0);
  auto result = benchmark_storage(dir.path(), limits);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->incomplete);
  EXPECT_EQ(result->bytes_read, 1048576u);  // stopped after the first block
  EXPECT_EQ(result->read_speed_mbps, 0.0);
  EXPECT_TRUE(entries(dir.path()).empty());
  // An incomplete result on external storage never asks for the GPU pass.
  EXPECT_EQ(determine_polc_mode(StorageClass::ExternalHdd, *result, true),
            PolcMode::CompressedDomain);
}

TEST(StorageBenchmarkTest, WholeLimitAbandonsTheRunAndItsFile) {
  TempDir dir;
  BenchmarkLimits limits;
  limits.whole = std::chrono::nanoseconds(0);
  // The call can return while the run is still stopping, so the file may linger for a moment;
  // hence the polling below instead of a single look.
  auto result = benchmark_storage_with_timeout(dir.path(), limits);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, incomplete_benchmark(0, 0));
  // The abandoned run removes its file as it stops.
  EXPECT_TRUE(testing::eventually([&] { return entries(dir.path()).empty(); }));
}

TEST(StorageBenchmarkTest, WithTimeoutPassesResultAndErrorThrough) {
  TempDir dir;
  auto done = benchmark_storage_with_timeout(dir.path());
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->incomplete);
  auto missing = benchmark_storage_with_timeout(dir.path() / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Path does not exist: " + (dir.path() / "gone").string());
}

}  // namespace
}  // namespace zarvo::storage
