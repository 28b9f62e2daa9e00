/*
 * Compares and builds paths as text split into components, without asking the file system.
 * components_of does the splitting, paths_equal compares its results, and push_unique uses that
 * comparison to keep both the roots and the candidates joined from them free of repeats. The
 * executable folder is derived from the same split.
 */
#include "storage/bundle_paths.h"

#include <string_view>

#include "platform/shell/app_handle.h"

namespace zarvo::storage {
namespace fs = std::filesystem;

namespace {

// The parts are views into the text given to components_of, so that text must outlive them.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
  bool operator==(const Components&) const = default;
};

// "/a//b/./c/" gives an absolute list of a, b, c, while "./a" gives ".", "a"; ".." is kept as an
// ordinary part.
Components components_of(std::string_view text) {
  Components out;
  out.absolute = !text.empty() && text.front() == '/';
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    bool leading_dot = part == "." && pos == 0;
    if (!part.empty() && (part != "." || leading_dot)) out.parts.push_back(part);
    pos = end + 1;
  }
  return out;
}

}  // namespace

bool paths_equal(const fs::path& a, const fs::path& b) {
  return components_of(a.native()) == components_of(b.native());
}

void push_unique(std::vector<fs::path>& list, fs::path path) {
  for (const fs::path& existing : list) {
    if (paths_equal(existing, path)) return;
  }
  list.push_back(std::move(path));
}

BundlePathRoots::BundlePathRoots(std::vector<fs::path> roots) {
  for (fs::path& root : roots) push_unique(roots_, std::move(root));
}

BundlePathRoots BundlePathRoots::from_app(const platform::shell::AppHandle& app) {
  auto resources = app.resource_dir();
  if (!resources) return BundlePathRoots();
  return BundlePathRoots({*resources});
}

std::vector<fs::path> BundlePathRoots::candidate_paths(
    const std::vector<std::string>& relative_paths) const {
  std::vector<fs::path> out;
  for (const fs::path& root : roots_) {
    // With roots /r and /s and names x and /bin/x the result is /r/x, /bin/x, /s/x; the second
    // /bin/x is a repeat.
    for (const std::string& relative : relative_paths) push_unique(out, root / relative);
  }
  return out;
}

std::optional<fs::path> bundle_executable_dir_from_resource_dir(const fs::path& resource_dir) {
  // The parent is the path without its last component: a root or an empty
  // path has none, a bare name has the empty path (giving a relative "MacOS").
  Components parts = components_of(resource_dir.native());
  if (parts.parts.empty()) return std::nullopt;
  fs::path parent = parts.absolute ? fs::path("/") : fs::path();
  // Stops before the last part, so "/p/Contents/Resources/" gives "/p/Contents" here despite its
  // trailing separator.
  for (size_t i = 0; i + 1 < parts.parts.size(); ++i) parent /= fs::path(parts.parts[i]);
  return parent / "MacOS";
}

}  // namespace zarvo::storage
