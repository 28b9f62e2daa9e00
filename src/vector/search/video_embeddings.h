// Reading back every stored row of one video from the tables of one vector
// family, in time order, reduced to what the bench report needs (no vectors).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "vector/embedding_rows.h"

namespace zarvo::vector {

struct VisualEmbeddingDebugRow {
  std::string table_name;
  std::string text;
  std::optional<std::string> coverage_tier;  // "canonical" / "dense"
  std::optional<std::string> anchor_kind;
  std::optional<std::string> embedding_generation;
  double start_time = 0;
  std::size_t dimension = 0;
  friend bool operator==(const VisualEmbeddingDebugRow&, const VisualEmbeddingDebugRow&) = default;
};

// (physical table, row).
using TableVectorRow = std::pair<std::string, VectorData>;

// Nothing on disk, or no table for the video's partition: an empty list.
// One table that cannot be read fails the whole read-back.
Result<std::vector<VisualEmbeddingDebugRow>> load_visual_embedding_rows_for_video(
    const std::filesystem::path& lancedb_path, std::string_view base_table, db::DbPool& pool,
    std::string_view video_id);

// The thread's part: the rows of `tables`, sorted by start time (NaN last),
// then text, then table and stream order.
Result<std::vector<TableVectorRow>> load_embedding_rows_for_video_with_tables(
    const std::filesystem::path& normalized_path, const std::vector<std::string>& tables,
    std::string_view video_id);

}  // namespace zarvo::vector
