// A scratch library with the worker's services around it, a recording event
// sink, a console capture and small row helpers.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "../../queue/queue_test_support.h"
#include "base/console.h"
#include "ingestion/worker/worker_services.h"
#include "platform/shell/recording_event_sink.h"

namespace zarvo::ingestion::worker::testing {

using queue::testing::ScratchDir;

// Member order matters. The scratch folder must exist before the database is opened inside it, and
// the services are built from the sink and the database. Destruction runs the other way, so the
// database is released before its folder.
class WorkerFixture : public ::testing::Test {
 protected:
  WorkerFixture()
      : db_(queue::testing::open_library(dir_ / "library.db")),
        sink_(std::make_shared<platform::shell::RecordingEventSink>()),
        services_{platform::shell::AppHandle::for_test({}, sink_), db_, db_.read_pool()} {}

  // The ASSERT returns from this helper only; the test continues after a failed statement, marked
  // as failed.
  void exec(const std::string& sql) {
    auto done = services_.pool.execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
  // A failed query is reported without stopping the test and yields T{}, for example 0 for a
  // count.
  template <typename T>
  T scalar(const std::string& sql) {
    auto value = services_.pool.fetch_scalar<T>(sql);
    EXPECT_TRUE(value) << sql << ": " << value.error().message();
    return value.value_or(T{});
  }
  std::string video_status(const std::string& id) {
    return scalar<std::string>("SELECT status FROM videos WHERE id = '" + id + "'");
  }
  // Values are pasted into the SQL text, so none may contain a single quote.
  void add_source(const std::string& id, const std::filesystem::path& root,
                  const std::string& status = "active") {
    exec("INSERT INTO sources (id, path, label, status) VALUES ('" + id + "', '" + root.string() +
         "', 'lib', '" + status + "')");
  }
  // An empty source id is stored as NULL, not as an empty string, so the video belongs to no
  // source.
  void add_video(const std::string& id, const std::filesystem::path& file,
                 const std::string& source_id = "", const std::string& status = "pending") {
    exec("INSERT INTO videos (id, file_path, file_name, status, source_id) VALUES ('" + id +
         "', '" + file.string() + "', 'f', '" + status + "', " +
         (source_id.empty() ? std::string("NULL") : "'" + source_id + "'") + ")");
  }
  static void write_file(const std::filesystem::path& path, const std::string& bytes = "x") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  base::ScopedConsoleCapture console_;
  ScratchDir dir_;
  db::DbState db_;
  std::shared_ptr<platform::shell::RecordingEventSink> sink_;
  WorkerServices services_;
};

}  // namespace zarvo::ingestion::worker::testing
