// A child for process tests; the first argument picks what it does:
//   sleep SECONDS          sleep, then exit 0
//   ignore-term            ignore SIGTERM, print "ready", then wait forever
//   echo-stdin             copy stdin lines to stdout until end of input
//   flood ERR_BYTES OUT_BYTES   write ERR_BYTES to stderr, then OUT_BYTES to stdout
//   exit CODE TEXT         write TEXT to stderr and exit with CODE
//   env NAME...            print NAME=value or "NAME unset" per name
//   cwd                    print the working directory
//   signals                print SIGPIPE's disposition and whether any signal is blocked
//   fds                    print descriptors above 2 that are open
//   lines N                print N lines "line <i>"
//   deathsig               print the parent-death signal number (0: none)
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

void write_bytes(int fd, long long count, char fill) {
  std::string chunk(64 * 1024, fill);
  while (count > 0) {
    size_t n = static_cast<size_t>(std::min<long long>(count, chunk.size()));
    ssize_t w = ::write(fd, chunk.data(), n);
    if (w <= 0) std::exit(3);
    count -= w;
  }
}

int print_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 2;
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) std::cout << fd << "\n";
  }
  ::closedir(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "sleep" && argc >= 3) {
    ::sleep(static_cast<unsigned>(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "ignore-term") {
    ::signal(SIGTERM, SIG_IGN);
    std::cout << "ready" << std::endl;
    while (true) ::pause();
  }
  if (mode == "echo-stdin") {
    std::string line;
    while (std::getline(std::cin, line)) std::cout << line << std::endl;
    return 0;
  }
  if (mode == "flood" && argc >= 4) {
    write_bytes(2, std::atoll(argv[2]), 'e');
    write_bytes(1, std::atoll(argv[3]), 'o');
    return 0;
  }
  if (mode == "exit" && argc >= 4) {
    std::cerr << argv[3];
    return std::atoi(argv[2]);
  }
  if (mode == "env") {
    for (int i = 2; i < argc; ++i) {
      const char* value = std::getenv(argv[i]);
      if (value) {
        std::cout << argv[i] << "=" << value << "\n";
      } else {
        std::cout << argv[i] << " unset\n";
      }
    }
    return 0;
  }
  if (mode == "cwd") {
    char buffer[4096];
    if (!::getcwd(buffer, sizeof buffer)) return 2;
    std::cout << buffer << "\n";
    return 0;
  }
  if (mode == "signals") {
    struct sigaction current{};
    ::sigaction(SIGPIPE, nullptr, &current);
    std::cout << (current.sa_handler == SIG_DFL ? "sigpipe default" : "sigpipe changed") << "\n";
    sigset_t blocked;
    ::sigprocmask(SIG_SETMASK, nullptr, &blocked);
    bool any = false;
    for (int s = 1; s < NSIG; ++s) any = any || sigismember(&blocked, s) == 1;
    std::cout << (any ? "mask set" : "mask empty") << "\n";
    return 0;
  }
  if (mode == "fds") return print_fds();
  if (mode == "deathsig") {
    int signal_number = 0;
    if (::prctl(PR_GET_PDEATHSIG, &signal_number) != 0) return 2;
    std::cout << signal_number << "\n";
    return 0;
  }
  if (mode == "lines" && argc >= 3) {
    int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) std::cout << "line " << i << "\n";
    return 0;
  }
  return 2;
}
