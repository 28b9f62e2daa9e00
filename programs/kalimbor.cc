// kalimbor: model baseline bench. The evaluation itself is not wired in yet; the program
// answers --help and says plainly that it cannot run an evaluation.
#include <cstdio>

#include <fmt/format.h>

#include "program_support.h"

namespace {
constexpr const char* kUsage =
    "Usage: kalimbor --manifest <path> --model-cache <dir> --output-json <path> [--include ids] [--verify-sha] [--catalog-only] [--fail-on-missing] [--emit-vectors]";
}  // namespace

int main(int argc, char** argv) {
  zarvo::programs::init_program();
  zarvo::programs::handle_help(argc, argv, kUsage);
  fmt::print(stderr, "kalimbor: the model baseline bench is not built yet\n");
  return 1;
}
