// Writing a video's embedding rows: replace the rows a delete filter selects
// with new ones, creating the table on its first write and giving an older
// table the visual metadata columns, all in one store transaction.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vector/embedding_rows.h"
#include "vector/store/table.h"

namespace zarvo::vector {

// Deletes the rows of `table_name` matching `delete_filter` and appends
// `rows` for `video_id`. With no rows only the deletion runs, and nothing is
// created. On any failure the table is left as it was.
Status save_embeddings_to_table(const std::filesystem::path& lancedb_path, std::string_view video_id,
                                std::string_view table_name, std::vector<VectorData> rows,
                                std::string_view delete_filter);

// One table's part of a video's save: its rows replace those the filter
// selects.
struct EmbeddingWrite {
  std::string table_name;
  std::vector<VectorData> rows;
  std::string delete_filter;
};

// Every write in one store transaction: a video's tables all hold the new
// rows or all keep the old ones, so a failure half-way (a full disk at the
// last table) leaves no table with rows of a save that did not happen.
Status save_embedding_writes(const std::filesystem::path& lancedb_path, std::string_view video_id,
                             std::vector<EmbeddingWrite> writes);

Status save_embeddings_partitioned(const std::filesystem::path& lancedb_path, std::string_view video_id,
                                   std::string_view table_name, std::vector<VectorData> rows);
Status save_embeddings_partitioned_with_scope(const std::filesystem::path& lancedb_path,
                                              std::string_view video_id, std::string_view table_name,
                                              std::vector<VectorData> rows,
                                              const std::optional<EmbeddingTimeScope>& scope);
Status save_clap_embeddings_partitioned_with_scope(const std::filesystem::path& lancedb_path,
                                                   std::string_view video_id,
                                                   std::string_view table_name,
                                                   std::vector<VectorData> rows,
                                                   const std::optional<EmbeddingTimeScope>& scope);
Status save_siglip_embeddings_partitioned(const std::filesystem::path& lancedb_path,
                                          std::string_view video_id, std::string_view table_name,
                                          std::vector<VectorData> rows, const SiglipDeleteScope& scope);

// Every row of a table without the visual metadata columns, read for the
// migration that adds them (metadata defaults as the migration gives them).
Result<std::vector<KeyedVectorRow>> load_all_vector_rows_from_table(store::Table& table,
                                                                    bool siglip_table);

}  // namespace zarvo::vector
