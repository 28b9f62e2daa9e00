// Which physical tables of one vector family a query or a read-back visits:
// the family's tables listed from the store on a dedicated thread, the two
// image-text families kept apart, then pruned by month bucket and source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "vector/store/store.h"

namespace zarvo::vector {

// Optional criteria of a search. The year range is the only criterion this
// layer reads; callers that need others extend the record.
struct SearchFilters {
  std::optional<std::int64_t> year_from;
  std::optional<std::int64_t> year_to;
};

// Sorted, de-duplicated names of the store admitted for `base_table`, the
// sibling image-text family included.
Result<std::vector<std::string>> discover_embedding_tables_with_connection(
    store::Store& store, std::string_view base_table);
Result<std::vector<std::string>> discover_embedding_tables_from_normalized_path(
    const std::filesystem::path& normalized_path, std::string_view base_table);

// The tables to visit, ascending. `pool` is read only for the partition of
// `video_id`.
Result<std::vector<std::string>> resolve_embedding_query_tables_for_search(
    const std::optional<std::string>& video_id, const std::filesystem::path& lancedb_path,
    std::string_view base_table, db::DbPool& pool, const SearchFilters& filters);

}  // namespace zarvo::vector
