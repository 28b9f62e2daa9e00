// What the system says of a thread's or process's priority: the nice field
// of /proc/<pid>/task/<tid>/stat and the I/O class from ioprio_get, read
// independently of the code that sets them.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zarvo::testing {

inline constexpr int kIoClassIdle = 3;

struct SeenPriority {
  int nice = -100;      // -100: unreadable
  int io_class = -1;    // IOPRIO_CLASS_*; 0 (none) means "from the niceness", as best effort
  bool background() const { return nice == 19 && io_class == kIoClassIdle; }
  bool normal() const { return nice == 0 && io_class != kIoClassIdle; }
};

inline SeenPriority seen_priority(pid_t pid, pid_t tid) {
  SeenPriority seen;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    // Fields after the command name start with the 3rd (state); nice is the 19th.
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 19 && (fields >> field); ++index) {
      if (index == 19) seen.nice = std::stoi(field);
    }
  }
  const long ioprio = ::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, tid);
  if (ioprio >= 0) seen.io_class = static_cast<int>(ioprio >> 13);
  return seen;
}

inline SeenPriority seen_thread_priority(pid_t tid) { return seen_priority(::getpid(), tid); }
inline SeenPriority seen_process_priority(pid_t pid) { return seen_priority(pid, pid); }

inline pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

inline std::string describe(const SeenPriority& seen) {
  return "nice " + std::to_string(seen.nice) + ", I/O class " + std::to_string(seen.io_class);
}

}  // namespace zarvo::testing
