// Names of the embedding tables: family base, optional index version and a
// month (or source and month) partition part; the partition strategy setting,
// a video's partition key, and the parsers the query side reads names with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"

namespace zarvo::vector {

inline constexpr std::string_view kTextEmbeddingsBase = "video_embeddings";
inline constexpr std::string_view kSiglipEmbeddingsBase = "video_embeddings_siglip";
inline constexpr std::string_view kSiglipHfResizeEmbeddingsBase = "video_embeddings_siglip_hf_resize";
inline constexpr std::string_view kClapEmbeddingsBase = "video_embeddings_clap";

enum class SearchPartitionStrategy { WorkspaceTimeMonthly, SourceTimeMonthly, LegacySingleTable };

inline constexpr SearchPartitionStrategy kDefaultSearchPartitionStrategy =
    SearchPartitionStrategy::WorkspaceTimeMonthly;

// "workspace_time_monthly", "source_time_monthly", "legacy_single_table".
std::string_view storage_key(SearchPartitionStrategy strategy);
// Trims Unicode white space and lower-cases ASCII before comparing.
std::optional<SearchPartitionStrategy> search_partition_strategy_from_storage_key(std::string_view key);

// The partition key of one video.
struct VideoPartitionContext {
  std::optional<std::string> source_id;
  std::optional<std::string> year_month;  // "YYYY_MM"
  friend bool operator==(const VideoPartitionContext&, const VideoPartitionContext&) = default;
};

// A month bucket read back from a table name.
struct PartitionBucket {
  std::int32_t year = 0;
  std::uint32_t month = 1;  // 1..12

  // Exactly "YYYY_MM" shaped text (7 bytes): a signed year, "_", a month 1-12.
  static std::optional<PartitionBucket> parse(std::string_view text);
  friend bool operator==(const PartitionBucket&, const PartitionBucket&) = default;
};

struct PartitionBucketHash {
  std::size_t operator()(const PartitionBucket& b) const noexcept {
    return std::hash<std::int64_t>()((static_cast<std::int64_t>(b.year) << 4) | b.month);
  }
};

// A table name taken apart at its partition part.
struct PartitionSegments {
  std::string segment_base;  // version part included
  std::optional<std::string> source_key;
  std::optional<PartitionBucket> bucket;
  friend bool operator==(const PartitionSegments&, const PartitionSegments&) = default;
};

std::string resolve_embedding_write_table_name(std::string_view base,
                                               SearchPartitionStrategy strategy,
                                               const std::optional<std::string>& year_month,
                                               const std::optional<std::string>& source_id);
std::string resolve_embedding_write_table_name(std::string_view base,
                                               SearchPartitionStrategy strategy,
                                               const VideoPartitionContext& context);

std::optional<std::string> build_partition_suffix(SearchPartitionStrategy strategy,
                                                  const std::optional<std::string>& year_month,
                                                  const std::optional<std::string>& source_id);

// ASCII letters lower-cased and digits kept; every run of anything else one
// "_"; no "_" at either end; "unknown" when nothing is left.
std::string sanitize_partition_key(std::string_view text);

// The "search_partition_strategy" setting; the default on any trouble.
SearchPartitionStrategy load_search_partition_strategy(db::DbPool& pool);
// The video's source and "YYYY_MM" of recorded_at (else created_at); the
// empty context when there is no row or the lookup fails (logged).
VideoPartitionContext resolve_video_partition_context(db::DbPool& pool, std::string_view video_id);

PartitionSegments split_partition_segments(std::string_view table_name);
std::optional<PartitionBucket> parse_partition_bucket(std::string_view table_name);
std::optional<std::string> parse_partition_source(std::string_view table_name);

bool is_siglip_table_name(std::string_view table_name);
bool is_embedding_table_name_for_base(std::string_view base, std::string_view table_name,
                                      bool include_siglip_sibling);
bool is_exact_embedding_table_name(std::string_view base, std::string_view table_name);

}  // namespace zarvo::vector
