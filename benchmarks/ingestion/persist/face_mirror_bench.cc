// One import's face group for 20,000 appearances with 512-wide embeddings:
// the face rows in the import transaction, then the mirror into the real
// vector store (goal: under 2 s). The second benchmark adds the video's
// track rebuild that follows the mirror, for reference.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "base/console.h"
#include "db/runtime.h"
#include "ingestion/persist/face_mirror.h"

namespace zarvo::ingestion::persist {
namespace {

// Runs the stages of a face import group against a fresh database in each iteration and times only
// those stages. snapshot_of_faces builds the input once, and run_face_group then takes it through
// prepare, write_rows inside a transaction, the commit and after_commit, in that order. The two
// benchmarks share this path and differ in one flag, which decides whether the store's track
// rebuild does real work or is replaced by a stub. Setup and teardown happen while the timer is
// paused.
constexpr int kAppearances = 20'000;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarvo-face-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path file() const { return dir_ / "zarvo.db"; }

 private:
  std::filesystem::path dir_;
};

ImportSnapshot snapshot_of_faces() {
  ImportSnapshot snapshot;
  snapshot.face_appearances.reserve(kAppearances);
  for (int i = 0; i < kAppearances; ++i) {
    records::FaceAppearance a;
    a.id = "fa-" + std::to_string(i);
    a.timestamp = i * 0.5;
    // 40 faces share the 20,000 appearances, 500 each; appearance 41 belongs to face-1, as
    // appearance 1 does.
    a.face_id = "face-" + std::to_string(i % 40);
    a.bounding_box = {0.1f, 0.2f, 0.3f, 0.4f};
    a.embedding.resize(512);
    // Values run from -0.5 to about 0.49: i = 1, k = 2 gives 65 / 101 - 0.5, about 0.14. The
    // pattern depends on i modulo 101, so appearances 101 apart carry equal embeddings.
    for (int k = 0; k < 512; ++k) a.embedding[k] = static_cast<float>((i * 31 + k * 17) % 101) / 101.0f - 0.5f;
    a.image_path = "/faces/" + a.id + ".jpg";
    a.source_frame_path = "/frames/" + a.id + ".jpg";
    a.confidence = 0.9f;
    snapshot.face_appearances.push_back(std::move(a));
  }
  return snapshot;
}

void abort_on(const Status& status) {
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().message().c_str());
    std::abort();
  }
}

void run_face_group(benchmark::State& state, bool rebuild) {
  base::ScopedConsoleCapture quiet;
  const ImportSnapshot snapshot = snapshot_of_faces();
  PersistPlan plan;
  plan.faces = true;
  const ImportScope scope;
  const records::IngestionOptions options;
  for (auto _ : state) {
    state.PauseTiming();
    // Held in optionals so that the folder and the runtime can be destroyed by hand, in a chosen
    // order, while the timer is paused.
    std::optional<ScratchDir> dir(std::in_place);
    std::optional<db::DbRuntime> runtime;
    {
      auto made = db::init_db_runtime_from_path(dir->file());
      if (!made) std::abort();
      runtime.emplace(std::move(*made));
    }
    db::DbPool& pool = runtime->read_pool;
    if (!pool.execute("INSERT INTO videos (id, file_path, file_name) VALUES ('v1', '/v1.mp4', 'v1.mp4')")) {
      std::abort();
    }
    FaceVectorStore store = real_face_vector_store();
    // The stub reports success, so after_commit carries on as usual while the rebuild costs
    // nothing. It has to be set before the store is moved into the group.
    if (!rebuild) store.rebuild_tracks = [](db::DbPool&, const std::filesystem::path&, std::string_view) { return ok(); };
    auto group = make_face_import_group(std::move(store));
    state.ResumeTiming();

    abort_on(group->prepare(ImportPrepareContext{pool, "v1", "/v1.mp4", scope, plan, options, snapshot}));
    {
      // The inner scope ends the transaction object before after_commit runs, so the mirror starts
      // from committed rows with no transaction left open here.
      auto tx = pool.begin();
      if (!tx) std::abort();
      ImportProgress progress(kAppearances, nullptr);
      abort_on(group->write_rows(ImportTxContext{*tx, "v1", scope, plan, options, snapshot, progress}));
      abort_on(tx->commit());
    }
    const ImportDbRoute route = ImportDbRoute::direct(pool);
    abort_on(group->after_commit(ImportPostCommitContext{route, "v1", "/v1.mp4", scope, plan, options, snapshot}));

    state.PauseTiming();
    // Teardown runs against the order of construction: the group first, then the runtime with its
    // pool, and the folder last, so the database file is not removed under an open runtime.
    group.reset();
    runtime.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAppearances);
}
void BM_FaceRowsAndMirror20k(benchmark::State& state) { run_face_group(state, false); }
void BM_FaceRowsMirrorAndTrackRebuild20k(benchmark::State& state) { run_face_group(state, true); }
BENCHMARK(BM_FaceRowsAndMirror20k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FaceRowsMirrorAndTrackRebuild20k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace zarvo::ingestion::persist

BENCHMARK_MAIN();
