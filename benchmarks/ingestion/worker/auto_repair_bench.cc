// One auto-repair pass of the queue worker over a library of 50,000 videos,
// a tenth of them with an active queue job, measured against the writer's
// 250 ms slow-write threshold: the steady pass with nothing to repair, and
// passes that repair 500 and 5,000 videos left 'imported' with a transcript
// (each repaired row also runs the videos table's update triggers).
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/console.h"
#include "db/runtime.h"
#include "db/state.h"
#include "ingestion/worker/queue_worker.h"

namespace zarvo::ingestion::worker {
namespace {

constexpr int kVideos = 50'000;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zarvo-worker-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path file() const { return dir_ / "library.db"; }

 private:
  std::filesystem::path dir_;
};

// The library with its full schema and the videos; every tenth video has a
// transcript and every tenth (offset) has a queued job.
void fill(db::DbPool& pool) {
  auto tx = pool.begin();
  if (!tx) std::abort();
  for (int i = 0; i < kVideos; ++i) {
    const std::string id = "v" + std::to_string(i);
    const bool imported = i % 10 == 0;
    if (!tx->execute("INSERT INTO videos (id, file_path, file_name, status, transcription_status) "
                     "VALUES (?, ?, ?, 'ready', ?)",
                     id, "/lib/" + id + ".mov", id + ".mov",
                     imported ? "completed" : "not_started")) {
      std::abort();
    }
    if (imported && !tx->execute("INSERT INTO transcriptions (id, video_id, text, start_time, "
                                 "end_time) VALUES (?, ?, 'hi', 0, 1)",
                                 "t" + id, id)) {
      std::abort();
    }
    if (i % 10 == 5 &&
        !tx->execute("INSERT INTO ingestion_jobs (id, video_id, file_path, spec_json, state, "
                     "attempts, max_attempts, run_after_ts, created_at, updated_at) VALUES "
                     "(?, ?, '/x', '{}', 'queued', 0, 5, 0, 0, 0)",
                     "j" + id, id)) {
      std::abort();
    }
  }
  if (!tx->commit()) std::abort();
}

void BM_AutoRepairPass(benchmark::State& state) {
  base::ScopedConsoleCapture quiet;
  ScratchDir dir;
  auto runtime = db::init_db_runtime_from_path(dir.file());
  if (!runtime) std::abort();
  db::DbState db;
  db.set_runtime(std::move(*runtime));
  db::DbPool pool = db.read_pool();
  fill(pool);
  for (auto _ : state) {
    state.PauseTiming();
    // Break the same rows again so every pass has the same work.
    if (state.range(0) > 0 &&
        !pool.execute("UPDATE videos SET status = 'imported', transcription_status = "
                      "'not_started' WHERE CAST(SUBSTR(id, 2) AS INTEGER) % 10 = 0 AND "
                      "CAST(SUBSTR(id, 2) AS INTEGER) < ?",
                      state.range(0) * 10)) {
      std::abort();
    }
    state.ResumeTiming();
    auto repaired = auto_repair_inconsistent_searchability_status(db);
    if (!repaired) {
      state.SkipWithError(repaired.error().message().c_str());
    } else if (*repaired != static_cast<std::uint64_t>(state.range(0))) {
      state.SkipWithError("repaired an unexpected number of rows");
    }
  }
  state.counters["videos"] = kVideos;
}
BENCHMARK(BM_AutoRepairPass)
    ->Arg(0)
    ->Arg(500)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace zarvo::ingestion::worker

BENCHMARK_MAIN();
