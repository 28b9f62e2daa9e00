/*
 * Runs write_report_file on real paths, checking that it creates parent folders, replaces earlier
 * content, and names the failed step and its path in the error.
 */
#include "eval/report_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eval_test_support.h"

namespace zarvo::eval {
namespace {

using testing::ScratchDir;

TEST(WriteReportFile, CreatesFoldersReplacesWholeAndNamesFailures) {
  ScratchDir dir("report-file");
  const auto nested = dir.path() / "a" / "b" / "r.json";
  ASSERT_TRUE(write_report_file(nested, "{\n  \"x\": 1\n}").has_value());
  EXPECT_EQ(testing::read_file(nested), "{\n  \"x\": 1\n}");
  // Shorter than the first text, so leftover bytes of the old report would show.
  ASSERT_TRUE(write_report_file(nested, "{}").has_value());
  EXPECT_EQ(testing::read_file(nested), "{}");
  // Only the report is left in the folder: no temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(nested.parent_path()), {}), 1);

  // A bare name has an empty parent_path(); the file lands in the working directory, outside the
  // scratch folder, hence the explicit remove.
  const auto bare = std::filesystem::path("eval-report-file-test.json");
  ASSERT_TRUE(write_report_file(bare, "{}").has_value());
  EXPECT_TRUE(std::filesystem::exists(bare));
  std::filesystem::remove(bare);

  // With a regular file standing where a parent folder is needed, the error names that folder, not
  // the report.
  testing::write_file(dir.path() / "file", "x");
  Status blocked = write_report_file(dir.path() / "file" / "sub" / "r.json", "{}");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error().message(), ::testing::StartsWith("Failed to create " + (dir.path() / "file" / "sub").string() + ": "));

  // The parent exists but the target is itself a folder, so the failure comes from the write step.
  std::filesystem::create_directories(dir.path() / "dir.json");
  Status unwritable = write_report_file(dir.path() / "dir.json", "{}");
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_THAT(unwritable.error().message(), ::testing::StartsWith("Failed to write " + (dir.path() / "dir.json").string() + ": "));
}

}  // namespace
}  // namespace zarvo::eval
