#include "storage/atomic_file.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/uuid.h"
#include "storage/file_io.h"

namespace zarvo::storage {
namespace fs = std::filesystem;

Status write_file_atomically(const fs::path& target, std::string_view bytes) {
  fs::path temp = target;
  temp.replace_filename(
      fmt::format(".{}.tmp.{}", target.filename().string(), base::uuid_v4_simple()));
  if (auto written = write_new_file_synced(temp, bytes); !written) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return written;
  }
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    Error error = os_error(errno);
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(std::move(error));
  }
  return ok();
}

}  // namespace zarvo::storage
