#include "base/project_version.h"

#include <fmt/format.h>

// Set for this file alone (src/base/CMakeLists.txt), so a new version
// rebuilds one file.
#ifndef ZARVO_PROJECT_VERSION
#error "ZARVO_PROJECT_VERSION must be defined by the build"
#endif

namespace zarvo::base {

std::string_view project_version() { return ZARVO_PROJECT_VERSION; }

std::string version_line(std::string_view program) { return fmt::format("{} {}", program, project_version()); }

}  // namespace zarvo::base
