// A child tool's own home and runtime folders, so that a test leaves nothing
// in the home folder of whoever runs it.
#pragma once

#include <filesystem>
#include <string>

#include "platform/process/command.h"

namespace zarvo::testing {

// Points `command`'s HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME,
// XDG_STATE_HOME and XDG_RUNTIME_DIR into `dir` (made here; the runtime
// folder private, as its users expect), as the demo gives its steps. espeak-ng's
// sound library, for one, makes ~/.config/pulse/ when there is no runtime
// folder: from ssh without a login session, a container or su.
inline void give_own_home(platform::process::Command& command, const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  const fs::path home = dir / "home";
  const fs::path runtime = dir / "runtime";
  for (const fs::path& folder : {home / ".config", home / ".cache", home / ".local" / "share",
                                 home / ".local" / "state", runtime}) {
    fs::create_directories(folder);
  }
  fs::permissions(runtime, fs::perms::owner_all);
  command.env("HOME", home.string());
  command.env("XDG_CONFIG_HOME", (home / ".config").string());
  command.env("XDG_CACHE_HOME", (home / ".cache").string());
  command.env("XDG_DATA_HOME", (home / ".local" / "share").string());
  command.env("XDG_STATE_HOME", (home / ".local" / "state").string());
  command.env("XDG_RUNTIME_DIR", runtime.string());
}

}  // namespace zarvo::testing
