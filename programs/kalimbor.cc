// kalimbor: model baseline bench over the model catalog; see eval/baseline_bench.h.
#include <string>
#include <vector>

#include "eval/baseline_bench.h"
#include "program_support.h"

int main(int argc, char** argv) {
  zarvo::programs::init_program();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return zarvo::eval::kalimbor_main(args);
}
