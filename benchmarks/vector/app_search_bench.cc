// Exact search at 100,000 x 768 as the app runs it, through
// query_single_search_table and through the whole search on its own thread,
// side by side with the store's scan on a pool of all cores and on the
// calling thread alone. Filters on a column without a scalar index match 1%
// and 99% of the rows; a filter on the indexed video_id column matches 1%.
// No vector index exists: every query is an exact scan. The load average is
// printed before and after, since a loaded machine moves every figure.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "concurrency/thread_pool.h"
#include "support/must.h"
#include "vector/search/vector_search.h"
#include "vector/store/store.h"

namespace zarvo::vector {
namespace {

constexpr int kDim = 768;
// Must stay a multiple of kBatch in set_up, which writes whole batches and has no shorter last
// one.
constexpr std::size_t kRows = 100'000;
constexpr std::size_t kQueries = 64;
constexpr std::size_t kLimit = 10;
constexpr std::size_t kClasses = 100;  // each content_type and video_id holds 1% of the rows
constexpr const char* kTable = "video_embeddings_bench";

// State shared by all benchmarks here, filled once by set_up. The queries lie in one flat array,
// with vector q starting at q * kDim.
struct World {
  std::filesystem::path dir;
  std::vector<float> queries;
  std::unique_ptr<store::Store> store;
  std::optional<store::Table> table;
  std::unique_ptr<concurrency::ThreadPool> pool;
};

// The object is allocated once and not destroyed at exit, which is why main releases the table and
// the store itself.
World& world() {
  static World* w = new World();
  return *w;
}

using bench::must;

// Gives the first line as text, or an empty string where the file cannot be read.
std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// The seed is fixed, so runs with the same standard library get the same rows and queries. The
// queries are drawn from the same generator after the rows, so changing kRows changes them too.
void set_up() {
  World& w = world();
  std::mt19937 rng(11);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  // The process id keeps two runs at the same time out of each other's folder.
  w.dir = std::filesystem::temp_directory_path() / ("zarvo-app-search-bench-" + std::to_string(::getpid()));
  // The columns passed to RecordBatch::make below follow this field order; change both together.
  auto schema = std::make_shared<const store::Schema>(std::vector<store::Field>{
      store::Field::utf8("video_id", false), store::Field::utf8("content_type", false),
      store::Field::utf8("text", true), store::Field::float64("start_time", true),
      store::Field::float32_list("vector", kDim, false)});
  w.store = must(store::Store::open(w.dir / "lancedb"));
  w.table.emplace(must(w.store->create_table(kTable, *schema)));
  constexpr std::size_t kBatch = 10'000;
  for (std::size_t first = 0; first < kRows; first += kBatch) {
    store::Utf8Column videos, types, texts;
    store::Float64Column starts;
    store::Float32ListColumn vectors{.list_size = kDim, .values = {}, .validity = {}};
    vectors.values.reserve(kBatch * kDim);
    for (std::size_t i = first; i < first + kBatch; ++i) {
      videos.push_back("v" + std::to_string(i % kClasses));
      // The division makes content_type change every seven rows while video_id changes on each
      // row, so the two filters select different rows. Row 50 is v50 and c7; c0 returns at row
      // 700.
      types.push_back("c" + std::to_string((i / 7) % kClasses));
      texts.push_back("frame " + std::to_string(i));
      starts.push_back(static_cast<double>(i) * 0.5);
      for (int j = 0; j < kDim; ++j) vectors.values.push_back(unit(rng));
    }
    must(w.table->add(must(store::RecordBatch::make(
        schema, {std::move(videos), std::move(types), std::move(texts), std::move(starts), std::move(vectors)}))));
  }
  // Only video_id gets an index. Leaving content_type without one is what separates the filter
  // benchmarks.
  must(w.table->create_scalar_index("video_id"));
  w.queries.resize(kQueries * kDim);
  for (float& v : w.queries) v = unit(rng);
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of one
  // thread.
  w.pool = must(concurrency::ThreadPool::create({.name = "bench-pool",
                                                  .threads = std::max(1u, std::thread::hardware_concurrency()),
                                                  .stack_size = 0, .on_thread_start = {}}));
}

// Wraps around, so a benchmark may pass a plain running count: 64 gives vector 0 again.
std::vector<float> query_vector(std::size_t q) {
  const auto at = world().queries.begin() + static_cast<long>((q % kQueries) * kDim);
  return {at, at + kDim};
}

// Runs body once per iteration with a rising query number and keeps a time for each call, since
// the library's own figure is a mean. Whatever body does counts, including building the request.
template <typename Body>
void timed(benchmark::State& state, const Body& body) {
  std::vector<double> ms;
  std::size_t q = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body(q++);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // For an even number of samples this takes the upper of the two middle ones: with four, the
  // third smallest. The empty check covers a run that made no iterations.
  state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
}

// The store's own exact scan, on the bench's pool of all cores or alone.
void store_scan(benchmark::State& state, bool pooled, std::optional<std::string> filter) {
  timed(state, [&](std::size_t q) {
    store::VectorQuery query;
    query.vector = query_vector(q);
    query.limit = kLimit;
    query.filter = filter;
    query.pool = pooled ? world().pool.get() : nullptr;
    // The search hands back a stream, so it is drained here to time the delivery of all results.
    // An error in either step ends the program.
    benchmark::DoNotOptimize(must(store::collect_batches(*must(world().table->vector_search(query)))));
  });
}

VectorSearchRequest app_request(std::size_t q, std::optional<std::string> filter) {
  VectorSearchRequest request;
  request.lancedb_path = world().dir / "lancedb";
  request.tables = {kTable};
  request.query_vector = query_vector(q);
  request.filter = std::move(filter);
  request.limit = kLimit;
  request.kind = SearchVectorKind::L2Linear;  // the store scans' metric
  return request;
}

// Uses the store that set_up left open, so the difference from app_fresh_store is the cost of
// opening and closing one.
void app_single_table(benchmark::State& state, std::optional<std::string> filter) {
  timed(state, [&](std::size_t q) {
    benchmark::DoNotOptimize(must(query_single_search_table(*world().store, kTable, app_request(q, filter), kLimit)));
  });
}

// As the whole search does on its thread: a store opened for the one query.
void app_fresh_store(benchmark::State& state) {
  // The local store is destroyed before body returns, so closing it falls within the measured
  // time.
  timed(state, [&](std::size_t q) {
    auto store = must(store::Store::open(world().dir / "lancedb"));
    benchmark::DoNotOptimize(must(query_single_search_table(*store, kTable, app_request(q, std::nullopt), kLimit)));
  });
}

// Opening the store alone.
void open_store(benchmark::State& state) {
  timed(state, [&](std::size_t) { benchmark::DoNotOptimize(must(store::Store::open(world().dir / "lancedb"))); });
}

// Passes only the request, so the search has to reach the data through lancedb_path and not
// through the store held in World.
void app_whole_search(benchmark::State& state) {
  timed(state, [&](std::size_t q) {
    benchmark::DoNotOptimize(must(execute_query_search_tables_on_dedicated_stack(app_request(q, std::nullopt))));
  });
}

}  // namespace
}  // namespace zarvo::vector

int main(int argc, char** argv) {
  using namespace zarvo::vector;
  benchmark::Initialize(&argc, argv);
  std::printf("loadavg before: %s\n", loadavg().c_str());
  set_up();
  // With the rows made in set_up, this matches 1,001 rows, the negated filter the other 98,999,
  // and the video_id filter exactly 1,000.
  const std::string one_pct = "content_type = 'c7'";
  const std::string most = "content_type != 'c7'";
  const std::string indexed = "video_id = 'v7'";
  // At least one second per benchmark gives the median more samples to rest on. The parameter is
  // auto because each lambda passed in has its own type.
  auto add = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->MinTime(1.0);
  };
  add("store/pooled", [](benchmark::State& s) { store_scan(s, true, std::nullopt); });
  add("store/one_thread", [](benchmark::State& s) { store_scan(s, false, std::nullopt); });
  add("store/pooled/filter_no_scalar_index_1pct", [=](benchmark::State& s) { store_scan(s, true, one_pct); });
  add("app/single_table", [](benchmark::State& s) { app_single_table(s, std::nullopt); });
  add("app/single_table/filter_no_scalar_index_1pct", [=](benchmark::State& s) { app_single_table(s, one_pct); });
  add("app/single_table/filter_no_scalar_index_99pct", [=](benchmark::State& s) { app_single_table(s, most); });
  add("app/single_table/filter_scalar_index_1pct", [=](benchmark::State& s) { app_single_table(s, indexed); });
  add("app/whole_search", [](benchmark::State& s) { app_whole_search(s); });
  add("app/single_table/fresh_store", [](benchmark::State& s) { app_fresh_store(s); });
  add("store/open", [](benchmark::State& s) { open_store(s); });
  benchmark::RunSpecifiedBenchmarks();
  std::printf("loadavg after: %s\n", loadavg().c_str());
  // The table goes before the store it came from, and both go before their files are deleted.
  world().table.reset();
  world().store.reset();
  std::error_code ec;
  // The error_code overload does not throw, so a failed cleanup leaves the exit code at 0.
  std::filesystem::remove_all(world().dir, ec);
  return 0;
}
