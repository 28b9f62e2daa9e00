/*
 * Turns the benchmark's argument list into options in one left-to-right pass, then checks that the
 * three required paths were given and that the data folder is absolute. The first problem met ends
 * the parse with an error, so an unknown argument ahead of --help wins over it. The folder check
 * is a function of its own, which parse_args calls last.
 */
#include "engine/bench_cli.h"

#include <fmt/format.h>

#include "base/unicode.h"

namespace zarvo::engine {

const char* bench_mode_name(BenchMode mode) {
  return mode == BenchMode::Warm ? "warm" : "cold";
}

Result<ParsedArgs> parse_args(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  CliArgs& out = parsed.args;
  // Kept optional until the end so that an option never given can be told from one given; a
  // repeated option keeps its last value.
  std::optional<std::string> video_path, app_data_dir, output_json;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      return parsed;
    }
    if (arg == "--version") {
      parsed.version = true;
      return parsed;
    }
    // Splits at the first '=' only, so "--output-json=/a=b" gives the name "--output-json" and the
    // value "/a=b".
    const std::size_t eq = arg.starts_with("--") ? arg.find('=') : std::string::npos;
    const std::string name = eq == std::string::npos ? arg : arg.substr(0, eq);
    // Must match the chain below: a name added only here would fall through to the --mode branches
    // and have its value judged as cold or warm.
    const bool takes_value = name == "--video-path" || name == "--app-data-dir" ||
                             name == "--output-json" || name == "--mode" ||
                             name == "--candidate-json";
    if (!takes_value) return make_error(fmt::format("Unknown argument '{}'", arg));
    if (eq == std::string::npos && i + 1 >= args.size()) return make_error(fmt::format("Missing value for {}", arg));
    // The value is taken verbatim, even when it looks like an option.
    const std::string value = eq == std::string::npos ? args[++i] : arg.substr(eq + 1);
    const std::string& arg_name = name;
    if (arg_name == "--video-path") {
      video_path = value;
    } else if (arg_name == "--app-data-dir") {
      app_data_dir = value;
    } else if (arg_name == "--output-json") {
      output_json = value;
    } else if (arg_name == "--candidate-json") {
      out.candidate_json = value;
    } else if (value == "cold") {
      out.mode = BenchMode::Cold;
    } else if (value == "warm") {
      out.mode = BenchMode::Warm;
    } else {
      return make_error(
          fmt::format("Unsupported --mode value '{}'; expected 'cold' or 'warm'", value));
    }
  }
  if (!video_path) return make_error("Missing --video-path");
  if (!app_data_dir) return make_error("Missing --app-data-dir");
  if (!output_json) return make_error("Missing --output-json");
  ZARVO_TRY(require_absolute_app_data_dir(*app_data_dir));
  out.video_path = *video_path;
  out.app_data_dir = *app_data_dir;
  out.output_json = *output_json;
  return parsed;
}

Status require_absolute_app_data_dir(const std::filesystem::path& dir) {
  if (dir.is_absolute()) return {};
  return make_error(
      fmt::format("Benchmark app data dir must be absolute: {}", base::from_utf8_lossy(dir.native())));
}

std::string_view ostrevane_usage_line() {
  // The view stays valid after return because it points into a string literal.
  const std::string_view usage = kOstrevaneUsage;
  return usage.substr(0, usage.find('\n'));
}

}  // namespace zarvo::engine
