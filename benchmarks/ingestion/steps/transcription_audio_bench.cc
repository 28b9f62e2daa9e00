// The transcription step's audio road on a generated 60-minute clip: the
// streaming decode, speech gating, a scripted engine (so the model's own cost
// is left out) and the per-chunk row and checkpoint writes, against ffmpeg
// decoding the same file alone (`ffmpeg -i clip -f f32le -ar 16000 -ac 1 -`).
// "vs_bare_decode" is the road's time over the bare decode's; the goal is at
// most 1.2.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/console.h"
#include "db/runtime.h"
#include "ingestion/steps/audio_source.h"
#include "ingestion/steps/chunk_transcription.h"
#include "ingestion/steps/transcription_persistence.h"
#include "media/tool_argument.h"
#include "media/tool_paths.h"
#include "audio_bench_support.h"
#include "platform/process/command.h"

namespace zarvo::ingestion::steps {
namespace {


using bench::clip;
using bench::die;
using bench::kClipSec;
using bench::kFfmpeg;
using bench::scratch;

double g_bare_seconds = 0;

// Answers every speech window at once with one segment.
class InstantEngine final : public TranscriptionEngineApi {
 public:
  Status load_model_with_runtime_policy(const std::string&, const std::string&,
                                        std::optional<model_store::ModelSelectionReason>,
                                        std::optional<std::string>) override {
    return ok();
  }
  Status ensure_model_loaded() override { return ok(); }
  Result<std::vector<records::TranscriptionSegment>> transcribe(std::span<const float> samples,
                                                              const std::optional<std::string>&, double,
                                                              double time_offset, const CancelFlag&,
                                                              const perception::TranscriptionObserver&,
                                                              const perception::StatusCallback&) override {
    records::TranscriptionSegment s;
    s.text = "words spoken here";
    s.start = time_offset;
    s.end = time_offset + static_cast<double>(samples.size()) / 16000.0;
    return std::vector<records::TranscriptionSegment>{s};
  }
};

void BM_BareDecode(benchmark::State& state) { bench::bare_decode(state, "16000", g_bare_seconds); }

void BM_TranscriptionAudioRoad(benchmark::State& state) {
  base::ScopedConsoleCapture quiet;  // the decode announces its command line
  media::set_ffmpeg_path(kFfmpeg);
  auto runtime = db::init_db_runtime_from_path(scratch() / "zarvo.db");
  if (!runtime) die("cannot open the benchmark library: " + runtime.error().message());
  if (!runtime->read_pool.execute("INSERT OR IGNORE INTO videos (id, file_path, file_name) VALUES ('bench', ?, 'clip')",
                                  clip().string())) {
    die("cannot add the benchmark video");
  }
  scheduler::IngestionContext context;
  context.video_id = "bench";
  context.db_pool = runtime->read_pool;
  InstantEngine engine;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::size_t segments = 0;
  double road_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto stream = extract_transcription_audio_with_fallback(std::nullopt, std::nullopt, clip().string(), std::nullopt);
    if (!stream) die(stream.error().message());
    TranscriptionChunkPersistence persistence(context, kClipSec);
    double offset = 0;
    segments = 0;
    while (auto chunk = stream->next()) {
      auto done = transcribe_chunk_with_vad(std::nullopt, engine, *chunk, cancel, kClipSec, offset, nullptr, nullptr);
      if (!done) die(done.error().message());
      segments += persistence.persist_transcription_chunk(std::move(done->segments)).size();
      offset += static_cast<double>(chunk->size()) / 16000.0;
    }
    road_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(road_seconds);
  }
  state.counters["segments"] = static_cast<double>(segments);
  if (g_bare_seconds > 0) state.counters["vs_bare_decode"] = road_seconds / g_bare_seconds;
}

BENCHMARK(BM_BareDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TranscriptionAudioRoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zarvo::ingestion::steps

BENCHMARK_MAIN();
