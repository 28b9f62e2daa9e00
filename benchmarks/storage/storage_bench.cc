// Speed of the storage pieces that run per video: the scene-list codec, the
// thumbnail store and the 20 MiB storage benchmark itself.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "platform/shell/app_handle.h"
#include "storage/artifact_store.h"
#include "storage/scene_storage.h"
#include "storage/storage_benchmark.h"

namespace zarvo::storage {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the six X characters in place, so the template has to be a writable string.
// Each call makes a new folder, and the benchmark that asked for it removes it.
fs::path scratch_dir() {
  std::string pattern = (fs::temp_directory_path() / "zarvo-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// Scenes lie end to end: scene 2 runs from 5.0 to 7.5 seconds. Apart from the id and the times
// every scene is the same, so the list compresses better than varied text would.
CompressedSceneList scene_list(int count) {
  CompressedSceneList list;
  for (int i = 0; i < count; ++i) {
    Scene s;
    s.id = "scene-" + std::to_string(i);
    s.video_id = "video-1";
    s.start_time = i * 2.5;
    s.end_time = s.start_time + 2.5;
    s.summary = "A person walks along the beach at sunset while waves roll in.";
    s.tags = std::vector<std::string>{"beach", "sunset", "person"};
    s.people = {{"cluster-7", "Ann", std::nullopt, "auto", 0.91, std::nullopt}};
    list.scenes.push_back(std::move(s));
  }
  return list;
}

void BM_CompressSceneList(benchmark::State& state) {
  const CompressedSceneList list = scene_list(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(list.compress());
}
BENCHMARK(BM_CompressSceneList)->Arg(100)->Arg(5000);

void BM_DecompressSceneList(benchmark::State& state) {
  // The input is built and compressed once, ahead of the loop, so the timing covers decompression
  // alone.
  const std::vector<uint8_t> bytes = *scene_list(static_cast<int>(state.range(0))).compress();
  for (auto _ : state) benchmark::DoNotOptimize(CompressedSceneList::decompress(bytes));
}
BENCHMARK(BM_DecompressSceneList)->Arg(100)->Arg(5000);

void BM_PutJpeg(benchmark::State& state) {
  const fs::path dir = scratch_dir();
  auto app = platform::shell::AppHandle::for_test({.app_data = dir});
  std::vector<uint8_t> jpeg(64 * 1024);
  uint64_t n = 0;
  for (auto _ : state) {
    // Only the first eight bytes change; the rest stay zero. The counter is incremented before the
    // copy, so the first image already differs from the blank buffer.
    std::memcpy(jpeg.data(), &++n, sizeof n);  // a new image each time
    benchmark::DoNotOptimize(put_jpeg(&app, jpeg));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_PutJpeg);

// The whole 20 MiB benchmark on the scratch folder's device; the measured
// read speed and probe time are reported as counters.
void BM_StorageBenchmark(benchmark::State& state) {
  const fs::path dir = scratch_dir();
  for (auto _ : state) {
    auto result = benchmark_storage(dir);
    if (!result) {
      // The loop has to be left after SkipWithError. Using break rather than return still reaches
      // the removal of the scratch folder.
      state.SkipWithError(result.error().message().c_str());
      break;
    }
    // These are assignments, not sums, so the report shows the last completed iteration.
    state.counters["read_MiB_per_s"] = result->read_speed_mbps;
    state.counters["probe_ms"] = result->avg_latency_ms;
    state.counters["incomplete"] = result->incomplete ? 1 : 0;
  }
  fs::remove_all(dir);
}
// A fixed count keeps the library from repeating so heavy a body while it looks for a suitable
// number of iterations.
BENCHMARK(BM_StorageBenchmark)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zarvo::storage

BENCHMARK_MAIN();
