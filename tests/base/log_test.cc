/*
 * Exercises the logging layer, whose loggers, level and sinks are shared by the whole process. The
 * capture tests install a recording sink, log by target name, then read back what arrived. Since a
 * swapped sink or level would leak into later tests, the old state is put back by the capture's
 * destructor or by handing the result of set_log_sinks back to it.
 */
#include "base/log.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/uuid.h"

namespace zarvo::base {
namespace {

namespace fs = std::filesystem;

TEST(Logger, OneSharedLoggerPerTarget) {
  auto writer = logger("zarvo::db::writer");
  EXPECT_EQ(writer->name(), "zarvo::db::writer");
  // Comparing shared pointers checks identity, so this proves one object per name, not merely
  // equal names.
  EXPECT_EQ(logger("zarvo::db::writer"), writer);
  EXPECT_NE(logger("db.writer"), writer);
  EXPECT_EQ(logger("db.writer")->name(), "db.writer");
}

TEST(Logger, ConcurrentFirstUseCreatesOneLogger) {
  constexpr int kThreads = 8;
  // Sized before any thread starts, so each thread writes its own slot without a lock or a
  // reallocation.
  std::vector<std::shared_ptr<spdlog::logger>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = logger("test.concurrent_first_use"); });
  }
  // Joining first makes the writes to seen visible to the comparison below.
  for (auto& t : threads) t.join();
  for (const auto& l : seen) EXPECT_EQ(l, seen[0]);
}

TEST(LogCapture, RecordsTargetLevelAndMessage) {
  ScopedLogCapture capture(spdlog::level::info);
  logger("derived_staging")->debug("filtered out {}", 1);
  logger("derived_staging")->info("derived artifact already materialized");
  ZARVO_WARN("db.writer", "slow write: {} ms", 250);
  ZARVO_DEBUG("db.writer", "also filtered");

  const std::vector<LogRecord> records = capture.sink().records();
  // Stops the test before records[0] and records[1] are indexed; the two debug calls fall below
  // info and leave no record.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "derived_staging");
  EXPECT_EQ(records[0].level, spdlog::level::info);
  EXPECT_EQ(records[0].message, "derived artifact already materialized");
  EXPECT_EQ(records[1].target, "db.writer");
  EXPECT_EQ(records[1].level, spdlog::level::warn);
  EXPECT_EQ(capture.sink().messages_for("db.writer"),
            std::vector<std::string>{"slow write: 250 ms"});
  EXPECT_TRUE(capture.sink().contains("already materialized"));
  // Both dropped messages contain this word, so one check covers the logger call and the macro.
  EXPECT_FALSE(capture.sink().contains("filtered"));
}

TEST(LogCapture, LevelChangeReachesExistingLoggers) {
  // Fetched before the capture exists, to show that new sinks and levels reach loggers already
  // handed out.
  auto existing = logger("test.level_change");
  ScopedLogCapture capture(spdlog::level::trace);
  existing->trace("seen at trace");
  set_log_level(spdlog::level::err);
  existing->warn("hidden at error");
  EXPECT_EQ(capture.sink().messages(), std::vector<std::string>{"seen at trace"});
}

TEST(LogCapture, RestoresPreviousSinksAndLevel) {
  const spdlog::level::level_enum before = log_level();
  auto outer = std::make_shared<RecordingSink>();
  auto original = set_log_sinks({outer});
  {
    ScopedLogCapture inner(spdlog::level::debug);
    EXPECT_EQ(log_level(), spdlog::level::debug);
    // Must be missing from outer at the end: a capture replaces the installed sinks instead of
    // adding to them.
    logger("test.restore")->warn("to inner");
  }
  EXPECT_EQ(log_level(), before);
  logger("test.restore")->warn("to outer");
  set_log_sinks(std::move(original));
  EXPECT_EQ(outer->messages(), std::vector<std::string>{"to outer"});
}

TEST(LogLevel, ParsesEnvironmentText) {
  struct Case {
    const char* text;
    spdlog::level::level_enum level;
  };
  // Case and surrounding blanks are ignored, and unknown text such as "verbose" falls back to
  // info.
  const Case cases[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"INFO", spdlog::level::info},   {" warn ", spdlog::level::warn},
      {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
      {"off", spdlog::level::off},     {"", spdlog::level::info},
      {"verbose", spdlog::level::info},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_log_level(c.text), c.level) << c.text;
}

TEST(FileLogSink, WritesPatternedLinesAndReportsOpenFailure) {
  const fs::path dir = fs::temp_directory_path() / ("zarvo-log-" + uuid_v4_simple());
  fs::create_directories(dir);
  const fs::path file = dir / "zarvo.log";
  {
    Result<spdlog::sink_ptr> sink = make_file_log_sink(file.string());
    ASSERT_TRUE(sink.has_value()) << sink.error().message();
    auto previous = set_log_sinks({*sink});
    logger("zarvo::media::probe")->error("probe failed: {}", "no streams");
    set_log_sinks(std::move(previous));
  }
  std::stringstream content;
  content << std::ifstream(file).rdbuf();
  const std::string line = content.str();
  // Only the end of the line is compared, because the leading timestamp changes on every run.
  EXPECT_TRUE(line.ends_with(" error zarvo::media::probe: probe failed: no streams\n")) << line;
  EXPECT_EQ(line.find("+00:00"), std::string::npos);
  EXPECT_EQ(line.substr(10, 1), "T") << line;

  // zarvo.log is a regular file, so it cannot serve as a directory and the open must fail.
  Result<spdlog::sink_ptr> bad = make_file_log_sink((dir / "zarvo.log" / "x.log").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is(ErrorKind::kIo));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zarvo::base
