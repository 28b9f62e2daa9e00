// The baseline bench's --verify-sha file check against the sha256sum program
// on the same 1 GiB file in the same run. Goal: check_file at >= 90% of
// sha256sum's bytes per second.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "eval/baseline_report.h"
#include "platform/process/command.h"

namespace zarvo::eval {
namespace {

namespace fs = std::filesystem;

// Times two ways of hashing one file: a sha256sum child process, and an in-process call to
// check_file that must come back with a digest. Both benchmarks take the path from bench_file,
// which writes the file on its first call and returns the same one afterwards. That call sits
// before each timed loop, so creating the file costs neither side any measured time. Both report
// bytes per second from the same size, which makes the two rates directly comparable.
constexpr std::size_t kFileBytes = std::size_t{1} << 30;

// The 1 GiB file lives in a private temporary folder removed at exit.
struct BenchFile {
  fs::path dir;
  fs::path file;
  ~BenchFile() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
};

const fs::path& bench_file() {
  static const BenchFile holder = [] {
    BenchFile out;
    std::string pattern = (fs::temp_directory_path() / "zarvo-verify-sha-XXXXXX").string();
    const char* dir = ::mkdtemp(pattern.data());
    if (dir == nullptr) std::abort();
    out.dir = dir;
    out.file = out.dir / "model" / "weights.bin";
    const fs::path& file = out.file;
    fs::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary);
    std::string block(std::size_t{1} << 20, '\0');
    // The product is 64 bits wide and the cast keeps its bits 24 to 31, so i = 1 gives 0x9E and i
    // = 2 gives 0x3C.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 24);
    // The file size is an exact multiple of the block, so 1,024 writes of 1 MiB end at 1 GiB with
    // no partial block.
    for (std::size_t written = 0; written < kFileBytes; written += block.size()) {
      stream.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return out;
  }();
  return holder.file;
}

void BM_Sha256sumProgram(benchmark::State& state) {
  const fs::path& file = bench_file();
  for (auto _ : state) {
    auto run = platform::process::Command("sha256sum").arg(file.string()).run();
    if (!run) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_VerifyShaCheckFile(benchmark::State& state) {
  const fs::path& file = bench_file();
  for (auto _ : state) {
    // Two parent steps strip model/weights.bin again, leaving the scratch folder as the root that
    // the relative path is given against.
    FileCheck check = check_file(file.parent_path().parent_path(), "model/weights.bin", std::nullopt, true);
    if (!check.actual_sha256) state.SkipWithError("file was not hashed");
    benchmark::DoNotOptimize(check);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// Wall time is needed here: the hashing runs in a child, whose processor time is not part of this
// thread's.
BENCHMARK(BM_Sha256sumProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VerifyShaCheckFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace zarvo::eval
BENCHMARK_MAIN();
