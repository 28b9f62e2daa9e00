// The ZARVO_APP_DATA_DIR setting that relocates the workspace storage (the
// registry and every workspace). Only the workspace storage consults it; the
// shell's own directories (models, thumbnails) stay where they are.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zarvo::platform::shell {

inline constexpr const char* kAppDataDirVariable = "ZARVO_APP_DATA_DIR";

// The value trimmed of white space at both ends, when it is valid UTF-8 and
// not blank. Neither tested for existence nor created.
std::optional<std::filesystem::path> parse_app_data_dir_override(std::string_view raw);

// parse_app_data_dir_override of the variable as the process sees it now.
std::optional<std::filesystem::path> app_data_dir_override();

}  // namespace zarvo::platform::shell
