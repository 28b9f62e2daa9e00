// Logging with one spdlog logger per module target, all writing through one
// shared, swappable sink set.
//
// Targets follow one rule, so that filtering by a module's target finds all
// of its events: a target is the module path of the code that logs, in the
// product's module naming where the code has a place in it
// ("app_lib::media::static_camera_scan", and the fixed names "db.writer" and
// "derived_staging"); code of our own layers logs under its namespace path
// ("zarvo::platform::process"). The source-rules test checks every target.
//
// Loggers are created on first use and live for the whole process. The level
// comes from the ZARVO_LOG environment variable ("trace", "debug", "info",
// "warn", "error", "off"; default "info") and applies to every target.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "base/result.h"

namespace zarvo::base {

// The logger for `target`, created once and shared by every caller.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Replaces the sinks every logger writes to (existing and future ones) and
// returns the previous set. An empty set silences logging.
std::vector<spdlog::sink_ptr> set_log_sinks(std::vector<spdlog::sink_ptr> sinks);

// Sets the level of every logger, existing and future.
void set_log_level(spdlog::level::level_enum level);
spdlog::level::level_enum log_level();

// For faults nothing can continue after: logs `message` as critical under
// `target`, flushes every sink and aborts the process.
[[noreturn]] void log_fatal_and_abort(std::string_view target, std::string_view message);

// Parses a ZARVO_LOG value; unknown or empty text gives info.
spdlog::level::level_enum parse_log_level(std::string_view text);

// The line layout of the default sinks: UTC time, level, target, message.
inline constexpr const char* kLogPattern = "%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v";

// A stderr sink in the default layout (the initial sink set).
spdlog::sink_ptr make_stderr_log_sink();

// An appending file sink in the default layout, for programs that log to a
// file. Fails when the file cannot be opened.
Result<spdlog::sink_ptr> make_file_log_sink(const std::string& path);

// One captured log call.
struct LogRecord {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
};

// A sink that keeps what it receives so tests can read what was logged.
class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records();
  // Messages only, in order.
  std::vector<std::string> messages();
  // Messages logged under `target`.
  std::vector<std::string> messages_for(std::string_view target);
  bool contains(std::string_view text);
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

// Installs a RecordingSink for the lifetime of the object and restores the
// previous sinks and level afterwards.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(spdlog::level::level_enum level = spdlog::level::trace);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  RecordingSink& sink() { return *sink_; }

 private:
  std::shared_ptr<RecordingSink> sink_;
  std::vector<spdlog::sink_ptr> previous_sinks_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace zarvo::base

// Thin call-site helpers; the target must be the same at every pass through
// a given call site because the logger is looked up once per site.
#define ZARVO_LOG_AT(level, target, ...)                                    \
  do {                                                                      \
    static const std::shared_ptr<spdlog::logger> zarvo_site_logger_ =       \
        ::zarvo::base::logger(target);                                      \
    zarvo_site_logger_->log(level, __VA_ARGS__);                            \
  } while (0)
#define ZARVO_TRACE(target, ...) ZARVO_LOG_AT(spdlog::level::trace, target, __VA_ARGS__)
#define ZARVO_DEBUG(target, ...) ZARVO_LOG_AT(spdlog::level::debug, target, __VA_ARGS__)
#define ZARVO_INFO(target, ...) ZARVO_LOG_AT(spdlog::level::info, target, __VA_ARGS__)
#define ZARVO_WARN(target, ...) ZARVO_LOG_AT(spdlog::level::warn, target, __VA_ARGS__)
#define ZARVO_ERROR(target, ...) ZARVO_LOG_AT(spdlog::level::err, target, __VA_ARGS__)
