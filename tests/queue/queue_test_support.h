// Shared pieces of the queue tests: a scratch library database opened the
// way a workspace opens it, and small spec and row helpers.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/console.h"
#include "db/runtime.h"
#include "db/state.h"
#include "queue/queue_row.h"
#include "queue/run_owners.h"
#include "records/job_spec.h"

namespace zarvo::queue::testing {

// A fresh folder, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zarvo-queue-test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

namespace detail {

inline Result<db::DbRuntime> open_runtime(const std::filesystem::path& file) {
  base::ScopedConsoleCapture console;
  auto runtime = db::init_db_runtime_from_path(file);
  return runtime;
}

// Applying the whole migration list takes about a second; it is done once
// per test program and each test starts from a copy.
inline const std::filesystem::path& template_library() {
  static const std::filesystem::path path = [] {
    static ScratchDir dir;
    auto file = dir / "template.db";
    auto runtime = open_runtime(file);
    if (!runtime) {
      ADD_FAILURE() << runtime.error().message();
      return file;
    }
    auto copy = dir / "copy.db";
    auto vacuumed = runtime->write_pool.execute("VACUUM INTO ?", copy.string());
    if (!vacuumed) ADD_FAILURE() << vacuumed.error().message();
    return copy;
  }();
  return path;
}

}  // namespace detail

// A library database with the full schema, published in a DbState.
inline db::DbState open_library(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::copy_file(detail::template_library(), file, ec);
  EXPECT_FALSE(ec) << ec.message();
  auto runtime = detail::open_runtime(file);
  db::DbState state;
  if (!runtime) {
    ADD_FAILURE() << runtime.error().message();
    return state;
  }
  state.set_runtime(std::move(*runtime));
  return state;
}

inline std::string spec_json(const std::string& file_path, const std::string& options = "{}") {
  records::IngestionJobSpec spec;
  spec.file_path = file_path;
  spec.options_json = options;
  spec.reset_policy = records::IngestionResetPolicy::kResume;
  spec.requested_at_ms = 1700000000000;
  return spec.serialize();
}

// A process of this machine and boot that ran and was killed: its pid is
// free (or reused by another process, with another start time).
inline ProcessIdentity ended_process() {
  ProcessIdentity ended = this_process();
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_GT(child, 0);
  ended.pid = child;
  ended.start_ticks = running_process_start_ticks(child).value_or(0);
  EXPECT_GT(ended.start_ticks, 0u);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return ended;
}

}  // namespace zarvo::queue::testing
