// Shared scaffolding of the scheduler tests: a migrated library database per
// test, a real resource manager sized from a given machine, a context and a
// scripted graph node.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/console.h"
#include "db/init_schema.h"
#include "db/migration.h"
#include "db/pool.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/scheduler/task.h"
#include "runtime/resource_manager.h"
#include "support/files.h"

namespace zarvo::ingestion::scheduler::testing {

using zarvo::testing::TempDir;

template <typename T>
T expect_ok(Result<T> result) {
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return std::move(*result);
}

inline db::sqlite::ConnectionOptions quick_connection_options() {
  db::sqlite::ConnectionOptions options;
  options.journal_mode = "WAL";
  options.pragmas = {{"synchronous", "OFF"}};
  return options;
}

// The library schema, migrated once per test program and copied per test.
inline const std::filesystem::path& migrated_template() {
  static TempDir dir_owner("zarvo-scheduler-template");  // removed at exit
  static auto* const dir = &dir_owner;
  static const std::filesystem::path path = [] {
    const auto file = dir->path() / "template.db";
    db::sqlite::ConnectionOptions options = quick_connection_options();
    options.journal_mode = "DELETE";
    auto pool = db::DbPool::create(file, options, {});
    EXPECT_TRUE(pool) << pool.error().message();
    auto migrations = db::embedded_migrations();
    EXPECT_TRUE(migrations) << migrations.error().message();
    base::ScopedConsoleCapture console;
    Status status = db::init_schema(*pool, *migrations);
    EXPECT_TRUE(status) << status.error().message();
    return file;
  }();
  return path;
}

class MigratedDb {
 public:
  MigratedDb() {
    std::filesystem::copy_file(migrated_template(), dir_ / "library.db");
    pool_.emplace(expect_ok(db::DbPool::create(dir_ / "library.db", quick_connection_options(), {})));
  }
  db::DbPool& pool() { return *pool_; }
  void run(const std::string& sql) {
    Status done = pool_->execute_script(sql);
    ASSERT_TRUE(done) << done.error().message();
  }

 private:
  TempDir dir_{"zarvo-scheduler-db"};
  std::optional<db::DbPool> pool_;
};

// A resource manager for a machine with `ram_gb` of memory and `cpus`
// processors, with the CPU-only accelerator of this host.
inline runtime::ResourceManager resource_manager_for(std::uint64_t ram_gb, std::uint64_t cpus) {
  runtime::ResourceManagerOptions options;
  options.accelerator = runtime::AcceleratorInfo{};
  base::ScopedConsoleCapture console_2;
  auto manager = runtime::ResourceManager::from_profile(
      runtime::HardwareProfile::from_totals(ram_gb << 30, cpus), options);
  return manager;
}

inline std::shared_ptr<IngestionContext> make_context(
    std::optional<runtime::ResourceManager> manager = std::nullopt) {
  auto context = std::make_shared<IngestionContext>();
  context->video_id = "video-1";
  context->video_path = "/library/video-1.mp4";
  context->resource_manager = std::move(manager);
  return context;
}

// A node whose name, dependencies, request and body a test chooses.
class FakeTask final : public IngestionTask {
 public:
  using Body = std::function<Status(IngestionContext&)>;
  FakeTask(std::string name, std::vector<std::string> dependencies, TaskRequirements requirements,
           Body body = nullptr)
      : name_(std::move(name)), dependencies_(std::move(dependencies)),
        requirements_(requirements), body_(std::move(body)) {}
  std::string name() const override { return name_; }
  std::vector<std::string> dependencies() const override { return dependencies_; }
  TaskRequirements requirements() const override { return requirements_; }
  Status execute(IngestionContext& context) const override {
    runs_.fetch_add(1);
    return body_ ? body_(context) : ok();
  }
  int runs() const { return runs_.load(); }

 private:
  std::string name_;
  std::vector<std::string> dependencies_;
  TaskRequirements requirements_;
  Body body_;
  mutable std::atomic<int> runs_{0};
};

}  // namespace zarvo::ingestion::scheduler::testing
