// A disk of a few megabytes for tests of what a full disk does to a run: a
// tmpfs mounted on a fresh folder and unmounted when the object goes.
// Mounting needs CAP_SYS_ADMIN; without it the disk is not mounted and
// the test skips, saying why in a line of its own on standard error so the
// skip is not mistaken for a pass.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace zarvo::testing {

class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& at, std::uint64_t bytes) : at_(at) {
    std::filesystem::create_directories(at_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_not_ = "mounting a " + std::to_string(bytes) + "-byte tmpfs on " + at_.string() +
                 " is not permitted here (" + std::generic_category().message(errno) +
                 "): the full-disk behaviour is NOT tested";
      std::fprintf(stderr, "WARNING: %s\n", why_not_.c_str());
    }
  }
  ~SmallDisk() {
    // Lazily: a child that still has a file open there must not keep the
    // mount alive past the test.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return at_; }

  std::uint64_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(at_.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

  // Takes all but `left` bytes of what is free with one filler file, which
  // the run under test knows nothing of.
  void fill_leaving(std::uint64_t left) {
    const std::uint64_t free = free_bytes();
    if (free <= left) return;
    const std::filesystem::path filler = at_ / ("filler-" + std::to_string(fillers_++));
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << filler;
    const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(free - left));
    ::close(fd);
    ASSERT_EQ(rc, 0) << std::generic_category().message(rc);
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_not_;
  int fillers_ = 0;
};

}  // namespace zarvo::testing
