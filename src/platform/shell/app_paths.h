// Where the application's directories are: per-user data, local data and
// cache (named after the bundle identifier) and the bundle's resources.
// An interface so tests can give fixed directories or make any lookup fail.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace zarvo::platform::shell {

class AppPaths {
 public:
  virtual ~AppPaths() = default;
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  virtual Result<std::filesystem::path> app_local_data_dir() const = 0;
  virtual Result<std::filesystem::path> app_cache_dir() const = 0;
  // The bundle's Contents/Resources directory.
  virtual Result<std::filesystem::path> resource_dir() const = 0;
};

// The per-user base directories of the XDG base directory rules, read from
// an environment (by default the process's own).
struct XdgBaseDirs {
  std::optional<std::filesystem::path> data_home{};   // $XDG_DATA_HOME or ~/.local/share
  std::optional<std::filesystem::path> cache_home{};  // $XDG_CACHE_HOME or ~/.cache

  // `getenv` is injectable for tests; HOME falls back to the password entry.
  using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
  static XdgBaseDirs from_environment(EnvLookup lookup = nullptr);
};

// The real layout: XDG base directory joined with the bundle identifier;
// resources at <dir of the running program>/../Resources unless overridden.
class SystemAppPaths final : public AppPaths {
 public:
  struct Options {
    std::string identifier{};  // defaults to kBundleIdentifier when empty
    std::optional<std::filesystem::path> resource_dir_override{};
    std::optional<XdgBaseDirs> base_dirs{};  // defaults to the process environment
  };

  SystemAppPaths();
  explicit SystemAppPaths(Options options);

  Result<std::filesystem::path> app_data_dir() const override;
  Result<std::filesystem::path> app_local_data_dir() const override;
  Result<std::filesystem::path> app_cache_dir() const override;
  Result<std::filesystem::path> resource_dir() const override;

 private:
  std::string identifier_;
  std::optional<std::filesystem::path> resource_dir_override_;
  XdgBaseDirs base_dirs_;
};

// Fixed directories for tests; an absent one fails with `failure_message`.
class FixedAppPaths final : public AppPaths {
 public:
  struct Dirs {
    std::optional<std::filesystem::path> app_data{};
    std::optional<std::filesystem::path> app_local_data{};
    std::optional<std::filesystem::path> app_cache{};
    std::optional<std::filesystem::path> resource{};
    std::string failure_message = "unknown path";
  };

  explicit FixedAppPaths(Dirs dirs) : dirs_(std::move(dirs)) {}

  Result<std::filesystem::path> app_data_dir() const override { return get(dirs_.app_data); }
  Result<std::filesystem::path> app_local_data_dir() const override {
    return get(dirs_.app_local_data);
  }
  Result<std::filesystem::path> app_cache_dir() const override { return get(dirs_.app_cache); }
  Result<std::filesystem::path> resource_dir() const override { return get(dirs_.resource); }

 private:
  Result<std::filesystem::path> get(const std::optional<std::filesystem::path>& dir) const;

  Dirs dirs_;
};

}  // namespace zarvo::platform::shell
