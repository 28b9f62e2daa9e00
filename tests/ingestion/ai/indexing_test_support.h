// A temporary workspace for the persistence tests: an application handle
// whose active workspace lives in a scratch folder, a migrated library
// database managed by that handle, and readers of the vector tables.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../queue/queue_test_support.h"
#include "db/state.h"
#include "platform/shell/app_handle.h"
#include "platform/shell/recording_event_sink.h"
#include "storage/workspace_paths.h"
#include "storage/workspace_registry.h"
#include "support/vector_store_batches.h"
#include "vector/store/store.h"

namespace zarvo::ingestion::ai::testing {

using queue::testing::open_library;
using queue::testing::ScratchDir;

// Members are built in declaration order, so the scratch folder exists before the handle and the
// database take paths inside it, and it is destroyed after them. Keep `dir_` first and `events_`
// ahead of `app_`, which receives it in the initializer list.
class Workspace {
 public:
  Workspace()
      : events_(std::make_shared<platform::shell::RecordingEventSink>()),
        app_(platform::shell::AppHandle::for_test({.app_data = dir_ / "data"}, events_)),
        db_(open_library(dir_ / "library.db")) {
    // A constructor cannot use the fatal ASSERT macros, because they return a value-less `return`,
    // so setup failures are recorded with EXPECT and the object is still completed.
    auto initialized = storage::ensure_initialized(app_);
    EXPECT_TRUE(initialized) << initialized.error().message();
    auto root = storage::active_workspace_root(app_);
    EXPECT_TRUE(root) << root.error().message();
    // When the root lookup fails, `lancedb_` stays an empty path; the expectation above has
    // already failed the test by then.
    if (root) lancedb_ = *root / "lancedb";
    app_.manage(std::make_shared<db::DbState>(db_));
    // The upsert gives the same setting whether or not the migrations already inserted this key,
    // so tests can read the vector tables by one fixed name.
    exec("INSERT INTO app_settings (key, value) VALUES ('search_partition_strategy', "
         "'legacy_single_table') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  }

  const platform::shell::AppHandle& app() const { return app_; }
  platform::shell::RecordingEventSink& events() { return *events_; }
  db::DbPool write_pool() const { return db_.get_runtime()->write_pool; }
  const std::filesystem::path& lancedb() const { return lancedb_; }

  // A failed ASSERT leaves only this function and the calling test runs on, unless the call is
  // wrapped in ASSERT_NO_FATAL_FAILURE.
  void exec(const std::string& sql) {
    auto done = write_pool().execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
  void add_video(const std::string& id, const std::string& media_type = "video") {
    auto done = write_pool().execute(
        "INSERT INTO videos (id, file_path, file_name, media_type) VALUES (?, ?, ?, ?)", id,
        "/m/" + id + ".mp4", id + ".mp4", media_type);
    ASSERT_TRUE(done) << done.error().message();
  }
  // A failed query returns `T{}`, which may equal the value a caller expects, such as 0 for a
  // count; the EXPECT here still fails the test in that case.
  template <typename T>
  T scalar(const std::string& sql, const std::string& arg) {
    auto value = write_pool().fetch_scalar<T>(sql, arg);
    EXPECT_TRUE(value) << sql << ": " << value.error().message();
    return value.value_or(T{});
  }

  // (text, start_time) of one video's rows in `table`, in stored order; no
  // table gives none.
  std::vector<std::pair<std::string, double>> rows(const std::string& table, const std::string& video) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& batch : zarvo::testing::stored_batches(lancedb_, table)) {
      const auto* ids = batch.utf8("video_id");
      const auto* texts = batch.utf8("text");
      const auto* starts = batch.float64("start_time");
      EXPECT_TRUE(ids && texts && starts);
      // A batch lacking one of the three columns is skipped so the loop never dereferences a null
      // pointer.
      if (!ids || !texts || !starts) continue;
      for (std::size_t i = 0; i < ids->size(); ++i) {
        // Null cells stay visible to the caller: a null text becomes an empty string and a null
        // start time becomes -1.
        if ((*ids)[i] == video) out.emplace_back((*texts)[i].value_or(""), (*starts)[i].value_or(-1));
      }
    }
    return out;
  }

 private:
  ScratchDir dir_;
  std::shared_ptr<platform::shell::RecordingEventSink> events_;
  platform::shell::AppHandle app_;
  db::DbState db_;
  std::filesystem::path lancedb_;
};

}  // namespace zarvo::ingestion::ai::testing
