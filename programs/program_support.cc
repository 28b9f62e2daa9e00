#include "program_support.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include <fmt/format.h>
#include <mimalloc.h>

#include "base/project_version.h"

namespace zarvo::programs {

void init_program() {
  std::signal(SIGPIPE, SIG_IGN);
  // llama's library replaces the terminate handler when it is loaded with
  // one that runs a debugger for a backtrace; with memory exhausted (the
  // usual way an exception ends a process) that crashes in turn and hides
  // the cause. The C++ runtime's own names the exception and aborts.
  std::set_terminate(&__gnu_cxx::__verbose_terminate_handler);
  // Referencing mimalloc keeps the library linked even with --as-needed, so
  // its malloc replaces the C library's for the whole process.
  (void)mi_version();
}

std::string allocator_description() {
  int v = mi_version();
  return fmt::format("mimalloc {}.{}.{}", v / 100, (v / 10) % 10, v % 10);
}

void handle_help(int argc, char** argv, std::string_view program, std::string_view usage) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      fmt::print("{}\n", usage);
    } else if (arg == "--version") {
      fmt::print("{}\n", base::version_line(program));
    } else {
      continue;
    }
    std::fflush(stdout);
    std::exit(0);
  }
}

}  // namespace zarvo::programs
