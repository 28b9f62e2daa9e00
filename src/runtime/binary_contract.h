// Where a packaged sidecar executable and the llama shared library are found:
// the executable is named "<base>-<host triple>" and searched under the
// package's resource roots (and, for "Resources" roots, the executable folder).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/app_handle.h"
#include "storage/bundle_paths.h"

namespace zarvo::runtime {

// "llama-server" -> "llama-server-x86_64-unknown-linux-gnu" on this host.
std::string expected_sidecar_binary_name(std::string_view base_name);

// Appends `path` unless an equal path is already in `list`.
void push_unique_path(std::vector<std::filesystem::path>& list, std::filesystem::path path);

std::vector<std::filesystem::path> sidecar_search_candidates_from_roots(
    const storage::BundlePathRoots& roots, std::string_view base_name,
    std::string_view expected_name);

// The first candidate that is an existing regular file, or none.
std::optional<std::filesystem::path> resolve_spawnable_sidecar_path(
    const platform::shell::AppHandle& app, std::string_view base_name);

// The first candidate folder holding `library_file_name` as a regular file.
// Outside release builds the application-data "binaries" folders are
// searched too.
std::optional<std::filesystem::path> resolve_llama_library_path(
    const platform::shell::AppHandle& app, bool release_build, std::string_view library_file_name);

}  // namespace zarvo::runtime
