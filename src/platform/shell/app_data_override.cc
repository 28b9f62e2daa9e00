#include "platform/shell/app_data_override.h"

#include <cstdlib>

#include "base/unicode.h"

namespace zarvo::platform::shell {

std::optional<std::filesystem::path> parse_app_data_dir_override(std::string_view raw) {
  if (!base::is_valid_utf8(raw)) return std::nullopt;
  std::string_view trimmed = base::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::filesystem::path(std::string(trimmed));
}

std::optional<std::filesystem::path> app_data_dir_override() {
  const char* raw = std::getenv(kAppDataDirVariable);
  if (raw == nullptr) return std::nullopt;
  return parse_app_data_dir_override(raw);
}

}  // namespace zarvo::platform::shell
