/*
 * Builds the names of embedding tables and takes them apart again. A written name is the base,
 * then "_vN" from index version 2 on, then an optional source part and a month part; the strategy
 * setting and the video's database row decide which parts appear. On the reading side the bucket,
 * source and family checks go through split_partition_segments, so the builder and that splitter
 * must agree on the markers and their order. Missing settings or video data lead to a default or
 * an unpartitioned name, not to an error.
 */
#include "vector/partitioning.h"

#include <charconv>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log.h"
#include "base/unicode.h"
#include "db/embedding_index_version.h"

namespace zarvo::vector {
namespace {

constexpr std::string_view kLogTarget = "zarvo::vector::partitioning";
// Both markers are written into stored table names and searched for when names are read, so
// changing one leaves existing tables unrecognized as partitioned.
constexpr std::string_view kYearMonthMarker = "__ym_";
constexpr std::string_view kSourceMarker = "__src_";

template <typename Int>
std::optional<Int> parse_decimal(std::string_view text, bool allow_minus) {
  // The sign is taken off by hand because std::from_chars accepts no leading "+". What remains
  // must be digits alone, so a lone sign or "+-5" gives nullopt.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude with its sign so the minimum value does not overflow.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  Int value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value outside the range of Int ends here as nullopt, as does any text not consumed to its
  // end.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The videos read table: the unified view when the library has it.
std::string resolve_videos_read_table(db::DbPool& pool) {
  auto count = pool.fetch_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE name = ? AND type IN ('table', 'view')",
      "videos_unified");
  // A failed lookup counts as "no view" and falls back to the plain table.
  return count && *count > 0 ? "videos_unified" : "videos";
}

bool base_matches(std::string_view segment_base, std::string_view base) {
  // The "_v" keeps families apart whose names share a beginning: "video_embeddings_v2" matches
  // "video_embeddings", while "video_embeddings_siglip" does not.
  return segment_base == base || segment_base.starts_with(fmt::format("{}_v", base));
}

std::optional<std::string_view> siglip_sibling(std::string_view base) {
  if (base == kSiglipEmbeddingsBase) return kSiglipHfResizeEmbeddingsBase;
  if (base == kSiglipHfResizeEmbeddingsBase) return kSiglipEmbeddingsBase;
  return std::nullopt;
}

}  // namespace

// These strings are what the settings table holds; a stored value that no longer equals one of
// them makes load_search_partition_strategy return the default.
std::string_view storage_key(SearchPartitionStrategy strategy) {
  switch (strategy) {
    case SearchPartitionStrategy::WorkspaceTimeMonthly: return "workspace_time_monthly";
    case SearchPartitionStrategy::SourceTimeMonthly: return "source_time_monthly";
    case SearchPartitionStrategy::LegacySingleTable: return "legacy_single_table";
  }
  return "workspace_time_monthly";
}

std::optional<SearchPartitionStrategy> search_partition_strategy_from_storage_key(std::string_view key) {
  const std::string normalized = base::to_ascii_lower(base::trim(key));
  // Comparing through storage_key keeps one spelling for both directions. A new strategy must be
  // added to this list too, or its key is not recognized.
  for (auto s : {SearchPartitionStrategy::WorkspaceTimeMonthly, SearchPartitionStrategy::SourceTimeMonthly,
                 SearchPartitionStrategy::LegacySingleTable}) {
    if (storage_key(s) == normalized) return s;
  }
  return std::nullopt;
}

std::optional<PartitionBucket> PartitionBucket::parse(std::string_view text) {
  // The length is fixed but the place of "_" is not: "2024_03" gives year 2024, month 3, and
  // "-999_12" gives year -999, month 12. "2024_13" fails the month check below.
  if (text.size() != 7) return std::nullopt;
  const std::size_t sep = text.find('_');
  if (sep == std::string_view::npos || text.find('_', sep + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto year = parse_decimal<std::int32_t>(text.substr(0, sep), /*allow_minus=*/true);
  auto month = parse_decimal<std::uint32_t>(text.substr(sep + 1), /*allow_minus=*/false);
  if (!year || !month || *month < 1 || *month > 12) return std::nullopt;
  return PartitionBucket{*year, *month};
}

// Distinct ids can share a key: "Cam #1" and "cam-1" both become "cam_1", so a key picks a
// partition and does not identify one source. As the result holds no double "_", it can never
// contain a partition marker, which lets split_partition_segments find the real ones.
std::string sanitize_partition_key(std::string_view text) {
  std::string out;
  bool last_was_separator = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Nothing else in the loop moves `pos`, so it ends only because the decoder advances it. A
    // failed decode is handled like any other separator.
    const auto c = base::decode_utf8(text, pos);
    if (c && *c < 0x80 && base::is_ascii_alnum(static_cast<char>(*c))) {
      out += base::ascii_lower(static_cast<char>(*c));
      last_was_separator = false;
    } else if (!last_was_separator) {
      out += '_';
      last_was_separator = true;
    }
  }
  const std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "unknown";
  const std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

// No suffix means the unpartitioned table. A missing month, or a missing source under
// SourceTimeMonthly, drops the whole suffix instead of writing half of one.
std::optional<std::string> build_partition_suffix(SearchPartitionStrategy strategy,
                                                  const std::optional<std::string>& year_month,
                                                  const std::optional<std::string>& source_id) {
  switch (strategy) {
    case SearchPartitionStrategy::WorkspaceTimeMonthly:
      if (!year_month) return std::nullopt;
      return fmt::format("{}{}", kYearMonthMarker, *year_month);
    case SearchPartitionStrategy::SourceTimeMonthly:
      if (!year_month || !source_id) return std::nullopt;
      return fmt::format("{}{}{}{}", kSourceMarker, sanitize_partition_key(*source_id),
                         kYearMonthMarker, *year_month);
    case SearchPartitionStrategy::LegacySingleTable:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string resolve_embedding_write_table_name(std::string_view base,
                                               SearchPartitionStrategy strategy,
                                               const std::optional<std::string>& year_month,
                                               const std::optional<std::string>& source_id) {
  const std::uint32_t version = db::embedding_index_version();
  // Versions 0 and 1 use the bare base. With version 2, source "Cam #1" and month "2024_03",
  // SourceTimeMonthly turns "video_embeddings" into "video_embeddings_v2__src_cam_1__ym_2024_03".
  std::string name = version >= 2 ? fmt::format("{}_v{}", base, version) : std::string(base);
  if (auto suffix = build_partition_suffix(strategy, year_month, source_id)) name += *suffix;
  return name;
}

std::string resolve_embedding_write_table_name(std::string_view base,
                                               SearchPartitionStrategy strategy,
                                               const VideoPartitionContext& context) {
  return resolve_embedding_write_table_name(base, strategy, context.year_month, context.source_id);
}

SearchPartitionStrategy load_search_partition_strategy(db::DbPool& pool) {
  auto row = pool.fetch_optional("SELECT value FROM app_settings WHERE key = ? LIMIT 1",
                                 "search_partition_strategy");
  // The outer test is a failed query, the inner one an absent row; the pair below does the same
  // for an unreadable and a NULL value.
  if (!row || !*row) return kDefaultSearchPartitionStrategy;
  auto value = (*row)->get<std::optional<std::string>>(std::size_t{0});
  if (!value || !*value) return kDefaultSearchPartitionStrategy;
  return search_partition_strategy_from_storage_key(**value).value_or(kDefaultSearchPartitionStrategy);
}

VideoPartitionContext resolve_video_partition_context(db::DbPool& pool, std::string_view video_id) {
  const std::string table = resolve_videos_read_table(pool);
  // `table` is one of two fixed names, never outside text.
  auto row = pool.fetch_optional(
      fmt::format("SELECT source_id, strftime('%Y_%m', COALESCE(recorded_at, created_at)) AS "
                  "bucket FROM {} WHERE id = ?",
                  table),
      video_id);
  // The lambda gives the macros something to return from, so a failed query and an unreadable
  // column meet in the one warning below.
  auto read = [&]() -> Result<VideoPartitionContext> {
    if (!row) return std::unexpected(row.error());
    VideoPartitionContext context;
    if (!*row) return context;
    ZARVO_ASSIGN_OR_RETURN(context.source_id, (*row)->get<std::optional<std::string>>("source_id"));
    ZARVO_ASSIGN_OR_RETURN(auto bucket, (*row)->get<std::optional<std::string>>("bucket"));
    // SQLite's strftime yields NULL for a date it cannot read, which leaves year_month unset while
    // source_id is still filled.
    if (bucket) {
      std::string_view trimmed = base::trim(*bucket);
      if (!trimmed.empty()) context.year_month = std::string(trimmed);
    }
    return context;
  }();
  if (!read) {
    ZARVO_WARN(kLogTarget, "[SearchPartition] Failed to resolve partition context for {}: {}",
               video_id, read.error().message());
    return {};
  }
  return *read;
}

PartitionSegments split_partition_segments(std::string_view table_name) {
  PartitionSegments whole{std::string(table_name), std::nullopt, std::nullopt};
  // The last marker is the one that counts, and only if a valid month follows it; otherwise the
  // full name is the base. A source marker without a month part is therefore not split off.
  const std::size_t ym = table_name.rfind(kYearMonthMarker);
  if (ym == std::string_view::npos) return whole;
  auto bucket = PartitionBucket::parse(table_name.substr(ym + kYearMonthMarker.size()));
  if (!bucket) return whole;
  const std::string_view before = table_name.substr(0, ym);
  // Only the text before the month marker is searched:
  // "video_embeddings_v2__src_cam_1__ym_2024_03" gives base "video_embeddings_v2", source "cam_1"
  // and bucket 2024, 3.
  const std::size_t src = before.rfind(kSourceMarker);
  if (src == std::string_view::npos) return {std::string(before), std::nullopt, bucket};
  return {std::string(before.substr(0, src)), std::string(before.substr(src + kSourceMarker.size())),
          bucket};
}

std::optional<PartitionBucket> parse_partition_bucket(std::string_view table_name) {
  return split_partition_segments(table_name).bucket;
}

std::optional<std::string> parse_partition_source(std::string_view table_name) {
  return split_partition_segments(table_name).source_key;
}

bool is_siglip_table_name(std::string_view table_name) {
  // The partition part has to go first, since base_matches compares the bare base for equality and
  // would miss "video_embeddings_siglip__ym_2024_03".
  const std::string base = split_partition_segments(table_name).segment_base;
  return base_matches(base, kSiglipEmbeddingsBase) || base_matches(base, kSiglipHfResizeEmbeddingsBase);
}

bool is_embedding_table_name_for_base(std::string_view base, std::string_view table_name,
                                      bool include_siglip_sibling) {
  const std::string segment_base = split_partition_segments(table_name).segment_base;
  if (base_matches(segment_base, base)) return true;
  if (!include_siglip_sibling) return false;
  // Only the two siglip families have a sibling; for other bases the flag changes nothing.
  auto sibling = siglip_sibling(base);
  return sibling && base_matches(segment_base, *sibling);
}

// "Exact" concerns the family alone: versioned and partitioned names of `base` still pass.
bool is_exact_embedding_table_name(std::string_view base, std::string_view table_name) {
  return is_embedding_table_name_for_base(base, table_name, false);
}

}  // namespace zarvo::vector
