// The ZARVO_APP_DATA_DIR setting that relocates the workspace storage (the
// registry and every workspace). Only the workspace storage consults it; the
// shell's own directories (models, thumbnails) stay where they are.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::platform::shell {

inline constexpr const char* kAppDataDirVariable = "ZARVO_APP_DATA_DIR";

// The value trimmed of white space at both ends, when it is valid UTF-8 and
// not blank. Neither tested for existence nor created.
std::optional<std::filesystem::path> parse_app_data_dir_override(std::string_view raw);

// parse_app_data_dir_override of the variable as the process sees it now.
// Reads under the lock that set_app_data_dir_variable writes under, since a
// getenv racing a setenv is undefined behaviour.
std::optional<std::filesystem::path> app_data_dir_override();

// Sets (a value) or removes (none) the variable under that lock and returns
// the raw value it had before (none when it was unset). Aborts when the
// environment cannot be changed.
std::optional<std::string> set_app_data_dir_variable(const std::optional<std::string>& value);

}  // namespace zarvo::platform::shell
