/*
 * Checks the name before joining, because the path operator / drops dir entirely when its
 * right-hand side is absolute.
 */
#include "model_store/relative_path.h"

namespace zarvo::model_store {

Result<std::filesystem::path> join_relative(const std::filesystem::path& dir,
                                            std::string_view relative) {
  if (!is_safe_relative_path(relative)) {
    return make_errorf(ErrorKind::kInvalidInput, "Unsafe model file name '{}'", relative);
  }
  return dir / std::filesystem::path(std::string(relative));
}

}  // namespace zarvo::model_store
