/*
 * Checks the pure functions behind embedding writes: building the schema, packing keyed rows into
 * a record batch, and writing the filters for deletes and partition buckets. No store is opened;
 * inputs are built in memory and results are compared as values or exact text. The schema decides
 * which columns a batch gets, so the batch tests pass the output of embedding_schema on to
 * build_vector_record_batch. The filter tests pin the literal strings, including quoting and
 * number format.
 */
#include "vector/embedding_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vector_test_support.h"

namespace zarvo::vector {
namespace {

using ::testing::HasSubstr;
using testing::expect_ok;

// Leaves the start time and the three metadata fields at their defaults, so tests set just what
// they examine.
VectorData row(std::vector<float> v) {
  VectorData r;
  r.text = "t";
  r.vector = std::move(v);
  return r;
}

TEST(EmbeddingSchemaTest, FourOrSevenColumns) {
  auto text = embedding_schema(3, false);
  EXPECT_EQ(text->describe(), "video_id: utf8 not null, text: utf8 not null, start_time: float64 not null, "
                              "vector: fixed_size_list<float32>[3] not null");
  auto visual = embedding_schema(3, true);
  EXPECT_EQ(visual->size(), 7u);
  // The metadata columns are nullable because a row may carry some of them and not others.
  EXPECT_EQ(visual->field(6).name, "embedding_generation");
  EXPECT_TRUE(visual->field(6).nullable);
  EXPECT_FALSE(schema_has_visual_metadata(*text));
  EXPECT_TRUE(schema_has_visual_metadata(*visual));
  // A tier and an anchor kind without a generation column don't make a schema visual.
  store::Schema partial({store::Field::utf8("coverage_tier", true), store::Field::utf8("anchor_kind", true)});
  EXPECT_FALSE(schema_has_visual_metadata(partial));
}

TEST(EmbeddingSchemaTest, RowsCarryMetadataWhenAnyFieldIsSet) {
  std::vector<VectorData> rows{row({1}), row({2})};
  EXPECT_FALSE(vector_rows_include_visual_metadata(rows));
  EXPECT_FALSE(vector_rows_include_visual_metadata({}));
  // An empty string counts as set: what matters is that the optional holds a value, not what the
  // value is.
  rows[1].embedding_generation = "";
  EXPECT_TRUE(vector_rows_include_visual_metadata(rows));
}

TEST(EmbeddingBatchTest, RowsBecomeOneBatchInSchemaOrder) {
  // Row a sets tier and anchor kind and row b just the generation, so each metadata column ends up
  // with one value and one null.
  VectorData a = row({1, 2});
  a.coverage_tier = VisualSearchCoverageTier::kDense;
  a.anchor_kind = VisualSearchAnchorKind::kSparseCadence;
  VectorData b = row({3, 4});
  b.embedding_generation = "g2";
  auto batch = expect_ok(build_vector_record_batch(embedding_schema(2, true), {{"v", a}, {"w", b}}));
  EXPECT_EQ(*batch.utf8("video_id"), (store::Utf8Column{"v", "w"}));
  // Vectors lie end to end in one flat array: with a width of 2, the second row's values sit at
  // positions 2 and 3.
  EXPECT_EQ(batch.float32_list("vector")->values, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(*batch.utf8("coverage_tier"), (store::Utf8Column{"dense", std::nullopt}));
  EXPECT_EQ(*batch.utf8("anchor_kind"), (store::Utf8Column{"sparse_cadence", std::nullopt}));
  EXPECT_EQ(*batch.utf8("embedding_generation"), (store::Utf8Column{std::nullopt, "g2"}));
  // A four-column schema drops the metadata.
  auto plain = expect_ok(build_vector_record_batch(embedding_schema(2, false), {{"v", a}}));
  EXPECT_EQ(plain.num_columns(), 4u);
}

TEST(EmbeddingBatchTest, RefusesEmptyMismatchedAndMisfittingRows) {
  auto empty = build_vector_record_batch(embedding_schema(2, false), {});
  EXPECT_EQ(empty.error().message(), "Cannot build RecordBatch for empty vector rows");

  // Two rows of 512 and a third of 768 disagree among themselves, which is reported before a batch
  // is made.
  std::vector<KeyedVectorRow> mixed{{"v", row(std::vector<float>(512))}, {"v", row(std::vector<float>(512))},
                                    {"v", row(std::vector<float>(768))}};
  auto mismatch = build_vector_record_batch(embedding_schema(512, false), mixed);
  EXPECT_EQ(mismatch.error().message(), "Vector dimension mismatch in rows being written: expected 512, got 768");

  // A single row can't disagree with its neighbours, so the clash between its 768 values and the
  // schema's 512 surfaces from the batch constructor, under a different message.
  auto wrong_dim = build_vector_record_batch(embedding_schema(512, false), {{"v", row(std::vector<float>(768))}});
  EXPECT_THAT(wrong_dim.error().message(), ::testing::StartsWith("Failed to create RecordBatch: "));

  // Five columns, with the tier but neither of the other metadata fields, match neither row
  // layout.
  store::Schema partial({store::Field::utf8("video_id", false), store::Field::utf8("text", false),
                         store::Field::float64("start_time", false), store::Field::float32_list("vector", 1, false),
                         store::Field::utf8("coverage_tier", true)});
  auto misfit = build_vector_record_batch(std::make_shared<const store::Schema>(partial), {{"v", row({1})}});
  EXPECT_THAT(misfit.error().message(), ::testing::StartsWith("Failed to create RecordBatch: "));

  // A zero-length vector is refused too, although it is the sole row.
  EXPECT_FALSE(build_vector_record_batch(embedding_schema(1, false), {{"v", row({})}}));
}

TEST(DeleteFilterTest, FiltersQuoteIdsAndWriteShortNumbers) {
  // Every case uses the id o'k, whose quote must come out doubled. Numbers are written in their
  // shortest plain form: 12.0 becomes 12, and 1e-7 and 1e20 are spelled out without an exponent.
  struct Case {
    std::optional<EmbeddingTimeScope> scope;
    std::string filter;
  } cases[] = {
      {std::nullopt, "video_id = 'o''k'"},
      {EmbeddingTimeScope{0.5, std::nullopt}, "video_id = 'o''k' AND start_time >= 0.5"},
      {EmbeddingTimeScope{12.0, 7.25}, "video_id = 'o''k' AND start_time >= 12 AND start_time <= 7.25"},
      {EmbeddingTimeScope{1e-7, 1e20}, "video_id = 'o''k' AND start_time >= 0.0000001 AND start_time <= 100000000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_embedding_delete_filter("o'k", c.scope), c.filter);
    // The siglip variant takes no empty optional; the whole video is asked for with
    // SiglipWholeVideo, checked after the loop.
    if (c.scope) {
      EXPECT_EQ(build_siglip_delete_filter("o'k", *c.scope), c.filter);
    }
  }
  EXPECT_EQ(build_siglip_delete_filter("o'k", SiglipWholeVideo{}), "video_id = 'o''k'");
  // Rows without a tier fall under the tier's scope as well, so the filter has to name NULL: a
  // plain comparison with NULL matches nothing in SQL.
  EXPECT_EQ(build_siglip_delete_filter("o'k", VisualSearchCoverageTier::kDense),
            "video_id = 'o''k' AND (coverage_tier = 'dense' OR coverage_tier IS NULL)");
}

TEST(PartitionBucketFilterTest, YearRangesAreBoundedNotEnumerated) {
  EXPECT_EQ(build_partition_bucket_filter(std::nullopt, 2020), std::nullopt);
  // The years come in reverse order and are swapped: 2020 to 2021 is 2 years of 12 months, or 24
  // buckets.
  auto both = build_partition_bucket_filter(2021, 2020);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->bucket_count(), 24u);
  EXPECT_TRUE(both->contains({2020, 1}));
  EXPECT_TRUE(both->contains({2021, 12}));
  EXPECT_FALSE(both->contains({2022, 1}));
  // A first year alone means that single year, while a second year alone, as above, gives no
  // filter.
  EXPECT_EQ(build_partition_bucket_filter(2019, std::nullopt), (PartitionBucketFilter{2019, 2019}));
  // Ranges wholly below year 0 or wholly above INT32_MAX leave nothing after clamping, so no
  // filter results.
  EXPECT_EQ(build_partition_bucket_filter(-5, -1), std::nullopt);
  EXPECT_EQ(build_partition_bucket_filter(std::int64_t{1} << 40, std::int64_t{1} << 41), std::nullopt);
  // The whole signed range costs two numbers, not 25 billion pairs.
  auto huge = build_partition_bucket_filter(INT64_MIN, INT64_MAX);
  ASSERT_TRUE(huge);
  EXPECT_EQ(*huge, (PartitionBucketFilter{0, INT32_MAX}));
  // The range is clamped to 2^31 years; times 12 that overflows 32 bits, so the count is computed
  // in 64.
  EXPECT_EQ(huge->bucket_count(), (std::uint64_t{INT32_MAX} + 1) * 12);
  EXPECT_TRUE(huge->contains({0, 1}));
  EXPECT_FALSE(huge->contains({-1, 1}));
}

}  // namespace
}  // namespace zarvo::vector
