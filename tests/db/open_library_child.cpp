// A second process opening a library, for the tests of processes that open
// one new library together:
//   zarvo_db_open_library_child <database path>
// Prints "ready", waits for a line on stdin (so several children start at
// once), opens the library with the real migration list and exits 0, or 1
// with the error on stderr.
#include <cstdio>

#include "db/runtime.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  char line[16];
  if (!std::fgets(line, sizeof line, stdin)) return 2;
  auto runtime = zarvo::db::init_db_runtime_from_path(argv[1]);
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().message().c_str());
    return 1;
  }
  return 0;
}
