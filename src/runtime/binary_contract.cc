/*
 * Builds ordered lists of candidate paths and returns the first that exists on disk. Order
 * therefore sets priority: earlier roots win over later ones, and within a root the specific
 * folders come before the plain "binaries" folder. Nothing is cached, so each lookup checks the
 * disk again.
 */
#include "runtime/binary_contract.h"

#include <fmt/format.h>

#include "platform/host.h"

namespace zarvo::runtime {
namespace fs = std::filesystem;
namespace {

bool exists_as_file(const fs::path& path) {
  // The error_code overload makes an unreadable path count as absent instead of throwing and
  // ending the search.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::string expected_sidecar_binary_name(std::string_view base_name) {
  return fmt::format("{}-{}", base_name, platform::host_triple());
}

void push_unique_path(std::vector<fs::path>& list, fs::path path) {
  storage::push_unique(list, std::move(path));
}

std::vector<fs::path> sidecar_search_candidates_from_roots(const storage::BundlePathRoots& roots,
                                                           std::string_view base_name,
                                                           std::string_view expected_name) {
  std::vector<fs::path> out;
  for (const fs::path& root : roots.roots()) {
    // Only here is the plain base name tried too, ahead of the suffixed one, so an executable
    // beside the application wins over this root's "binaries" folders.
    if (root.filename() == "Resources") {
      if (auto exe_dir = storage::bundle_executable_dir_from_resource_dir(root)) {
        push_unique_path(out, *exe_dir / base_name);
        push_unique_path(out, *exe_dir / expected_name);
      }
    }
    push_unique_path(out, root / "binaries" / "llama" / expected_name);
    push_unique_path(out, root / "binaries" / "ffmpeg" / expected_name);
    push_unique_path(out, root / "binaries" / expected_name);
  }
  return out;
}

std::optional<fs::path> resolve_spawnable_sidecar_path(const platform::shell::AppHandle& app,
                                                       std::string_view base_name) {
  const std::string expected = expected_sidecar_binary_name(base_name);
  const auto roots = storage::BundlePathRoots::from_app(app);
  for (const fs::path& candidate : sidecar_search_candidates_from_roots(roots, base_name, expected)) {
    if (exists_as_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_llama_library_path(const platform::shell::AppHandle& app,
                                                   bool release_build,
                                                   std::string_view library_file_name) {
  std::vector<fs::path> dirs =
      storage::BundlePathRoots::from_app(app).candidate_paths({"binaries/llama", "binaries"});
  // These folders are appended last, so a packaged library still wins over one in the application
  // data.
  if (!release_build) {
    if (auto data_dir = app.app_data_dir()) {
      push_unique_path(dirs, *data_dir / "binaries");
      push_unique_path(dirs, *data_dir / "binaries" / "llama");
    }
  }
  for (const fs::path& dir : dirs) {
    // Returns the folder, not the file; callers must join the library name themselves.
    if (exists_as_file(dir / library_file_name)) return dir;
  }
  return std::nullopt;
}

}  // namespace zarvo::runtime
