/*
 * Works out the application's directories from the environment, the password entry and the
 * location of the running program. The base directories are resolved when the system paths object
 * is built, and its lookups then only append the identifier. The resource directory is instead
 * derived on each call. A base directory that could not be found is stored as absent and becomes
 * an error only when someone asks for it.
 */
#include "platform/shell/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/host.h"
#include "platform/shell/app_info.h"

namespace zarvo::platform::shell {
namespace {

std::optional<std::string> process_getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_dir(const XdgBaseDirs::EnvLookup& lookup) {
  if (auto home = lookup("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size, so a fixed one stands in.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives return code 0 and a null result, so both are tested. The strings
  // point into the buffer, so the path must be built before this function returns.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// The XDG rules ignore relative values.
std::optional<std::filesystem::path> base_dir(const XdgBaseDirs::EnvLookup& lookup, const char* var,
                                              const std::optional<std::filesystem::path>& home,
                                              const char* fallback) {
  // With home /home/u, XDG_DATA_HOME=data is relative and gives /home/u/.local/share, while
  // /srv/data is used as it is, even when no home is known.
  if (auto value = lookup(var); value && !value->empty()) {
    std::filesystem::path path(*value);
    if (path.is_absolute()) return path;
  }
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

XdgBaseDirs XdgBaseDirs::from_environment(EnvLookup lookup) {
  if (!lookup) lookup = &process_getenv;
  // An injected lookup without HOME still reaches the real password entry.
  auto home = home_dir(lookup);
  XdgBaseDirs dirs;
  dirs.data_home = base_dir(lookup, "XDG_DATA_HOME", home, ".local/share");
  dirs.cache_home = base_dir(lookup, "XDG_CACHE_HOME", home, ".cache");
  return dirs;
}

SystemAppPaths::SystemAppPaths() : SystemAppPaths(Options{}) {}

// Given base directories are taken whole: one left absent is not filled in from the environment.
SystemAppPaths::SystemAppPaths(Options options)
    : identifier_(options.identifier.empty() ? std::string(kBundleIdentifier)
                                             : std::move(options.identifier)),
      resource_dir_override_(std::move(options.resource_dir_override)),
      base_dirs_(options.base_dirs ? std::move(*options.base_dirs)
                                   : XdgBaseDirs::from_environment()) {}

Result<std::filesystem::path> SystemAppPaths::app_data_dir() const {
  if (!base_dirs_.data_home) return make_error("unknown path", ErrorKind::kNotFound);
  return *base_dirs_.data_home / identifier_;
}

// Linux keeps roaming and local data in the same place.
Result<std::filesystem::path> SystemAppPaths::app_local_data_dir() const {
  return app_data_dir();
}

Result<std::filesystem::path> SystemAppPaths::app_cache_dir() const {
  if (!base_dirs_.cache_home) return make_error("unknown path", ErrorKind::kNotFound);
  return *base_dirs_.cache_home / identifier_;
}

Result<std::filesystem::path> SystemAppPaths::resource_dir() const {
  if (resource_dir_override_) return *resource_dir_override_;
  ZARVO_ASSIGN_OR_RETURN(std::filesystem::path exe, current_executable_path());
  std::filesystem::path exe_dir = exe.parent_path();
  // Two levels are needed above the program: /opt/z/bin/app gives /opt/z/Resources, but a relative
  // bin/app has nothing above bin and is refused.
  if (exe_dir.empty() || !exe_dir.has_parent_path()) {
    return make_errorf(ErrorKind::kNotFound, "no resource directory beside {}", exe.string());
  }
  return exe_dir.parent_path() / "Resources";
}

// Each directory stands alone: an absent local data directory fails even if app_data is set,
// unlike in the system paths.
Result<std::filesystem::path> FixedAppPaths::get(
    const std::optional<std::filesystem::path>& dir) const {
  if (!dir) return make_error(dirs_.failure_message, ErrorKind::kNotFound);
  return *dir;
}

}  // namespace zarvo::platform::shell
