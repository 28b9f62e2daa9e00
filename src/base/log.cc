/*
 * Hands out named spdlog loggers that share one process-wide state: a level, a registry of loggers
 * and a single dispatching sink. A message passes its logger's level check, then goes through the
 * dispatcher to whichever installed sinks accept its level. Replacing the sinks or the level
 * therefore also affects loggers that callers already hold. The recording sink and the scoped
 * capture build on this by installing an in-memory sink for a while and then putting the earlier
 * sinks and level back.
 */
#include "base/log.h"

#include <atomic>
#include <cstdlib>
#include <shared_mutex>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/unicode.h"

namespace zarvo::base {
namespace {

// Every logger holds this one sink; swapping the set inside it retargets all
// loggers at once without touching them while other threads log.
class DispatchSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    // A shared lock lets several threads log at once, so the inner sinks must do their own
    // locking.
    std::shared_lock lock(mu_);
    for (const auto& sink : sinks_) {
      if (sink->should_log(msg.level)) sink->log(msg);
    }
  }
  void flush() override {
    std::shared_lock lock(mu_);
    for (const auto& sink : sinks_) sink->flush();
  }
  // Formatting belongs to the inner sinks.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // The exclusive lock waits for running log and flush calls, so once this returns the dispatcher
  // no longer uses the old sinks and the caller owns the returned list.
  std::vector<spdlog::sink_ptr> swap(std::vector<spdlog::sink_ptr> sinks) {
    std::unique_lock lock(mu_);
    sinks_.swap(sinks);
    return sinks;
  }

 private:
  std::shared_mutex mu_;
  std::vector<spdlog::sink_ptr> sinks_;
};

std::unique_ptr<spdlog::formatter> default_formatter() {
  return std::make_unique<spdlog::pattern_formatter>(
      kLogPattern, spdlog::pattern_time_type::utc);
}

struct LogState {
  // Runs while the static in state() is still being initialised, so nothing called here may go
  // through state().
  LogState() {
    const char* env = std::getenv("ZARVO_LOG");
    level = parse_log_level(env ? env : "");
    dispatch->swap({make_stderr_log_sink()});
  }
  // Guards loggers; level is atomic so that log_level() can read it without this lock.
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::atomic<spdlog::level::level_enum> level{spdlog::level::info};
  std::shared_ptr<DispatchSink> dispatch = std::make_shared<DispatchSink>();
};

// Never destroyed: code running during static destruction may still log.
LogState& state() {
  static LogState* s = new LogState();
  return *s;
}

}  // namespace

// Lookup, creation and the initial level share one lock, so set_log_level() cannot slip in between
// and leave a new logger at the old level.
std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.loggers.find(std::string(target));
  if (it != s.loggers.end()) return it->second;
  auto created = std::make_shared<spdlog::logger>(std::string(target), s.dispatch);
  created->set_level(s.level.load());
  created->flush_on(spdlog::level::warn);
  s.loggers.emplace(std::string(target), created);
  return created;
}

std::vector<spdlog::sink_ptr> set_log_sinks(std::vector<spdlog::sink_ptr> sinks) {
  return state().dispatch->swap(std::move(sinks));
}

void log_fatal_and_abort(std::string_view target, std::string_view message) {
  auto log = logger(target);
  // Passing the message as an argument keeps braces in it from being parsed as a format string.
  log->critical("{}", message);
  // abort() runs no destructors, so buffered output has to be written out first.
  log->flush();
  std::abort();
}

void set_log_level(spdlog::level::level_enum level) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  s.level = level;
  for (auto& [name, log] : s.loggers) log->set_level(level);
}

spdlog::level::level_enum log_level() { return state().level.load(); }

// Text that matches no name gives info instead of an error: "critical", for example, falls through
// to the last line.
spdlog::level::level_enum parse_log_level(std::string_view text) {
  const std::string name = to_lower(trim(text));
  if (name == "trace") return spdlog::level::trace;
  if (name == "debug") return spdlog::level::debug;
  if (name == "info") return spdlog::level::info;
  if (name == "warn" || name == "warning") return spdlog::level::warn;
  if (name == "error") return spdlog::level::err;
  if (name == "off") return spdlog::level::off;
  return spdlog::level::info;
}

spdlog::sink_ptr make_stderr_log_sink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(default_formatter());
  return sink;
}

Result<spdlog::sink_ptr> make_file_log_sink(const std::string& path) {
  try {
    // The false argument means no truncation, so an existing file is appended to.
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
    sink->set_formatter(default_formatter());
    return sink;
  } catch (const spdlog::spdlog_ex& e) {
    return make_errorf(ErrorKind::kIo, "Failed to open log file {}: {}", path, e.what());
  }
}

// spdlog's base sink calls this with mutex_ already held, so locking it here would deadlock. The
// message only views its text, hence the string copies.
void RecordingSink::sink_it_(const spdlog::details::log_msg& msg) {
  records_.push_back(LogRecord{
      msg.level,
      std::string(msg.logger_name.data(), msg.logger_name.size()),
      std::string(msg.payload.data(), msg.payload.size()),
  });
}

std::vector<LogRecord> RecordingSink::records() {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> RecordingSink::messages() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

std::vector<std::string> RecordingSink::messages_for(std::string_view target) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) {
    if (r.target == target) out.push_back(r.message);
  }
  return out;
}

bool RecordingSink::contains(std::string_view text) {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_) {
    if (r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

void RecordingSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// sink_ has to be initialised before previous_sinks_, whose initialiser installs it and keeps the
// sinks it replaced.
ScopedLogCapture::ScopedLogCapture(spdlog::level::level_enum level)
    : sink_(std::make_shared<RecordingSink>()),
      previous_sinks_(set_log_sinks({sink_})),
      previous_level_(log_level()) {
  set_log_level(level);
}

// Restores what was in force at construction, so nested captures must end in reverse order.
ScopedLogCapture::~ScopedLogCapture() {
  set_log_sinks(std::move(previous_sinks_));
  set_log_level(previous_level_);
}

}  // namespace zarvo::base
