#include "storage/output_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.h"

namespace zarvo::storage {
namespace {

namespace fs = std::filesystem;
using testing::entries;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

bool is_report(std::string_view text) { return text.starts_with("{\"report\""); }

// Everything that is there and is not an earlier report is refused, from
// its metadata where it is not a regular file; an empty file is not one
// (another program's lock or hold file, say); nothing is opened for writing
// and nothing changes.
TEST(OutputGuardTest, ReplacesOnlyAnEarlierReport) {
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
      {dir / "empty.json", "an empty file, which this program never leaves"},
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

ReportWording test_wording() {
  return {[](const fs::path& p) { return "Failed to create output directory for " + p.string(); },
          [](const fs::path& p) { return "Failed to write " + p.string(); }};
}

// Paths that name no file, or whose folders cannot hold one, are refused
// when the target is opened, before any run: each names what is wrong.
TEST(ReportTargetTest, PathsThatCannotHoldAReportAreRefusedAtOnce) {
  TempDir dir("report-target-refused");
  write_text(dir / "file", "x");
  const ReportKind kind{"a test report", is_report};
  const int open_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(open_fd, 0);
  const fs::path fd_path = "/proc/self/fd/" + std::to_string(open_fd);
  struct Case {
    fs::path output;
    std::string message;
  };
  const auto names_folder = [](const fs::path& output, const fs::path& example) {
    return "The output JSON " + output.string() + " names a folder, not a file; give the report's file name, "
           "for example " + example.string();
  };
  const Case cases[] = {
      {dir / "newdir/", names_folder(dir / "newdir/", dir / "newdir" / "report.json")},
      {dir / "f.json/", names_folder(dir / "f.json/", dir / "f.json" / "report.json")},
      {dir / "sub" / "..", names_folder(dir / "sub" / "..", dir / "report.json")},
      {".", names_folder(".", "report.json")},
      {fd_path, "The output JSON " + fd_path.string() +
                    " lies in /proc/self/fd, a kernel file system that holds no files; write the report elsewhere"},
      {"/proc/self/fd/999999", "The output JSON /proc/self/fd/999999 lies in /proc/self/fd, a kernel file system "
                               "that holds no files; write the report elsewhere"},
      {dir / "file" / "r.json",
       "Failed to create output directory for " + (dir / "file" / "r.json").string() + ": Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    auto target = ReportTarget::open(c.output, kind, test_wording());
    ASSERT_FALSE(target) << c.output;
    EXPECT_EQ(target.error().message(), c.message);
  }
  ::close(open_fd);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"file"});
}

// The folder is held from the check: renamed and replaced by a link to
// another folder before the write, the report still goes into the folder
// that was checked, and the other folder's file of the same name stays.
// Missing folders are made only by the write, and a write that cannot
// happen leaves no temporary file behind.
TEST(ReportTargetTest, WritesIntoTheFolderItCheckedAndMakesFoldersOnlyThen) {
  TempDir dir("report-target-held");
  fs::create_directories(dir / "rep");
  write_text(dir / "library" / "zarvo.db", "the library's database");
  const ReportKind kind{"a test report", is_report};
  auto target = ReportTarget::open(dir / "rep" / "zarvo.db", kind, test_wording());
  ASSERT_TRUE(target) << target.error().message();
  ASSERT_TRUE(target->check_replaces_only_a_report());
  fs::rename(dir / "rep", dir / "rep-moved");
  fs::create_directory_symlink(dir / "library", dir / "rep");
  ASSERT_TRUE(target->write("{\"report\": 2}"));
  EXPECT_EQ(read_text(dir / "library" / "zarvo.db"), "the library's database");
  EXPECT_EQ(read_text(dir / "rep-moved" / "zarvo.db"), "{\"report\": 2}");
  EXPECT_EQ(entries(dir / "rep-moved"), std::vector<std::string>{"zarvo.db"});

  // A file put at the name during the run that is not a report stays.
  auto again = ReportTarget::open(dir / "rep-moved" / "r.json", kind, test_wording());
  ASSERT_TRUE(again);
  write_text(dir / "rep-moved" / "r.json", "");
  auto refused = again->write("{\"report\": 3}");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("(an empty file, which this program never leaves)"));
  EXPECT_EQ(read_text(dir / "rep-moved" / "r.json"), "");
  EXPECT_EQ(entries(dir / "rep-moved"), (std::vector<std::string>{"r.json", "zarvo.db"}));

  // Folders still missing at the check are made by the write only.
  auto nested = ReportTarget::open(dir / "new" / "deeper" / "r.json", kind, test_wording());
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_FALSE(fs::exists(dir / "new"));
  ASSERT_TRUE(nested->write("{\"report\": 4}"));
  EXPECT_EQ(read_text(dir / "new" / "deeper" / "r.json"), "{\"report\": 4}");

  // A write that fails (a folder put in the way of the file) leaves no
  // temporary file.
  auto failing = ReportTarget::open(dir / "new" / "r.json", kind, test_wording());
  ASSERT_TRUE(failing);
  fs::create_directories(dir / "new" / "r.json");
  ASSERT_FALSE(failing->write("{\"report\": 5}"));
  EXPECT_EQ(entries(dir / "new"), (std::vector<std::string>{"deeper", "r.json"}));
}

}  // namespace
}  // namespace zarvo::storage
