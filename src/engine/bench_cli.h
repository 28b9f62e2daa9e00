// Command line of the ostrevane benchmark: the parsed options and the parser.
// Help is reported to the caller instead of ending the process here, so the
// rules can be tested; the program's main prints the usage and exits 0.
#pragma once

#include <filesystem>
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
    "[--mode cold|warm] [--candidate-json <path>]\n"
    "Every run reads its models through three variables:\n"
    "  ZARVO_EXTERNAL_INGESTION_WORKER  set it (empty is enough) so that the models folder below is used\n"
    "  ZARVO_WORKER_MODEL_CACHE         the models folder\n"
    "  ZARVO_MODEL_DIGEST_OVERRIDES     the digest file for model files that are not the catalog's own\n"
    "The log goes to standard error; the one result line to standard output.\n";

// Either the parsed options or a request for the usage text or the version.
struct ParsedArgs {
  bool help = false;
  bool version = false;
  CliArgs args;
};

// The exit status of a command line that cannot be used; 1 is a failed run.
inline constexpr int kUsageExitStatus = 2;

// `args` excludes the program name. "--name=value" stands for "--name value".
// A relative --app-data-dir is a usage error here, like a missing one.
Result<ParsedArgs> parse_args(const std::vector<std::string>& args);

// "Benchmark app data dir must be absolute: <dir>" for a relative folder: the
// library would otherwise move with the working folder of whoever runs it.
Status require_absolute_app_data_dir(const std::filesystem::path& dir);

// The usage's first line, shown after a usage error.
std::string_view ostrevane_usage_line();

}  // namespace zarvo::engine
