// quorrel: the media worker process. The application starts it with
// "--quorrel" and talks to it over standard input and output; the behaviour
// lives in src/media_worker.
#include "media_worker/stdio_main.h"
#include "program_support.h"

int main(int argc, char** argv) {
  zarvo::programs::init_program();
  return zarvo::media_worker::run_worker_stdio_main(argc, argv);
}
