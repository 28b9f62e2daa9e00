// ostrevane: ingests one video end to end and reports visual-search results.
// The ingestion runtime is not composed yet: the program checks its command
// line, the video path and the bundle layout, then says what is missing.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/bench_cli.h"
#include "program_support.h"

namespace fs = std::filesystem;
using zarvo::Result;
using zarvo::make_error;

namespace {

// The tools the run starts, relative to Contents/Resources of the bundle.
const char* const kBundledTools[] = {
    "binaries/ffmpeg/ffmpeg",
    "binaries/ffmpeg/ffprobe",
    "binaries/llama/llama-server-x86_64-unknown-linux-gnu",
};

Result<fs::path> bundle_resources_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(fmt::format("Failed to locate the running program: {}", ec.message()));
  return exe.parent_path().parent_path() / "Resources";
}

Result<void> check_video_path(const std::string& video_path) {
  fs::path path(video_path);
  if (!path.is_absolute()) {
    return make_error(fmt::format("Benchmark video path must be absolute: {}", video_path));
  }
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec)) || ec) {
    return make_error(fmt::format("Benchmark video path does not exist: {}", video_path));
  }
  return {};
}

Result<void> check_bundle(const fs::path& resources) {
  for (const char* tool : kBundledTools) {
    fs::path p = resources / tool;
    if (access(p.c_str(), X_OK) != 0) {
      return make_error(fmt::format("Bundled tool missing or not executable: {}", p.string()));
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  zarvo::programs::init_program();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = zarvo::engine::parse_args(args);
  if (!parsed) {
    fmt::print(stderr, "{}\n", parsed.error().message());
    return 1;
  }
  if (parsed->help) {
    fmt::print("{}", zarvo::engine::kOstrevaneUsage);
    return 0;
  }
  const zarvo::engine::CliArgs& cli = parsed->args;
  if (auto ok = check_video_path(cli.video_path); !ok) {
    fmt::print(stderr, "{}\n", ok.error().message());
    return 1;
  }
  auto resources = bundle_resources_dir();
  if (!resources) {
    fmt::print(stderr, "{}\n", resources.error().message());
    return 1;
  }
  if (auto ok = check_bundle(*resources); !ok) {
    fmt::print(stderr, "{}\n", ok.error().message());
    return 1;
  }
  fmt::print(stderr,
             "ostrevane: arguments, video ({}) and bundle ({}) are in order; mode {}, allocator {}.\n"
             "ostrevane: the ingestion runtime is not built yet, so no report was written to {}\n",
             cli.video_path, resources->string(), zarvo::engine::bench_mode_name(cli.mode),
             zarvo::programs::allocator_description(), cli.output_json);
  return 1;
}
