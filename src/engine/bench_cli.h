// Command line of the ostrevane benchmark: the parsed options and the parser.
// Help is reported to the caller instead of ending the process here, so the
// rules can be tested; the program's main prints the usage and exits 0.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zarvo::engine {

enum class BenchMode { Cold, Warm };

const char* bench_mode_name(BenchMode mode);  // "cold" / "warm"

struct CliArgs {
  std::string video_path;
  std::string app_data_dir;
  std::string output_json;
  std::optional<std::string> candidate_json;
  BenchMode mode = BenchMode::Cold;
};

inline constexpr const char* kOstrevaneUsage =
    "Usage: ostrevane --video-path <path> --app-data-dir <dir> --output-json <path> "
    "[--mode cold|warm] [--candidate-json <path>]\n";

// Either the parsed options or a request for the usage text.
struct ParsedArgs {
  bool help = false;
  CliArgs args;
};

// `args` excludes the program name.
Result<ParsedArgs> parse_args(const std::vector<std::string>& args);

}  // namespace zarvo::engine
