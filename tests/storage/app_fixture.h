// A test application whose data directory is a fresh temporary folder, with
// ZARVO_APP_DATA_DIR cleared for the test's lifetime.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/shell/app_handle.h"
#include "storage/temp_dir.h"

namespace zarvo::storage::testing {

// Sets (or clears, for nullopt) an environment variable until destroyed.
class ScopedEnv {
 public:
  // The current value is saved before the change, since the destructor has nothing else to restore
  // from.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // A null result leaves saved_ empty, so a variable that was unset stays distinct from one set
    // to an empty string. The value is copied because a later setenv may invalidate the pointer.
    if (const char* old = ::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object; a string literal does.
  const char* name_;
  std::optional<std::string> saved_;
};

class TestApp {
 public:
  TestApp()
      : env_("ZARVO_APP_DATA_DIR", std::nullopt),
        app_(platform::shell::AppHandle::for_test({.app_data = dir_.path() / "appdata",
                                                   .app_local_data = dir_.path() / "local",
                                                   .app_cache = dir_.path() / "cache",
                                                   .resource = dir_.path() / "Resources",
                                                   .failure_message = "no such dir"})) {}

  const platform::shell::AppHandle& app() const { return app_; }
  std::filesystem::path data() const { return dir_.path() / "appdata"; }
  std::filesystem::path workspaces() const { return data() / "workspaces"; }
  std::filesystem::path registry() const { return workspaces() / "registry.json"; }
  std::filesystem::path scratch() const { return dir_.path(); }

 private:
  // Members are built in this order: app_ takes its paths from dir_, so dir_ must come first.
  // Destruction runs in reverse, which restores the variable before dir_ goes.
  TempDir dir_;
  ScopedEnv env_;
  platform::shell::AppHandle app_;
};

}  // namespace zarvo::storage::testing
