// rumbelow: retrieval evaluation of the current sentence-embedding engine and
// an optional ONNX MiniLM candidate; see eval/retrieval_eval.h.
#include <string>
#include <vector>

#include "eval/retrieval_eval.h"
#include "base/console.h"
#include "program_support.h"

int main(int argc, char** argv) {
  zarvo::programs::init_program();
  // The engines' progress lines go to standard error; standard output holds
  // the result ("… wrote <report>") alone.
  zarvo::base::send_console_lines_to_stderr();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return zarvo::eval::rumbelow_main(args);
}
