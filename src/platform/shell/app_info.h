// Identity of the desktop application: bundle identifier (which names the
// per-user data directories), product name, version and package name.
#pragma once

#include <string>
#include <string_view>

namespace zarvo::platform::shell {

inline constexpr std::string_view kBundleIdentifier = "com.trevanok.zarvo";
inline constexpr std::string_view kProductName = "Zarvo";
inline constexpr std::string_view kAppVersion = "1.16.2";
inline constexpr std::string_view kCrateName = "zarvo";

// What the shell reports about the running package.
struct PackageInfo {
  std::string name = std::string(kProductName);  // the product name, "Zarvo"
  std::string version = std::string(kAppVersion);
  std::string crate_name = std::string(kCrateName);
};

}  // namespace zarvo::platform::shell
