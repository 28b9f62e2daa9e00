#include "program_support.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include <fmt/format.h>
#include <mimalloc.h>

#include "base/out_of_memory.h"
#include "base/project_version.h"

namespace zarvo::programs {
namespace {

// What ran out, when the exception that escaped says memory did; null
// otherwise.
const char* memory_cause(const std::exception_ptr& escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    return base::out_of_memory_cause(e);
  } catch (...) {
  }
  return nullptr;
}

// An exception that escaped every handler ends the program here. Memory that
// ran out where no caller could report it is the case a user can act on: it
// ends in one line that says so and names the thread, with status 1. The
// line is built on the stack, since memory is what is missing, and the
// process ends without exit()'s handlers, which would join threads that may
// be waiting on memory as well. Anything else is a fault of ours: the C++
// runtime's own handler names the exception and aborts, leaving a core.
[[noreturn]] void end_on_escaped_exception() {
  if (const std::exception_ptr escaped = std::current_exception()) {
    if (const char* cause = memory_cause(escaped)) {
      char thread[16] = "?";
      pthread_getname_np(pthread_self(), thread, sizeof(thread));
      char line[512];
      const int length = std::snprintf(line, sizeof(line),
                                       "%s: out of memory in thread '%s': %s; the memory this process may use is too "
                                       "little for what it was doing\n",
                                       program_invocation_short_name, thread, cause);
      std::fflush(stdout);
      if (length > 0) {
        const std::size_t size = static_cast<std::size_t>(length) < sizeof(line) ? length : sizeof(line) - 1;
        (void)!::write(STDERR_FILENO, line, size);
      }
      ::_exit(1);
    }
  }
  __gnu_cxx::__verbose_terminate_handler();
  std::abort();
}

}  // namespace

void init_program() {
  std::signal(SIGPIPE, SIG_IGN);
  // llama's library replaces the terminate handler when it is loaded with
  // one that runs a debugger for a backtrace; with memory exhausted (the
  // usual way an exception ends a process) that crashes in turn and hides
  // the cause. Ours says when memory ran out and otherwise leaves it to the
  // C++ runtime's, which names the exception and aborts.
  std::set_terminate(&end_on_escaped_exception);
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
