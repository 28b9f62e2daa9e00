// Search roots for executables and libraries shipped inside the application
// package, and the expansion of relative names under them without repeats.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarvo::platform::shell {
class AppHandle;
}

namespace zarvo::storage {

// An ordered list of root folders with no two entries equal as paths
// (see paths_equal). Nothing here touches the file system.
class BundlePathRoots {
 public:
  BundlePathRoots() = default;
  explicit BundlePathRoots(std::vector<std::filesystem::path> roots);

  // The shell's resource folder alone, or no roots when it cannot be resolved.
  static BundlePathRoots from_app(const platform::shell::AppHandle& app);

  // Every root joined with every relative path (roots outer, names inner),
  // first occurrences only. An absolute name replaces the root.
  std::vector<std::filesystem::path> candidate_paths(
      const std::vector<std::string>& relative_paths) const;

  const std::vector<std::filesystem::path>& roots() const { return roots_; }

 private:
  std::vector<std::filesystem::path> roots_;
};

// Paths are equal when their component lists are: repeated separators count
// as one, a "." component is dropped unless it stands first, and a trailing
// separator is ignored. Nothing else is normalised.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// Appends `path` unless an equal path is already in `list`.
void push_unique(std::vector<std::filesystem::path>& list, std::filesystem::path path);

// The package's executable folder for its resource folder: the parent joined
// with "MacOS"; nothing when `resource_dir` has no parent.
std::optional<std::filesystem::path> bundle_executable_dir_from_resource_dir(
    const std::filesystem::path& resource_dir);

}  // namespace zarvo::storage
