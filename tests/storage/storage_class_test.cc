/*
 * Checks how a path is sorted into a storage class from two sources: the form of the path and the
 * row that df prints for it. A fake df placed first on PATH supplies chosen output and leaves its
 * arguments in a file, so a test can tell what was asked and whether df ran at all. Network forms
 * and missing paths are settled without df; existing paths go through it, and the path form still
 * counts when the row decides nothing. PATH and the working directory belong to the whole process,
 * so these tests must not run in parallel threads.
 */
#include "storage/storage_class.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/console.h"
#include "storage/temp_dir.h"

namespace zarvo::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

// Puts a fake `df` first on PATH for the test's lifetime. It records its
// arguments and prints whatever the test put in its output file.
class FakeDf {
 public:
  // The script writes one argument per line, then copies the output file to stdout. It calls cat
  // by name, so the old PATH has to stay behind the fake folder.
  FakeDf() {
    bin_ = dir_.path() / "bin";
    fs::create_directories(bin_);
    write_text(bin_ / "df", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + args_file().string() +
                                "\"\ncat \"" + output_file().string() + "\"\n");
    ::chmod((bin_ / "df").c_str(), 0755);
    const char* old = ::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  // The body runs before dir_ is destroyed, so PATH stops naming the folder before it is deleted.
  ~FakeDf() { ::setenv("PATH", old_path_.c_str(), 1); }

  void set_output(std::string_view text) { write_text(output_file(), text); }
  fs::path args_file() const { return dir_.path() / "args"; }
  // Each run of the script creates the args file, so its presence alone proves a call.
  bool ran() const { return fs::exists(args_file()); }
  std::string args() const { return read_text(args_file()); }
  // Without this, the arguments of an earlier run could pass for those of the next.
  void reset() { fs::remove(args_file()); }
  fs::path scratch() const { return dir_.path(); }

 private:
  fs::path output_file() const { return dir_.path() / "output"; }
  TempDir dir_;
  fs::path bin_;
  std::string old_path_;
};

constexpr const char* kHeader = "Filesystem      Size  Used Avail Use% Mounted on\n";

TEST(StorageClassTest, NetworkPathFormsNeverRunDf) {
  FakeDf df;
  df.set_output(kHeader);
  // The last path is neither a URL nor a double-slash form: the @ in a folder name is enough.
  for (const char* path : {"smb://server/share/a.mov", "//server/share/a.mov",
                           "\\\\server\\share\\a.mov", "nfs://host/x", "afp://host/x",
                           "/Users/me/al@home/a.mov"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(determine_storage_class(path), StorageClass::NetworkShare);
    EXPECT_FALSE(df.ran());
  }
}

TEST(StorageClassTest, MissingPathsUseThePathForm) {
  FakeDf df;
  // A server:/export device means Nas once df is consulted, so any use of this row would show up
  // as a wrong class.
  df.set_output("server:/export 1T 1G 1T 1% /mnt/x\n");
  // "/System/Volumes/Data/" also contains "/Volumes/" but counts as internal, unlike
  // "/Volumes/Backup/".
  const std::pair<const char*, StorageClass> cases[] = {
      {"/media/usb/zarvo-missing/a.mp4", StorageClass::ExternalHdd},
      {"/mnt/zarvo-missing/a.mp4", StorageClass::ExternalHdd},
      {"/Volumes/Backup/zarvo-missing/a.mp4", StorageClass::ExternalHdd},
      {"/System/Volumes/Data/zarvo-missing/a.mp4", StorageClass::InternalSsd},
      {"/Users/me/zarvo-missing/a.mp4", StorageClass::InternalSsd},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(determine_storage_class(path), expected);
    EXPECT_FALSE(df.ran());
  }
}

TEST(StorageClassTest, ExistingPathIsClassifiedFromDfOutput) {
  FakeDf df;
  const fs::path media = df.scratch() / "a.mp4";
  write_text(media, "x");
  // A remote device outweighs the mount point: the _smb row is mounted under /Volumes/ and is
  // still Nas. The InternalSsd rows need a temporary folder whose own path has no external form
  // such as "/mnt/".
  const std::pair<std::string, StorageClass> cases[] = {
      {std::string(kHeader) + "server:/export    10T  1T  9T  10% /net/media\n", StorageClass::Nas},
      {std::string(kHeader) + "//guest@nas._smb._tcp.local/media 1T 1G 1T 1% /Volumes/media\n",
       StorageClass::Nas},
      {std::string(kHeader) + "/dev/disk4s1  2T  1T  1T  50% /Volumes/Backup\n",
       StorageClass::ExternalHdd},
      {std::string(kHeader) + "/dev/sdb1  2T  1T  1T  50% /run/USB stick\n",
       StorageClass::ExternalHdd},
      {std::string(kHeader) + "/dev/sdb1  2T  1T  1T  50% /srv/external\n",
       StorageClass::ExternalHdd},
      {std::string(kHeader) + "/dev/disk3s5  1T  1G  1T  1% /System/Volumes/Data\n",
       StorageClass::InternalSsd},
      {std::string(kHeader) + "/dev/nvme0n1p2  1T  1G  1T  1% /\n", StorageClass::InternalSsd},
      {"", StorageClass::InternalSsd},
  };
  for (const auto& [output, expected] : cases) {
    SCOPED_TRACE(output);
    df.reset();
    df.set_output(output);
    EXPECT_EQ(determine_storage_class(media), expected);
    EXPECT_EQ(df.args(), "-h\n--\n" + media.string() + "\n");
  }
}

TEST(StorageClassTest, DfOutputDoesNotOverrideAnExternalPathForm) {
  FakeDf df;
  const fs::path media = df.scratch() / "mnt" / "disk" / "a.mp4";
  write_text(media, "x");
  df.set_output(std::string(kHeader) + "/dev/sda1 1T 1G 1T 1% /\n");
  // The df output decides nothing, so the "/mnt/" in the path still counts.
  EXPECT_EQ(determine_storage_class(media), StorageClass::ExternalHdd);
}

TEST(StorageClassTest, PathStartingWithDashIsPassedAfterDoubleDash) {
  FakeDf df;
  df.set_output(std::string(kHeader) + "/dev/sda1 1T 1G 1T 1% /\n");
  const fs::path cwd = fs::current_path();
  // The file can be named by a bare "-h" only from its own folder, and it has to exist, since df
  // is not asked about missing paths.
  fs::current_path(df.scratch());
  write_text(df.scratch() / "-h", "x");
  StorageClass result = determine_storage_class("-h");
  // Put back before the fixture deletes the folder that is current here.
  fs::current_path(cwd);
  EXPECT_EQ(result, StorageClass::InternalSsd);
  EXPECT_EQ(df.args(), "-h\n--\n-h\n");
}

TEST(StorageClassTest, MissingDfFallsBackToThePathForm) {
  TempDir dir;
  const fs::path media = dir.path() / "media" / "a.mp4";
  write_text(media, "x");
  // FakeDf would keep the old PATH and with it a working df, so PATH is replaced as a whole here.
  const char* old = ::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", (dir.path() / "nothing-here").c_str(), 1);
  StorageClass result = determine_storage_class(media);
  ::setenv("PATH", saved.c_str(), 1);
  // The temporary folder path holds "/media/" on purpose.
  EXPECT_EQ(result, StorageClass::ExternalHdd);
}

TEST(StorageClassTest, PrintsOneLinePerCall) {
  base::ScopedConsoleCapture console;
  determine_storage_class("smb://server/share/a.mov");
  EXPECT_EQ(console.out(),
            "[STORAGE_CLASS] Path 'smb://server/share/a.mov' classified as NetworkShare\n");
}

}  // namespace
}  // namespace zarvo::storage
