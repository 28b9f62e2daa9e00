// Facts about the machine the programs are built for, kept in one place: the
// target triple, OS and architecture names, and the shared-library naming.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace zarvo::platform {

inline constexpr std::string_view kHostTriple = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view kHostOs = "linux";
inline constexpr std::string_view kHostArch = "x86_64";

// How the dynamic loader is pointed at bundled libraries on this host.
inline constexpr std::string_view kLibraryPathVariable = "LD_LIBRARY_PATH";
inline constexpr std::string_view kSharedLibrarySuffix = ".so";

constexpr std::string_view host_triple() { return kHostTriple; }
constexpr std::string_view host_os() { return kHostOs; }
constexpr std::string_view host_arch() { return kHostArch; }

// Absolute path of the running program (the target of /proc/self/exe).
Result<std::filesystem::path> current_executable_path();

}  // namespace zarvo::platform
