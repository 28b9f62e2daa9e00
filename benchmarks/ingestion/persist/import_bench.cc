// One result-bundle import of a long video into a migrated library: 2,000
// scenes with five tags each and 10,000 transcript segments, written again
// over the previous iteration's rows (a rerun). Goal: under 1 s.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/console.h"
#include "db/runtime.h"
#include "ingestion/persist/import_result_bundle.h"

namespace zarvo::ingestion::persist {
namespace {

// Builds the outputs of one long video in memory, then times save_results_once storing them in a
// scratch library. The request, its outputs and the database are prepared once before the loop, so
// an iteration measures the import alone. The same request is used each time: the first iteration
// finds no earlier results for the video, and the later ones find those of the one before.
constexpr int kScenes = 2000;
constexpr int kSegments = 10000;

std::shared_ptr<records::IngestionOutputs> long_video_outputs() {
  auto outputs = records::IngestionOutputs::create();
  std::vector<records::Scene> scenes;
  for (int i = 0; i < kScenes; ++i) {
    records::Scene scene;
    // Scenes touch without gaps: scene 1 runs from 3 s to 6 s, and the last one ends at 6,000 s.
    scene.start_time = i * 3.0;
    scene.end_time = i * 3.0 + 3.0;
    scene.summary = fmt::format("Scene {} of a long walk through the old town", i);
    scene.vision_description = fmt::format("A street with people and shop signs, view {}", i);
    // The moduli make tags repeat across scenes: 10,000 tag entries hold only 50 + 7 + 30 + 1 +
    // 100 = 188 distinct strings.
    scene.tags = std::vector<std::string>{fmt::format("tag{}", i % 50), fmt::format("mood: m{}", i % 7),
                                          fmt::format("place: p{}", i % 30), "outdoor",
                                          fmt::format("object: o{}", i % 100)};
    // 75 frames for 3 seconds matches 25 frames per second; scene 1 covers frames 75 to 150, and
    // its end is the start of scene 2.
    scene.start_frame = i * 75;
    scene.end_frame = i * 75 + 75;
    scenes.push_back(std::move(scene));
  }
  outputs->scenes.replace(std::move(scenes));
  records::TranscriptionResult transcription;
  for (int i = 0; i < kSegments; ++i) {
    // 10,000 segments of 0.6 s also fill 6,000 s, so transcript and scenes span the same video
    // length.
    transcription.segments.push_back(
        {fmt::format("and then we walked a little further down the road, part {}", i), std::nullopt,
         i * 0.6, i * 0.6 + 0.6});
  }
  outputs->transcription.set(std::move(transcription));
  return outputs;
}

void BM_ImportLongVideoBundle(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zarvo-import-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const std::filesystem::path dir = pattern;
  {
    // This scope closes the runtime, and the request that holds its pool, before the folder is
    // deleted below.
    base::ScopedConsoleCapture quiet;
    auto runtime = db::init_db_runtime_from_path(dir / "zarvo.db");
    if (!runtime) {
      state.SkipWithError(runtime.error().message().c_str());
      return;
    }
    // The video row is added first because the import is made for an existing video, v1.
    if (!runtime->read_pool.execute("INSERT INTO videos (id, file_path, file_name) VALUES ('v1', '/v1.mp4', "
                                    "'v1.mp4')")) {
      state.SkipWithError("cannot add the video");
      return;
    }
    ImportRequest request;
    request.video_id = "v1";
    request.video_path = "/v1.mp4";
    request.pool = runtime->read_pool;
    request.outputs = long_video_outputs();
    request.options.transcription = true;
    request.options.scene_detection = true;
    for (auto _ : state) {
      Status status = save_results_once(request);
      if (!status) state.SkipWithError(status.error().message().c_str());
    }
  }
  // An iteration counts 12,000 items, scenes plus segments; the tags are not counted on their own.
  state.SetItemsProcessed(state.iterations() * (kScenes + kSegments));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ImportLongVideoBundle)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace zarvo::ingestion::persist

BENCHMARK_MAIN();
