// tessavik: transcription evaluation of labelled speech clips with the
// in-process Whisper engine; see eval/transcription_eval.h.
#include <string>
#include <vector>

#include "eval/transcription_eval.h"
#include "base/console.h"
#include "program_support.h"

int main(int argc, char** argv) {
  zarvo::programs::init_program();
  // The engines' progress lines go to standard error; standard output holds
  // the result ("… wrote <report>") alone.
  zarvo::base::send_console_lines_to_stderr();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return zarvo::eval::tessavik_main(args);
}
