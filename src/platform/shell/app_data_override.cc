/*
 * Reads and changes one environment variable under a process-wide reader-writer lock. Reading
 * copies the raw text under the shared lock and parses it after letting go. Changing holds the
 * exclusive lock throughout, so no other caller here gets between fetching the old value and
 * setting the new one.
 */
#include "platform/shell/app_data_override.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"

namespace zarvo::platform::shell {

std::optional<std::filesystem::path> parse_app_data_dir_override(std::string_view raw) {
  if (!base::is_valid_utf8(raw)) return std::nullopt;
  std::string_view trimmed = base::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::filesystem::path(std::string(trimmed));
}

namespace {
std::shared_mutex& variable_mutex() {
  static std::shared_mutex mu;
  return mu;
}
}  // namespace

std::optional<std::filesystem::path> app_data_dir_override() {
  std::string raw;
  {
    std::shared_lock lock(variable_mutex());
    const char* value = std::getenv(kAppDataDirVariable);
    if (value == nullptr) return std::nullopt;
    // Copied while locked, because a later setenv may invalidate the pointer.
    raw = value;
  }
  return parse_app_data_dir_override(raw);
}

std::optional<std::string> set_app_data_dir_variable(const std::optional<std::string>& value) {
  std::unique_lock lock(variable_mutex());
  std::optional<std::string> previous;
  // Kept raw, blanks included, so a caller can put back exactly what was there.
  if (const char* raw = std::getenv(kAppDataDirVariable)) previous = raw;
  const int rc = value ? ::setenv(kAppDataDirVariable, value->c_str(), 1) : ::unsetenv(kAppDataDirVariable);
  if (rc != 0) {
    // The process can no longer say which data directory it uses.
    base::log_fatal_and_abort("zarvo::platform::shell",
                        fmt::format("fatal: failed to change {}: {}", kAppDataDirVariable, std::strerror(errno)));
  }
  return previous;
}

}  // namespace zarvo::platform::shell
