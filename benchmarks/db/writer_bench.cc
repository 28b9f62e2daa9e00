// Single-row writes per second through the single writer against the same
// writes made directly on one connection, in the same run and on the same
// kind of database file (library connection settings, WAL).
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "db/pool.h"
#include "db/runtime.h"
#include "db/writer.h"

namespace zarvo::db {
namespace {

constexpr const char* kInsert = "INSERT INTO bench (label, value) VALUES (?, ?)";

class ScratchDb {
 public:
  ScratchDb() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zarvo-db-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  ~ScratchDb() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path file() const { return dir_ / "zarvo.db"; }

 private:
  std::filesystem::path dir_;
};

DbPool make_pool(const std::filesystem::path& file) {
  auto pool = DbPool::create(file, library_connection_options(), library_pool_options(1));
  if (!pool || !pool->execute_script("CREATE TABLE bench (id INTEGER PRIMARY KEY, label TEXT, "
                                     "value INTEGER)")) {
    std::abort();
  }
  return std::move(*pool);
}

// Baseline: one autocommit INSERT per row on a connection held throughout.
void BM_DirectInsert(benchmark::State& state) {
  ScratchDb db;
  DbPool pool = make_pool(db.file());
  auto lease = pool.acquire();
  if (!lease) std::abort();
  std::int64_t i = 0;
  for (auto _ : state) {
    if (!(*lease)->execute(kInsert, "direct", ++i)) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// The same row as a writer job. With a window of 1 every write waits for its
// answer before the next is sent (one caller's round trips); with a larger
// window the queue stays full, as when many callers write at once, which is
// the writer's throughput.
void BM_WriterInsert(benchmark::State& state) {
  ScratchDb db;
  DbPool pool = make_pool(db.file());
  auto started = DbWriter::start(pool);
  if (!started) std::abort();
  DbWriterHandle writer = started->handle();
  const auto window = static_cast<std::size_t>(state.range(0));
  std::deque<PendingWrite<std::uint64_t>> in_flight;
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::int64_t value = ++i;
    in_flight.push_back(writer.submit("bench.insert", std::nullopt, [value](DbPool& p) {
      return p.execute(kInsert, "writer", value);
    }));
    if (in_flight.size() >= window) {
      // Answers come in queue order: once the newest is in, so are the
      // others, and the writer never waits on this thread.
      if (!in_flight.back().wait()) state.SkipWithError("insert failed");
      in_flight.pop_back();
      for (auto& pending : in_flight) {
        if (!pending.wait()) state.SkipWithError("insert failed");
      }
      in_flight.clear();
    }
  }
  for (auto& pending : in_flight) {
    if (!pending.wait()) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DirectInsert)->UseRealTime();
BENCHMARK(BM_WriterInsert)->Arg(1)->Arg(256)->UseRealTime();

}  // namespace
}  // namespace zarvo::db

BENCHMARK_MAIN();
