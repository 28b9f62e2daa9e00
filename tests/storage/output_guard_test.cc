#include "storage/output_guard.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.h"

namespace zarvo::storage {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

bool is_report(std::string_view text) { return text.starts_with("{\"report\""); }

// Everything that is there and is not an earlier report nor empty is
// refused, from its metadata where it is not a regular file; nothing is
// opened for writing and nothing changes.
TEST(OutputGuardTest, ReplacesOnlyAnEarlierReportOrAnEmptyFile) {
  TempDir dir("output-guard");
  write_text(dir / "earlier.json", "{\"report\": 1}");
  write_text(dir / "empty.json", "");
  write_text(dir / "notes.txt", "the user's notes");
  write_text(dir / "big.json", "{\"report\": 1}" + std::string(64, ' '));
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_directories(dir / "folder");
  fs::create_symlink("/dev/null", dir / "null-link");
  const ReportKind kind{"a test report", is_report, 32};
  struct Case {
    fs::path output;
    const char* why;  // nullptr: accepted
  };
  const Case cases[] = {
      {dir / "missing.json", nullptr},
      {dir / "missing-folder" / "r.json", nullptr},
      {dir / "notes.txt" / "r.json", nullptr},  // the write names the file in the way
      {dir / "earlier.json", nullptr},
      {dir / "empty.json", nullptr},
      {dir / "notes.txt", "its content is not a report"},
      {dir / "big.json", "file is larger than 32 bytes"},
      {dir / "pipe", "not a regular file"},
      {dir / "null-link", "not a regular file"},
      {"/dev/full", "not a regular file"},
      {dir / "folder", "a folder, not a regular file"},
  };
  for (const Case& c : cases) {
    Status status = check_output_replaces_only_a_report(c.output, kind);
    if (c.why == nullptr) {
      EXPECT_TRUE(status) << c.output << ": " << status.error().message();
      continue;
    }
    ASSERT_FALSE(status) << c.output;
    EXPECT_EQ(status.error().message(), "The output JSON " + c.output.string() +
                                            " is an existing file that is not a test report (" + c.why +
                                            "); the report replaces only an earlier report");
  }
  EXPECT_EQ(read_text(dir / "notes.txt"), "the user's notes");
}

TEST(OutputGuardTest, InputsByPathOrIdentityAndFoldersByNameOrLink) {
  TempDir dir("output-guard-inputs");
  write_text(dir / "in" / "model.bin", "weights");
  fs::create_hard_link(dir / "in" / "model.bin", dir / "hard.json");
  fs::create_directory_symlink(dir / "in", dir / "in-link");
  const GuardedPath inputs[] = {{dir / "in" / "model.bin", "a model file"}};
  const GuardedPath folders[] = {{dir / "in", "the model folder"}};
  for (const fs::path& same : {dir / "in" / "model.bin", dir / "in" / "." / "model.bin", dir / "hard.json",
                               dir / "in-link" / "model.bin"}) {
    Status status = check_output_is_not_input(same, inputs);
    ASSERT_FALSE(status) << same;
    EXPECT_EQ(status.error().message(), "The output JSON " + same.string() + " is a model file " +
                                            (dir / "in" / "model.bin").string() +
                                            "; the report never replaces its input");
  }
  EXPECT_TRUE(check_output_is_not_input(dir / "report.json", inputs));
  for (const fs::path& inside : {dir / "in" / "r.json", dir / "in-link" / "new" / "r.json", dir / "in"}) {
    EXPECT_FALSE(check_output_outside_folders(inside, folders)) << inside;
  }
  EXPECT_TRUE(check_output_outside_folders(dir / "r.json", folders));
  EXPECT_TRUE(check_output_outside_folders(dir / "inner.json", folders));
}

}  // namespace
}  // namespace zarvo::storage
