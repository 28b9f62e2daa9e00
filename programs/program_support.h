// Process-wide set-up shared by every program's main: allocator, signals and
// the common command-line conventions of the evaluation tools.
#pragma once

#include <string>
#include <string_view>

namespace zarvo::programs {

// Ignores SIGPIPE (a closed pipe becomes a write error), confirms that
// mimalloc serves the process's allocations and installs the program's
// terminate handler over ones that libraries installed when they were
// loaded: memory that ran out where no caller could report it ends the
// program in one line on standard error that says so, with status 1; any
// other escaped exception aborts as the C++ runtime does. Call first thing
// in main.
void init_program();

// Version of the allocator linked into the program, e.g. "mimalloc 2.0.9".
std::string allocator_description();

// Handles the part of a command line every skeleton shares: "-h"/"--help"
// prints `usage`, "--version" prints "<program> <version>", and either
// exits 0. Returns normally otherwise.
void handle_help(int argc, char** argv, std::string_view program, std::string_view usage);

}  // namespace zarvo::programs
