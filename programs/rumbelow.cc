// rumbelow: retrieval evaluation. The evaluation itself is not wired in yet; the program
// answers --help and says plainly that it cannot run an evaluation.
#include <cstdio>

#include <fmt/format.h>

#include "program_support.h"

namespace {
constexpr const char* kUsage =
    "Usage: rumbelow --manifest <path> --model-cache <dir> --output-json <path> [--candidate-onnx-file file] [--fail-on-gate]";
}  // namespace

int main(int argc, char** argv) {
  zarvo::programs::init_program();
  zarvo::programs::handle_help(argc, argv, kUsage);
  fmt::print(stderr, "rumbelow: the retrieval evaluation is not built yet\n");
  return 1;
}
