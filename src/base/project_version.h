// The project's version as the build gives it (CMake's project version),
// for the programs' --version lines.
#pragma once

#include <string>
#include <string_view>

namespace zarvo::base {

// "0.1.0".
std::string_view project_version();

// "<program> <version>", the one line a program prints for --version.
std::string version_line(std::string_view program);

}  // namespace zarvo::base
