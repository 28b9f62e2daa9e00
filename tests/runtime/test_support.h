// Shared helpers of the runtime tests: scratch folders, restoring the
// process-wide performance state, and fake engines that log what they do.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/engine_handles.h"
#include "runtime/performance_state.h"
#include "support/eventually.h"
#include "support/files.h"

namespace zarvo::runtime::testing {

using ::zarvo::testing::eventually;

using ScratchDir = ::zarvo::testing::TempDir;

// Puts the performance state back as it was when the test began.
class PerformanceStateGuard {
 public:
  // Reads the state at construction, so the guard must be created before the test changes a
  // setting.
  PerformanceStateGuard()
      : mode_(get_performance_mode()),
        profile_(get_performance_profile()),
        custom_(get_custom_performance_settings()) {}
  // Runs on early exits too, such as a failed ASSERT that returns from the test body, so later
  // tests in the process don't inherit the settings.
  ~PerformanceStateGuard() {
    set_performance_mode(mode_);
    set_performance_profile(profile_);
    set_custom_performance_settings(custom_);
  }

 private:
  PerformanceMode mode_;
  PerformanceProfile profile_;
  CustomPerformanceSettings custom_;
};

// Every unload and shutdown, in order, as "<name>".
class CallLog {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a test can walk the list while another thread is still
  // adding to it.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  // Mutable so that the const entries() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// An engine whose loaded flag is set by the test or cleared by unload(). The log entry is written
// before the outcome is decided, so a failing unload shows up in the log as well.
class FakeEngine final : public UnloadableEngine {
 public:
  FakeEngine(std::string name, std::shared_ptr<CallLog> log, bool loaded = true)
      : name_(std::move(name)), log_(std::move(log)), loaded_(loaded) {}
  bool is_loaded() const override { return loaded_; }
  Status unload() override {
    log_->add(name_);
    loaded_ = false;
    // The failure is only in the returned status: by now the attempt is logged and is_loaded()
    // already answers false.
    if (fail_) return make_error("unload failed");
    return ok();
  }
  void set_loaded(bool loaded) { loaded_ = loaded; }
  void fail_unloads() { fail_ = true; }

 private:
  std::string name_;
  std::shared_ptr<CallLog> log_;
  bool loaded_;
  bool fail_ = false;
};

// The chat counterpart of FakeEngine. It logs the fixed entry "chat", and its shutdown has no
// failing variant.
class FakeChat final : public ChatServerEngine {
 public:
  explicit FakeChat(std::shared_ptr<CallLog> log, bool hot = true)
      : log_(std::move(log)), hot_(hot) {}
  bool is_server_hot() const override { return hot_; }
  Status shutdown() override {
    log_->add("chat");
    hot_ = false;
    return ok();
  }
  // Changes the flag without logging, so a test can make the server hot again after a shutdown and
  // keep the log free of extra entries.
  void set_hot(bool hot) { hot_ = hot; }

 private:
  std::shared_ptr<CallLog> log_;
  bool hot_;
};

// One loaded fake engine per family, all logging to one CallLog.
struct FakeEngines {
  // Must stay the first member: members are initialized in declaration order, and the engines
  // below take this pointer in their initializers.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakeEngine> vision = std::make_shared<FakeEngine>("vision", log);
  std::shared_ptr<FakeChat> chat = std::make_shared<FakeChat>(log);
  std::shared_ptr<FakeEngine> transcription = std::make_shared<FakeEngine>("transcription", log);
  std::shared_ptr<FakeEngine> embedding = std::make_shared<FakeEngine>("embedding", log);
  std::shared_ptr<FakeEngine> siglip = std::make_shared<FakeEngine>("siglip", log);
  std::shared_ptr<FakeEngine> clap = std::make_shared<FakeEngine>("clap", log);
  std::shared_ptr<FakeEngine> face = std::make_shared<FakeEngine>("face", log);
  std::shared_ptr<FakeEngine> transnet = std::make_shared<FakeEngine>("transnet", log);

  // The order is positional. Seven of the eight pointers have the same type, so swapping two of
  // them would still compile and only show as wrong names in the log.
  EngineSet set() const {
    return EngineSet{vision, chat, transcription, embedding, siglip, clap, face, transnet};
  }
};

}  // namespace zarvo::runtime::testing
