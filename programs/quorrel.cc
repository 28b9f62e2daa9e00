// quorrel: the media worker process. Request handling is not wired in yet;
// the worker says so and exits with the status of an unusable request.
#include <cstdio>

#include <fmt/format.h>

#include "program_support.h"

int main(int, char**) {
  zarvo::programs::init_program();
  fmt::print(stderr, "quorrel: media requests are not built yet\n");
  return 2;
}
