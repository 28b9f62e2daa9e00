// Query latency (mean and p50) and recall@10 of the vector store on 100,000
// clustered 768-d vectors: exact scan (all rows on a pool of all cores and on
// the calling thread alone, and a video_id filter
// matching 1% of them), IVF_PQ (refine 10) and IVF_SQ; the floor of an exact
// scan (the distance kernel over the same matrix in memory on one thread and
// on all, and FAISS's IndexFlatL2); and the append throughput of batches of
// 1,000 rows.
#include <benchmark/benchmark.h>

#include <faiss/IndexFlat.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <latch>
#include <set>
#include <thread>

#include "ai/tensor/kernels.h"
#include "concurrency/thread_pool.h"
#include "support/must.h"
#include "vector/store/store.h"

namespace zarvo::vector::store {
namespace {

constexpr int kDim = 768;
constexpr std::size_t kRows = 100'000;
// Equal to kK on purpose of the data's shape: a query's ten nearest rows are almost surely the ten
// of its own cluster. Expected squared distance is about 768 * 2 * 0.0625 = 96 within a cluster,
// against about 1,632 to a row of another.
constexpr std::size_t kPerComponent = 10;
constexpr std::size_t kQueries = 100;
constexpr std::size_t kK = 10;
// Each video holds 1% of the rows.
constexpr std::size_t kVideos = 100;

// Shared by all benchmarks and filled by set_up. The raw rows stay in memory next to the table
// because the kernel and FAISS scans read them directly and append_throughput cuts its batches
// from them. Each set in truth holds the row numbers of one query's exact nearest rows.
struct World {
  std::filesystem::path dir;
  std::vector<float> rows;
  std::vector<float> queries;
  std::vector<std::set<std::int64_t>> truth;
  std::unique_ptr<Store> store;
  std::optional<Table> table;
  SchemaRef schema;
  // The caller's pool exact scans score on (all cores), unless one_thread.
  std::unique_ptr<concurrency::ThreadPool> pool;
  bool one_thread = false;
};

World& world() {
  static World* w = new World();
  return *w;
}

// Takes a copy because nth_element reorders its input. An even count gives the upper middle value:
// 3 for {4, 1, 3, 2}.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

using bench::must;

// Copies rows [first, first + count) into a batch, so that range must lie within the matrix. The
// id is the row number as text, which recall parses back to compare with the truth sets.
RecordBatch batch_of(const SchemaRef& schema, std::size_t first, std::size_t count, const std::vector<float>& rows) {
  Utf8Column ids, videos;
  Float32ListColumn vectors{.list_size = kDim, .values = {}, .validity = {}};
  for (std::size_t i = first; i < first + count; ++i) {
    ids.push_back(std::to_string(i));
    videos.push_back("v" + std::to_string(i % kVideos));
  }
  vectors.values.assign(rows.begin() + static_cast<long>(first * kDim),
                        rows.begin() + static_cast<long>((first + count) * kDim));
  return must(RecordBatch::make(schema, {std::move(ids), std::move(videos), std::move(vectors)}));
}

// Builds clustered data and the exact answers first, then loads the table. The answers come from
// the in-memory rows, so they do not depend on the store being measured.
void set_up() {
  World& w = world();
  std::mt19937 rng(7);
  std::normal_distribution<float> unit(0.0f, 1.0f), spread(0.0f, 0.25f);
  const std::size_t components = kRows / kPerComponent;
  std::vector<float> centers(components * kDim);
  for (float& v : centers) v = unit(rng);
  w.rows.resize(kRows * kDim);
  for (std::size_t i = 0; i < kRows; ++i) {
    // Integer division assigns ten neighbouring rows to one center: row 25 belongs to center 2.
    for (int j = 0; j < kDim; ++j) w.rows[i * kDim + j] = centers[(i / kPerComponent) * kDim + j] + spread(rng);
  }
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, components - 1);
  w.queries.resize(kQueries * kDim);
  for (std::size_t q = 0; q < kQueries; ++q) {
    const std::size_t c = pick(rng);
    // A query is a new point near a center, not a copy of a stored row, so no row is expected at
    // distance zero.
    for (int j = 0; j < kDim; ++j) w.queries[q * kDim + j] = centers[c * kDim + j] + spread(rng);
  }
  for (std::size_t q = 0; q < kQueries; ++q) {
    std::vector<std::pair<float, std::int64_t>> scored(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      float d = 0;
      for (int j = 0; j < kDim; ++j) {
        const float x = w.rows[i * kDim + j] - w.queries[q * kDim + j];
        d += x * x;
      }
      // Pairs compare by distance first and then by row number, so equal distances resolve to the
      // lower row.
      scored[i] = {d, static_cast<std::int64_t>(i)};
    }
    std::partial_sort(scored.begin(), scored.begin() + kK, scored.end());
    std::set<std::int64_t> ids;
    for (std::size_t i = 0; i < kK; ++i) ids.insert(scored[i].second);
    w.truth.push_back(std::move(ids));
  }
  w.dir = std::filesystem::temp_directory_path() / ("zarvo-vector-bench-" + std::to_string(::getpid()));
  w.store = must(Store::open(w.dir));
  w.schema = std::make_shared<const Schema>(
      std::vector<Field>{Field::utf8("id", false), Field::utf8("video_id", false),
                         Field::float32_list("vector", kDim, false)});
  w.table.emplace(must(w.store->create_table("t", *w.schema)));
  // The printed load rate includes cutting the batches in batch_of as well as adding them.
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t first = 0; first < kRows; first += 10'000) {
    must(w.table->add(batch_of(w.schema, first, 10'000, w.rows)));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("loaded %zu rows in %.2f s (%.0f rows/s)\n", kRows, seconds, kRows / seconds);
  // This scalar index is in place for all benchmarks. Vector indexes come later, from run_queries.
  must(w.table->create_scalar_index("video_id"));
  w.pool = must(concurrency::ThreadPool::create({.name = "bench-pool",
                                                  .threads = std::max(1u, std::thread::hardware_concurrency()),
                                                  .stack_size = 0, .on_thread_start = {}}));
}

// Does not wrap q, so callers must pass a number below kQueries. Empty options leave nprobes and
// the refine factor unset in the query.
VectorQuery query(std::size_t q, std::optional<std::uint32_t> nprobes, std::optional<std::uint32_t> refine,
                  std::optional<std::string> filter = std::nullopt) {
  VectorQuery out;
  out.filter = std::move(filter);
  // The flag is read each time a query is built, so it must be set for as long as the
  // single-thread benchmark runs.
  out.pool = world().one_thread ? nullptr : world().pool.get();
  out.vector.assign(world().queries.begin() + static_cast<long>(q * kDim),
                    world().queries.begin() + static_cast<long>((q + 1) * kDim));
  out.limit = kK;
  out.nprobes = nprobes;
  out.refine_factor = refine;
  return out;
}

// Repeats all 100 queries outside the timed loop and counts the returned ids found in the truth
// sets. The divisor is fixed at 1,000, so 950 hits give 0.95, and a query that returns fewer than
// ten rows lowers the result.
double recall(std::optional<std::uint32_t> nprobes, std::optional<std::uint32_t> refine) {
  std::size_t found = 0;
  for (std::size_t q = 0; q < kQueries; ++q) {
    auto batches = must(collect_batches(*must(world().table->vector_search(query(q, nprobes, refine)))));
    for (const auto& b : batches) {
      for (const auto& id : *b.utf8("id")) found += world().truth[q].count(std::stoll(*id));
    }
  }
  return static_cast<double>(found) / (kQueries * kK);
}

// Builds the index on first need, times the queries, then measures recall. Passing no index does
// not drop an existing one, so the flat benchmarks have to run before the first call that builds
// an index.
void run_queries(benchmark::State& state, std::optional<IndexParams> index,
                 std::optional<std::uint32_t> nprobes, std::optional<std::uint32_t> refine) {
  // Survives between calls because the library may call a benchmark several times while sizing its
  // run. It remembers just the last kind: going from PQ to SQ and back would build PQ again.
  static std::string built;
  const std::string key = index ? std::string(index_kind_name(index->kind)) : "flat";
  if (index && built != key) {
    const auto start = std::chrono::steady_clock::now();
    must(world().table->create_index("vector", *index));
    std::printf("built %s in %.2f s\n", key.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    built = key;
  }
  std::size_t q = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The post-increment moves to the next query vector, and the modulo starts over after 100.
    auto stream = must(world().table->vector_search(query(q++ % kQueries, nprobes, refine)));
    benchmark::DoNotOptimize(must(collect_batches(*stream)));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_ms"] = median(ms);
  // Runs after the loop, so its queries count in neither the median nor the library's time.
  state.counters["recall@10"] = recall(nprobes, refine);
}

// A video_id filter matching 1% of the rows, before any index exists.
void filtered_scan(benchmark::State& state) {
  std::size_t q = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Filter and vector use the same q, which is incremented on the next line. No recall is
    // reported, because the truth sets were computed over all rows and not over one video.
    const std::string filter = "video_id = 'v" + std::to_string(q % kVideos) + "'";
    auto stream = must(world().table->vector_search(query(q++ % kQueries, std::nullopt, std::nullopt, filter)));
    benchmark::DoNotOptimize(must(collect_batches(*stream)));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_ms"] = median(ms);
}

// The k nearest of rows [first, last) to `q` by the distance kernel.
std::vector<std::pair<float, std::int64_t>> kernel_scan(const float* q, std::size_t first, std::size_t last) {
  // Keeps a list sorted from nearest to farthest, with the worst kept row at the back. The result
  // is shorter than ten if the range holds fewer rows.
  const auto& k = ai::tensor::kernels();
  std::vector<std::pair<float, std::int64_t>> top;
  // One extra slot, because the list holds eleven entries between the insert and the pop.
  top.reserve(kK + 1);
  for (std::size_t i = first; i < last; ++i) {
    const float d = k.squared_l2(q, world().rows.data() + i * kDim, kDim);
    // The first ten rows enter regardless; after that a row must be strictly nearer than the worst
    // one kept. With a worst of 90, a distance of 90 is dropped and 89 pushes the 90 out.
    if (top.size() < kK || d < top.back().first) {
      top.insert(std::upper_bound(top.begin(), top.end(), std::make_pair(d, static_cast<std::int64_t>(i))),
                 {d, static_cast<std::int64_t>(i)});
      if (top.size() > kK) top.pop_back();
    }
  }
  return top;
}

// Reads the matrix in memory without the store, so it shows what distance computation and top-ten
// upkeep cost by themselves.
void floor_one_thread(benchmark::State& state) {
  std::size_t q = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(kernel_scan(world().queries.data() + (q++ % kQueries) * kDim, 0, kRows));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_ms"] = median(ms);
}

void floor_all_threads(benchmark::State& state) {
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  // Created ahead of the loop so that starting threads is not timed.
  auto pool = must(concurrency::ThreadPool::create({.name = "bench-scan", .threads = threads,
                                                     .stack_size = 0, .on_thread_start = {}}));
  std::size_t q = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const float* query = world().queries.data() + (q++ % kQueries) * kDim;
    std::vector<std::vector<std::pair<float, std::int64_t>>> parts(threads);
    // A latch cannot be reset, so each query needs a new one.
    std::latch done(static_cast<std::ptrdiff_t>(threads));
    for (std::size_t t = 0; t < threads; ++t) {
      // t and query are copied because both may change or go out of scope, while the rest is
      // captured by reference and stays alive until the wait below ends. Each task writes its own
      // slot of parts, so no lock is needed.
      must(pool->execute([&, query, t] {
        // Multiplying before dividing makes the ranges meet without gap or overlap: three threads
        // get 0 to 33,333, 33,333 to 66,666 and 66,666 to 100,000.
        parts[t] = kernel_scan(query, kRows * t / threads, kRows * (t + 1) / threads);
        done.count_down();
      }));
    }
    done.wait();
    std::vector<std::pair<float, std::int64_t>> merged;
    for (const auto& top : parts) merged.insert(merged.end(), top.begin(), top.end());
    // A row among the ten nearest overall is also among the ten nearest of its own range, so
    // merging the partial lists loses nothing. The sort needs at least kK merged entries.
    std::partial_sort(merged.begin(), merged.begin() + kK, merged.end());
    benchmark::DoNotOptimize(merged);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_ms"] = median(ms);
  state.counters["threads"] = static_cast<double>(threads);
}

void faiss_flat(benchmark::State& state) {
  faiss::IndexFlatL2 index(kDim);
  // FAISS keeps its own copy of the vectors, about 307 MB, made before timing starts.
  index.add(static_cast<faiss::Index::idx_t>(kRows), world().rows.data());
  omp_set_num_threads(1);  // one query: as the store searches
  // The result buffers are allocated once and overwritten by each search.
  std::vector<float> distances(kK);
  std::vector<faiss::Index::idx_t> labels(kK);
  std::size_t q = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    index.search(1, world().queries.data() + (q++ % kQueries) * kDim, kK, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_ms"] = median(ms);
}

void append_throughput(benchmark::State& state) {
  World& w = world();
  // Google Benchmark calls this more than once to size its runs.
  static int run = 0;
  // The rising number gives each call an empty table of its own: append0, append1 and so on. They
  // stay on disk until main removes the folder.
  auto table = must(w.store->create_table("append" + std::to_string(run++), *w.schema));
  std::size_t first = 0;
  for (auto _ : state) {
    // Building the batch is part of the measured work: 1,000 ids and video names plus about 3 MB
    // of vectors.
    must(table.add(batch_of(w.schema, first, 1000, w.rows)));
    // After the batch at 99,000 this returns to 0. kRows must be a multiple of 1,000, or a batch
    // would read past the end of the matrix.
    first = (first + 1000) % kRows;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
}

// Product quantization cuts each vector into sub-vectors; 32 of them over 768 dimensions leaves 24
// values in each.
IndexParams params(IndexKind kind) {
  IndexParams p;
  p.kind = kind;
  p.num_sub_vectors = 32;
  return p;
}

}  // namespace
}  // namespace zarvo::vector::store

int main(int argc, char** argv) {
  using namespace zarvo::vector::store;
  benchmark::Initialize(&argc, argv);
  set_up();
  // Registration order is run order: the exact scans run before any index exists.
  benchmark::RegisterBenchmark("floor/kernel/one_thread", floor_one_thread)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("floor/kernel/all_threads", floor_all_threads)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("floor/faiss_index_flat_l2", faiss_flat)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("query/flat", [](benchmark::State& s) { run_queries(s, std::nullopt, std::nullopt, std::nullopt); })
      ->Unit(benchmark::kMillisecond);
  // Clears the flag again so that later queries go back to the pool. The recall pass inside
  // run_queries also runs on one thread.
  benchmark::RegisterBenchmark("query/flat/one_thread", [](benchmark::State& s) {
    world().one_thread = true;
    run_queries(s, std::nullopt, std::nullopt, std::nullopt);
    world().one_thread = false;
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("query/flat/video_id_1pct", filtered_scan)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("query/ivf_pq/refine10/nprobes20",
                               [](benchmark::State& s) { run_queries(s, params(IndexKind::kIvfPq), std::nullopt, 10); })
      ->Unit(benchmark::kMillisecond);
  // Reuses the index from the benchmark before it, or builds it here if a filter on the command
  // line left that one out.
  benchmark::RegisterBenchmark("query/ivf_pq/refine10/nprobes_all",
                               [](benchmark::State& s) { run_queries(s, params(IndexKind::kIvfPq), 316, 10); })
      ->Unit(benchmark::kMillisecond);
  // The change of kind makes run_queries build a new index on the vector column, so the benchmarks
  // of one kind are kept together.
  benchmark::RegisterBenchmark("query/ivf_sq/nprobes20",
                               [](benchmark::State& s) { run_queries(s, params(IndexKind::kIvfSq), std::nullopt, std::nullopt); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("query/ivf_sq/nprobes_all",
                               [](benchmark::State& s) { run_queries(s, params(IndexKind::kIvfSq), 316, std::nullopt); })
      ->Unit(benchmark::kMillisecond);
  // Rows per second of wall time: the sync of each batch's vectors counts.
  benchmark::RegisterBenchmark("append/1000_rows", append_throughput)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  std::filesystem::remove_all(world().dir, ec);
  return 0;
}
