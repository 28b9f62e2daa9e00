/*
 * Checks the naming scheme that spreads embeddings over tables by source and month, both composing
 * names and taking them apart, and the database lookups that supply its inputs. The name tests run
 * lists of cases through plain functions. The lookup tests build a small SQLite database and read
 * from it the strategy setting and a video's context, meaning its source and month. Strategy,
 * context and the embedding index version, which is set outside the call, together decide the
 * table a video's embeddings are written to.
 */
#include "vector/partitioning.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "db/embedding_index_version.h"
#include "vector_test_support.h"

namespace zarvo::vector {
namespace {

using S = SearchPartitionStrategy;
using testing::expect_ok;
using testing::ScratchDir;

// Sets the index version for one case. The destructor writes 1 and not the value found at the
// start, so nesting two scopes would not bring the outer version back.
class VersionScope {
 public:
  explicit VersionScope(std::uint32_t v) { db::set_embedding_index_version(v); }
  ~VersionScope() { db::set_embedding_index_version(1); }
};

// A name is built as base, version, source, month, with no version part for version 1. Without a
// month the plain base is used even if a source is known, and the source strategy falls back the
// same way when the source is absent. The legacy strategy ignores both. The bucket is copied in
// unchecked, as "weird" shows.
TEST(PartitionNamesTest, WriteNamesFollowTheGrammar) {
  struct Case {
    std::uint32_t version;
    std::string_view base;
    S strategy;
    std::optional<std::string> bucket, source;
    std::string name;
  } cases[] = {
      {1, kClapEmbeddingsBase, S::WorkspaceTimeMonthly, "2023_11", std::nullopt, "video_embeddings_clap__ym_2023_11"},
      {1, kClapEmbeddingsBase, S::WorkspaceTimeMonthly, std::nullopt, "src", "video_embeddings_clap"},
      {3, kTextEmbeddingsBase, S::SourceTimeMonthly, "2024_01", "Ext. Drive #2",
       "video_embeddings_v3__src_ext_drive_2__ym_2024_01"},
      {1, kTextEmbeddingsBase, S::SourceTimeMonthly, "2024_01", std::nullopt, "video_embeddings"},
      {1, kTextEmbeddingsBase, S::SourceTimeMonthly, std::nullopt, "a", "video_embeddings"},
      {2, kSiglipEmbeddingsBase, S::LegacySingleTable, "2024_01", "a", "video_embeddings_siglip_v2"},
      {1, kSiglipEmbeddingsBase, S::WorkspaceTimeMonthly, "weird", std::nullopt, "video_embeddings_siglip__ym_weird"},
  };
  for (const auto& c : cases) {
    VersionScope version(c.version);
    EXPECT_EQ(resolve_embedding_write_table_name(c.base, c.strategy, c.bucket, c.source), c.name);
    // The context lists source first and bucket second, the reverse of the loose arguments above;
    // both forms must give the same name.
    EXPECT_EQ(resolve_embedding_write_table_name(c.base, c.strategy,
                                                 VideoPartitionContext{c.source, c.bucket}),
              c.name);
  }
}

// Letters are lowercased, each run of other characters becomes one underscore, and underscores at
// the ends are dropped: "a  --b" gives "a_b". Only ASCII letters and digits are kept, so an
// accented word may shrink to a single letter. When nothing is left the key is "unknown", never
// empty.
TEST(PartitionNamesTest, SanitizedSourceKeys) {
  struct Case {
    std::string in, out;
  } cases[] = {{"-_-__", "unknown"}, {"", "unknown"},          {"Photos/2024", "photos_2024"},
               {"Été", "t"},         {"a  --b", "a_b"},         {"ABC123", "abc123"},
               {"\xff" "x", "x"},    {"日本 drive", "drive"}};
  for (const auto& c : cases) EXPECT_EQ(sanitize_partition_key(c.in), c.out) << c.in;
}

TEST(PartitionNamesTest, StrategyStorageKeys) {
  EXPECT_EQ(search_partition_strategy_from_storage_key("  Source_Time_Monthly\t"), S::SourceTimeMonthly);
  EXPECT_EQ(search_partition_strategy_from_storage_key("legacy_single_table"), S::LegacySingleTable);
  // The leading character is a no-break space, so trimming has to go beyond ASCII whitespace. An
  // unknown key gives no value here; choosing a default is left to load_search_partition_strategy.
  EXPECT_EQ(search_partition_strategy_from_storage_key("\u00a0workspace_time_monthly"),
            S::WorkspaceTimeMonthly);
  EXPECT_EQ(search_partition_strategy_from_storage_key("monthly"), std::nullopt);
  EXPECT_EQ(search_partition_strategy_from_storage_key(""), std::nullopt);
  EXPECT_EQ(storage_key(S::SourceTimeMonthly), "source_time_monthly");
}

TEST(PartitionNamesTest, MonthBuckets) {
  EXPECT_EQ(PartitionBucket::parse("2024_05"), (PartitionBucket{2024, 5}));
  // The year may carry a sign as long as it still fills four characters, so "-001" is year -1. The
  // month gets no such freedom: "-5" is refused, and so are a single digit and values outside 1 to
  // 12.
  EXPECT_EQ(PartitionBucket::parse("-001_12"), (PartitionBucket{-1, 12}));
  for (const char* bad : {"2024_13", "2024-05", "2024_5", "202405", "2024_00", "2024__5", "20x4_05", "2024_-5"}) {
    EXPECT_EQ(PartitionBucket::parse(bad), std::nullopt) << bad;
  }
  // Hashes may collide in general; this pair shows that the month takes part in the hash.
  EXPECT_NE(PartitionBucketHash()({2024, 5}), PartitionBucketHash()({2024, 6}));
}

// A name is split only when it ends in a valid month. With month 99 or 00 the whole name stays the
// base, so an odd table name is never cut short. The version suffix also stays with the base. An
// empty source between its markers is reported as an empty string, which differs from having no
// source part.
TEST(PartitionNamesTest, SplittingNamesAtTheirPartitionPart) {
  struct Case {
    std::string name;
    PartitionSegments want;
  } cases[] = {
      {"video_embeddings_siglip__src_a__ym_2024_02", {"video_embeddings_siglip", "a", PartitionBucket{2024, 2}}},
      {"video_embeddings__ym_2024_99", {"video_embeddings__ym_2024_99", std::nullopt, std::nullopt}},
      {"video_embeddings__src___ym_2024_02", {"video_embeddings", "", PartitionBucket{2024, 2}}},
      {"video_embeddings_v2__ym_2024_02", {"video_embeddings_v2", std::nullopt, PartitionBucket{2024, 2}}},
      {"video_embeddings__ym_2024_00", {"video_embeddings__ym_2024_00", std::nullopt, std::nullopt}},
      {"video_embeddings", {"video_embeddings", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_partition_segments(c.name), c.want) << c.name;
    EXPECT_EQ(parse_partition_bucket(c.name), c.want.bucket);
    EXPECT_EQ(parse_partition_source(c.name), c.want.source_key);
  }
}

TEST(PartitionNamesTest, FamilyPredicates) {
  // The exact test keeps the two siglip families apart, while the call with true as its last
  // argument accepts either family's tables for the other's base.
  EXPECT_FALSE(is_exact_embedding_table_name(kSiglipEmbeddingsBase,
                                             "video_embeddings_siglip_hf_resize__ym_2024_02"));
  EXPECT_TRUE(is_embedding_table_name_for_base(kSiglipEmbeddingsBase,
                                               "video_embeddings_siglip_hf_resize__ym_2024_02", true));
  EXPECT_TRUE(is_embedding_table_name_for_base(kSiglipHfResizeEmbeddingsBase,
                                               "video_embeddings_siglip_v3__src_x__ym_2024_02", true));
  EXPECT_TRUE(is_exact_embedding_table_name(kTextEmbeddingsBase, "video_embeddings_v2__ym_2024_02"));
  // The text base "video_embeddings" is a prefix of the other bases, so matching the prefix alone
  // would claim their tables as text tables.
  EXPECT_FALSE(is_exact_embedding_table_name(kTextEmbeddingsBase, "video_embeddings_siglip"));
  EXPECT_FALSE(is_embedding_table_name_for_base(kTextEmbeddingsBase, "video_embeddings_clap__ym_2024_02", true));
  EXPECT_TRUE(is_exact_embedding_table_name(kTextEmbeddingsBase, "video_embeddings_vx"));  // prefix test only
  EXPECT_TRUE(is_siglip_table_name("video_embeddings_siglip_hf_resize__src_a__ym_2024_02"));
  EXPECT_TRUE(is_siglip_table_name("video_embeddings_siglip_v2"));
  // The base name must end there or go on with an underscore; a longer word that merely starts the
  // same does not count.
  EXPECT_FALSE(is_siglip_table_name("video_embeddings_siglipx"));
  EXPECT_FALSE(is_siglip_table_name("video_embeddings_clap"));
}

// The four videos cover the date cases: v1 has both dates, v2 only a creation date, v3 an
// unreadable recording date beside a good creation date, and v4 neither. No videos_unified view
// exists at first, so lookups use the videos table until a test adds the view.
class PartitionLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_.emplace(expect_ok(db::DbPool::create(dir_ / "library.db", {}, {})));
    expect_ok(pool_->execute_script(
        "CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT);"
        "CREATE TABLE videos (id TEXT PRIMARY KEY, source_id TEXT, recorded_at TEXT, created_at TEXT);"
        "INSERT INTO videos VALUES ('v1', 'src-1', '2024-05-03T10:00:00Z', '2020-01-01 00:00:00');"
        "INSERT INTO videos VALUES ('v2', NULL, NULL, '2021-11-30 23:00:00');"
        "INSERT INTO videos VALUES ('v3', 'src', 'not a date', '2021-11-30 23:00:00');"
        "INSERT INTO videos VALUES ('v4', NULL, NULL, NULL);"));
  }
  ScratchDir dir_;
  std::optional<db::DbPool> pool_;
};

TEST_F(PartitionLookupTest, StrategySettingFallsBackToTheDefault) {
  EXPECT_EQ(load_search_partition_strategy(*pool_), S::WorkspaceTimeMonthly);  // no row
  struct Case {
    const char* value;
    S want;
  } cases[] = {{" Source_Time_Monthly ", S::SourceTimeMonthly}, {"monthly", S::WorkspaceTimeMonthly},
               {"", S::WorkspaceTimeMonthly}, {nullptr, S::WorkspaceTimeMonthly},
               {"legacy_single_table", S::LegacySingleTable}};
  for (const auto& c : cases) {
    // The key is the primary key, so each case replaces the row before it. A null pointer is bound
    // as SQL NULL, which must fall back like an unknown value.
    expect_ok(pool_->execute("INSERT OR REPLACE INTO app_settings VALUES ('search_partition_strategy', ?)",
                             c.value ? std::optional<std::string>(c.value) : std::nullopt));
    EXPECT_EQ(load_search_partition_strategy(*pool_), c.want) << (c.value ? c.value : "NULL");
  }
  // Even a missing settings table yields the default instead of an error.
  expect_ok(pool_->execute_script("DROP TABLE app_settings"));
  EXPECT_EQ(load_search_partition_strategy(*pool_), S::WorkspaceTimeMonthly);
}

TEST_F(PartitionLookupTest, VideoContextUsesRecordedThenCreatedMonth) {
  // The recording date wins: v1 lands in 2024_05 although it was created in 2020_01.
  EXPECT_EQ(resolve_video_partition_context(*pool_, "v1"), (VideoPartitionContext{"src-1", "2024_05"}));
  EXPECT_EQ(resolve_video_partition_context(*pool_, "v2"), (VideoPartitionContext{std::nullopt, "2021_11"}));
  // A recording time that is set but unreadable gives no month at all.
  EXPECT_EQ(resolve_video_partition_context(*pool_, "v3"), (VideoPartitionContext{"src", std::nullopt}));
  // A video without dates or source and an id that is not in the table give the same empty
  // context, so a caller cannot tell them apart.
  EXPECT_EQ(resolve_video_partition_context(*pool_, "v4"), VideoPartitionContext{});
  EXPECT_EQ(resolve_video_partition_context(*pool_, "missing"), VideoPartitionContext{});
}

TEST_F(PartitionLookupTest, VideoContextPrefersTheUnifiedViewAndLogsFailures) {
  // The view returns a constant source that the table does not hold, which proves where the value
  // was read.
  expect_ok(pool_->execute_script(
      "CREATE VIEW videos_unified AS SELECT id, 'from-view' AS source_id, recorded_at, created_at FROM videos"));
  EXPECT_EQ(resolve_video_partition_context(*pool_, "v1").source_id, "from-view");

  expect_ok(pool_->execute_script("DROP VIEW videos_unified; DROP TABLE videos"));
  // With both relations gone the caller still gets an empty context, and the log is the only sign
  // of failure. The capture starts after the drops so that it should hold just that one warning.
  base::ScopedLogCapture capture;
  EXPECT_EQ(resolve_video_partition_context(*pool_, "v1"), VideoPartitionContext{});
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_THAT(records[0].message,
              ::testing::StartsWith("[SearchPartition] Failed to resolve partition context for v1: "));
  EXPECT_THAT(records[0].message, ::testing::HasSubstr("no such table: videos"));
}

}  // namespace
}  // namespace zarvo::vector
