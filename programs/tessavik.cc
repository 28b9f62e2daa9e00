// tessavik: transcription evaluation. The evaluation itself is not wired in yet; the program
// answers --help and says plainly that it cannot run an evaluation.
#include <cstdio>

#include <fmt/format.h>

#include "program_support.h"

namespace {
constexpr const char* kUsage =
    "Usage: tessavik --manifest <path> --model-cache <dir> --output-json <path> [--model-id id] [--fail-on-quality]";
}  // namespace

int main(int argc, char** argv) {
  zarvo::programs::init_program();
  zarvo::programs::handle_help(argc, argv, kUsage);
  fmt::print(stderr, "tessavik: the transcription evaluation is not built yet\n");
  return 1;
}
