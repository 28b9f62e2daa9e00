#include "vector/search/search_runtime.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "concurrency/thread_pool.h"
#include "vector/search/dedicated_runner.h"
#include "vector/search/search_test_support.h"
#include "vector/search/vector_search.h"

namespace zarvo::vector {
namespace {

using store::Field;
using testing::expect_ok;
using testing::ScratchDir;

constexpr int kDim = 8;
constexpr const char* kTable = "video_embeddings_siglip";

// Every column of a hit, the floats by their bits: "identical" means equal
// here, ties and their order included.
std::vector<std::string> describe(const std::vector<SearchVectorMatch>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) {
    std::uint32_t distance = 0, score = 0;
    std::memcpy(&distance, &h.distance, sizeof distance);
    std::memcpy(&score, &h.score, sizeof score);
    out.push_back(h.video_id + "|" + h.text + "|" + std::to_string(h.start_time) + "|" + std::to_string(distance) +
                  "|" + std::to_string(score));
  }
  return out;
}

// Rows whose vectors take five values per component, so that many rows lie
// at exactly the same distance from a query and ties decide the order.
store::RecordBatch rows(const store::SchemaRef& schema, std::size_t first, std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  store::Utf8Column videos, kinds, tags, texts;
  store::Float64Column starts;
  store::Float32ListColumn vectors{.list_size = kDim, .values = {}, .validity = {}};
  for (std::size_t i = first; i < first + count; ++i) {
    videos.push_back("v" + std::to_string(i % 50));
    kinds.push_back("k" + std::to_string(i % 100));
    tags.push_back("t" + std::to_string(i % 100));
    texts.push_back("row" + std::to_string(i));
    starts.push_back(static_cast<double>(i));
    for (int j = 0; j < kDim; ++j) vectors.values.push_back(static_cast<float>(rng() % 5) * 0.25f);
  }
  return expect_ok(store::RecordBatch::make(
      schema, {std::move(videos), std::move(kinds), std::move(tags), std::move(texts), std::move(starts),
               std::move(vectors)}));
}

store::SchemaRef table_schema() {
  return std::make_shared<const store::Schema>(std::vector<Field>{
      Field::utf8("video_id", false), Field::utf8("kind", false), Field::utf8("tag", false),
      Field::utf8("text", false), Field::float64("start_time", false), Field::float32_list("vector", kDim, false)});
}

struct ScanCase {
  const char* name;
  std::optional<std::string> filter;
  bool indexed;  // an index on the first rows, more rows appended after it
};

class SearchRuntimeTest : public ::testing::Test {
 protected:
  std::filesystem::path store_dir() const { return dir_.path() / store_name_; }

  // 20,000 rows, or 12,000 indexed and 8,000 newer than the index; `tag`
  // has a scalar index, `kind` has none.
  void write(bool indexed) {
    auto store = expect_ok(store::Store::open(store_dir()));
    auto schema = table_schema();
    auto table = expect_ok(store->create_table(kTable, *schema));
    expect_ok(table.add(rows(schema, 0, 12'000, 1)));
    expect_ok(table.create_scalar_index("tag"));
    if (indexed) {
      store::IndexParams params;
      params.kind = store::IndexKind::kIvfSq;
      params.num_partitions = 16;
      expect_ok(table.create_index("vector", params));
    }
    expect_ok(table.add(rows(schema, 12'000, 8'000, 2)));
  }

  VectorSearchRequest request(std::optional<std::string> filter, SearchVectorKind kind, SearchRuntime& runtime) {
    VectorSearchRequest r;
    r.lancedb_path = store_dir();
    r.tables = {kTable};
    r.query_vector = {0.5f, 0.25f, 0.0f, 1.0f, 0.75f, 0.5f, 0.25f, 0.5f};
    r.filter = std::move(filter);
    r.nprobes = 4;
    r.kind = kind;
    r.runtime = &runtime;
    return r;
  }

  std::vector<std::string> search(const VectorSearchRequest& r, std::size_t limit) {
    auto store = expect_ok(store::Store::open(store_dir()));
    return describe(expect_ok(query_single_search_table(*store, kTable, r, limit)));
  }

  ScratchDir dir_;
  std::string store_name_ = "lancedb";
};

// The same hits, in the same order and with the same floats, whether the
// exact scans share the runtime's workers or run on the searching thread
// alone, on tables below the index threshold, with filters (with and
// without a scalar index) and with rows newer than the index.
TEST_F(SearchRuntimeTest, PooledScansGiveTheSingleThreadHits) {
  const std::vector<ScanCase> cases = {
      {"no filter", std::nullopt, false},
      {"1% filter, no scalar index", "kind = 'k7'", false},
      {"broad filter, no scalar index", "kind != 'k7' AND video_id != 'v3'", false},
      {"filter on a scalar index", "tag = 't5' OR tag = 't6'", false},
      {"rows newer than the index", std::nullopt, true},
      {"newer rows, 1% filter", "kind = 'k7'", true},
      {"newer rows, broad filter", "kind != 'k7'", true},
  };
  SearchRuntime pooled(SearchRuntimeOptions{.scan_threads = 4});
  SearchRuntime alone(SearchRuntimeOptions{.scan_threads = 1});
  alone.shutdown();
  for (const bool indexed : {false, true}) {
    store_name_ = indexed ? "indexed" : "flat";
    write(indexed);
    for (const ScanCase& c : cases) {
      if (c.indexed != indexed) continue;
      for (const auto kind : {SearchVectorKind::L2Linear, SearchVectorKind::DotNarrow}) {
        for (const std::size_t limit : {std::size_t{10}, std::size_t{256}}) {
          SCOPED_TRACE(::testing::Message() << c.name << ", kind " << static_cast<int>(kind) << ", limit " << limit);
          const auto expected = search(request(c.filter, kind, alone), limit);
          ASSERT_FALSE(expected.empty());
          // Workers join a scan only when they are free in time: a few runs
          // give them the chance.
          for (int run = 0; run < 3; ++run) EXPECT_EQ(search(request(c.filter, kind, pooled), limit), expected);
        }
      }
    }
  }
}

// CPU time the threads named `os_name` have used, in clock ticks.
long cpu_ticks_of(const std::string& os_name) {
  long ticks = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != os_name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string skip;
    for (int field = 3; field < 14; ++field) fields >> skip;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    ticks += utime + stime;
  }
  return ticks;
}

TEST_F(SearchRuntimeTest, TheAppsExactScansRunOnTheSearchRuntimesThreads) {
  write(false);
  const std::string scan_threads = concurrency::os_thread_name(kSearchScanThreadName);
  const long before = cpu_ticks_of(scan_threads);
  VectorSearchRequest r = request(std::nullopt, SearchVectorKind::L2Linear, default_search_runtime());
  r.runtime = nullptr;  // the process-wide runtime, as the app's searches use
  auto store = expect_ok(store::Store::open(store_dir()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (cpu_ticks_of(scan_threads) == before && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 20; ++i) expect_ok(query_single_search_table(*store, kTable, r, 10));
  }
  EXPECT_GT(cpu_ticks_of(scan_threads), before) << "no scan work ran on a thread named " << scan_threads;
}

// A runtime shut down while searches run lets them finish with the same
// hits, and later searches still answer, on their own threads.
TEST_F(SearchRuntimeTest, ShutdownWhileSearchingKeepsEveryResult) {
  write(true);
  SearchRuntime alone(SearchRuntimeOptions{.scan_threads = 1});
  alone.shutdown();
  const auto expected = search(request("kind != 'k7'", SearchVectorKind::L2Linear, alone), 50);
  auto runtime = std::make_unique<SearchRuntime>(SearchRuntimeOptions{.scan_threads = 4});
  ASSERT_EQ(runtime->scan_threads(), 4u);
  std::atomic<int> mismatches{0};
  std::atomic<int> searches{0};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 3; ++t) {
    searchers.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        if (search(request("kind != 'k7'", SearchVectorKind::L2Linear, *runtime), 50) != expected) ++mismatches;
        ++searches;
      }
    });
  }
  while (searches.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  runtime->shutdown();
  for (auto& t : searchers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_NE(runtime->scan_pool(), nullptr);
  EXPECT_EQ(search(request("kind != 'k7'", SearchVectorKind::L2Linear, *runtime), 50), expected);
  runtime.reset();  // joins nothing more: the workers are gone already
}

// A filtered scan reads the rows on several connections at once; a write
// committed meanwhile must not mix two states of the table in one answer.
// The writer replaces one video's rows with identical ones again and again,
// so every consistent answer is the same.
TEST_F(SearchRuntimeTest, AFilteredScanNeverMixesSnapshotsOfAConcurrentWrite) {
  constexpr std::size_t kRows = 40'000;
  auto schema = table_schema();
  auto all = rows(schema, 0, kRows, 3);
  {
    auto store = expect_ok(store::Store::open(store_dir()));
    auto table = expect_ok(store->create_table(kTable, *schema));
    expect_ok(table.add(all));
  }
  SearchRuntime runtime(SearchRuntimeOptions{.scan_threads = 8});
  // Video v1 holds every 50th row; its column has no scalar index.
  const auto r = request("video_id = 'v1'", SearchVectorKind::L2Linear, runtime);
  auto store = expect_ok(store::Store::open(store_dir()));
  auto answer = [&] {
    auto hits = query_single_search_table(*store, kTable, r, 30);
    return hits ? describe(*hits) : std::vector<std::string>{hits.error().message()};
  };
  const auto expected = answer();
  ASSERT_EQ(expected.size(), 30u);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto writer_store = expect_ok(store::Store::open(store_dir()));
    auto table = expect_ok(writer_store->open_table(kTable));
    store::Utf8Column videos, kinds, tags, texts;
    store::Float64Column starts;
    store::Float32ListColumn vectors{.list_size = kDim, .values = {}, .validity = {}};
    for (std::size_t i = 1; i < kRows; i += 50) {
      videos.push_back(all.utf8("video_id")->at(i));
      kinds.push_back(all.utf8("kind")->at(i));
      tags.push_back(all.utf8("tag")->at(i));
      texts.push_back(all.utf8("text")->at(i));
      starts.push_back(all.float64("start_time")->at(i));
      const auto v = all.float32_list("vector")->at(i);
      vectors.values.insert(vectors.values.end(), v.begin(), v.end());
    }
    auto again = expect_ok(store::RecordBatch::make(schema, {videos, kinds, tags, texts, starts, vectors}));
    while (!stop.load()) {
      expect_ok(writer_store->write_transaction([&]() -> Status {
        ZARVO_TRY(table.delete_rows("video_id = 'v1'"));
        return table.add(again);
      }));
    }
  });
  int mismatches = 0;
  for (int i = 0; i < 300; ++i) {
    if (answer() != expected) ++mismatches;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(DedicatedRunnerTest, TheCallJoinsItsThreadBeforeReturning) {
  // The task's captures die on its thread after the result is sent; the
  // call returns only once that thread has ended.
  struct SlowToDie {
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    SlowToDie() = default;
    SlowToDie(SlowToDie&& other) noexcept : gone(other.gone) { other.gone.reset(); }
    ~SlowToDie() {
      if (!gone) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      gone->store(true);
    }
  };
  SlowToDie capture;
  auto gone = capture.gone;
  auto result = run_search_task_with_dedicated_stack<int>(
      kSearchQueryThreadName, [capture = std::move(capture)]() -> Result<int> { return 7; });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 7);
  EXPECT_TRUE(gone->load());
}

}  // namespace
}  // namespace zarvo::vector
