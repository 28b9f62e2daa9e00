// Nearest-neighbour search over the physical tables of one vector family on a
// dedicated thread: per-table candidate limits, calibrated scores, and tables
// that fail skipped with a warning unless every table fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "vector/search/search_runtime.h"
#include "vector/search_vector_kind.h"
#include "vector/store/store.h"
#include "vector/visual_metadata.h"

namespace zarvo::vector {

// One hit, in the store's order for its table.
struct SearchVectorMatch {
  std::string video_id;
  std::string text;
  std::optional<std::string> embedding_generation;
  double start_time = 0;
  float score = 0;
  float distance = 0;
  std::optional<VisualSearchCoverageTier> coverage_tier;
  std::optional<VisualSearchAnchorKind> anchor_kind;
};

// What one search asks; every table of the list is queried with it.
struct VectorSearchRequest {
  std::filesystem::path lancedb_path;  // must be absolute
  std::vector<std::string> tables;
  std::vector<float> query_vector;
  std::optional<std::string> filter;  // handed to the store unchanged
  std::size_t limit = 10;             // only sizes the per-table limit
  std::uint32_t nprobes = 20;
  std::uint32_t refine_factor = 1;
  std::optional<std::unordered_set<std::string>> allowed_video_ids;
  SearchVectorKind kind = SearchVectorKind::L2Linear;
  // Whose scan workers the exact scans share; null means the process-wide
  // runtime. Must outlive the search.
  SearchRuntime* runtime = nullptr;
};

// The whole search: no tables or nothing on disk gives no hits and starts no
// thread. Hits are concatenated in table order, neither ranked nor trimmed.
Result<std::vector<SearchVectorMatch>> execute_query_search_tables_on_dedicated_stack(
    VectorSearchRequest request);

// The thread's part, on an already normalised path.
Result<std::vector<SearchVectorMatch>> query_search_tables(const VectorSearchRequest& request);

// One table's hits; any error drops the hits gathered so far.
Result<std::vector<SearchVectorMatch>> query_single_search_table(store::Store& store,
                                                                 const std::string& table_name,
                                                                 const VectorSearchRequest& request,
                                                                 std::size_t table_limit);

}  // namespace zarvo::vector
