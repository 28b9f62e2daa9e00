/*
 * Runs the partitioned save functions against a real store in a scratch directory and reads the
 * tables back through a newly opened store. A save removes the rows of one video that fall in its
 * scope, then appends the new ones; with no new rows it is a plain deletion. Rows with visual
 * metadata turn a four-column table into a seven-column one on the way. The later tests make a
 * save fail at different stages and check that the old rows and the schema are still there.
 */
#include "vector/embedding_writes.h"

#include <limits>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/sqlite/connection.h"
#include "vector_test_support.h"

namespace zarvo::vector {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testing::collect;
using testing::expect_ok;
using testing::ScratchDir;

constexpr std::string_view kSiglip = "video_embeddings_siglip__ym_2024_05";

// Sets no metadata, so a first write made of these rows alone creates a four-column table.
VectorData row(std::string text, double start, std::vector<float> v) {
  VectorData r;
  r.text = std::move(text);
  r.start_time = start;
  r.vector = std::move(v);
  return r;
}

// Sets all three metadata fields and a vector of width 2, which is what makes a save need the
// seven-column schema.
VectorData tiered(std::string text, double start, VisualSearchCoverageTier tier) {
  VectorData r = row(std::move(text), start, {1, 0});
  r.coverage_tier = tier;
  r.anchor_kind = VisualSearchAnchorKind::kCanonicalMoment;
  r.embedding_generation = "gen-2";
  return r;
}

// GoogleTest builds a new fixture for each test, so each one starts with a scratch directory of
// its own.
class EmbeddingWritesTest : public ::testing::Test {
 protected:
  // Neither directory level is created here, which lets a test check whether a save made the
  // store.
  std::filesystem::path store_path() const { return dir_ / "lib/lancedb"; }

  // Opens the store anew on each call, so the rows come from what was saved and not from a handle
  // the test kept.
  std::vector<store::RecordBatch> rows_of(std::string_view table) {
    auto store = expect_ok(store::Store::open(store_path()));
    return collect(expect_ok(store->open_table(table)).query(std::nullopt));
  }
  // Returns a copy of the schema, which stays valid after the local store handle is gone.
  store::Schema schema_of(std::string_view table) {
    auto store = expect_ok(store::Store::open(store_path()));
    return *expect_ok(store->open_table(table)).schema();
  }
  std::vector<std::string> texts(std::string_view table) { return testing::strings_of(rows_of(table), "text"); }

  ScratchDir dir_;
};

TEST_F(EmbeddingWritesTest, DeletionOnlyCreatesNothing) {
  // No rows means delete only, and with no store there is nothing to delete: the directory must
  // not appear.
  expect_ok(save_embeddings_partitioned(store_path(), "v", "video_embeddings", {}));
  EXPECT_FALSE(std::filesystem::exists(store_path()));
  expect_ok(save_embeddings_partitioned(store_path(), "v", "video_embeddings", {row("a", 0, {1, 2})}));
  // The same holds for a missing table inside an existing store.
  expect_ok(save_embeddings_partitioned(store_path(), "v", "video_embeddings_clap", {}));
  auto store = expect_ok(store::Store::open(store_path()));
  EXPECT_THAT(expect_ok(store->table_names()), ElementsAre("video_embeddings"));
  // Where the table exists, the deletion takes the video's row and leaves an empty table behind.
  expect_ok(save_embeddings_partitioned(store_path(), "v", "video_embeddings", {}));
  EXPECT_TRUE(texts("video_embeddings").empty());
}

TEST_F(EmbeddingWritesTest, FirstWritesCreateFourOrSevenColumns) {
  // Three values and no metadata give four columns with a vector width of 3; the metadata row
  // below gives seven columns with a width of 2.
  expect_ok(save_embeddings_partitioned(store_path(), "v", "video_embeddings", {row("a", 0, {1, 2, 3})}));
  EXPECT_EQ(schema_of("video_embeddings"), *embedding_schema(3, false));
  expect_ok(save_siglip_embeddings_partitioned(store_path(), "v", kSiglip,
                                               {tiered("f", 1, VisualSearchCoverageTier::kCanonical)},
                                               SiglipWholeVideo{}));
  EXPECT_EQ(schema_of(kSiglip), *embedding_schema(2, true));
}

TEST_F(EmbeddingWritesTest, WritesReplaceOnlyTheScopedRowsOfTheVideo) {
  expect_ok(save_embeddings_partitioned(store_path(), "v", "video_embeddings",
                                        {row("a", 0, {1}), row("b", 5, {1}), row("c", 10, {1})}));
  // Same start time as "b" but another video, so it has to survive the scoped write below.
  expect_ok(save_embeddings_partitioned(store_path(), "o'k", "video_embeddings", {row("other", 5, {1})}));
  // Both ends of the scope count: 5 to 9.5 takes "b" at 5 and leaves "a" at 0 and "c" at 10. The
  // new row "b2" is then added.
  expect_ok(save_embeddings_partitioned_with_scope(store_path(), "v", "video_embeddings", {row("b2", 6, {2})},
                                                   EmbeddingTimeScope{5, 9.5}));
  EXPECT_THAT(texts("video_embeddings"), UnorderedElementsAre("a", "c", "other", "b2"));
  // An open end with no new rows deletes everything of o'k from 0 on. The quote in the id also
  // shows that the filter is escaped when it is run, not just when it is built.
  expect_ok(save_clap_embeddings_partitioned_with_scope(store_path(), "o'k", "video_embeddings", {},
                                                        EmbeddingTimeScope{0, std::nullopt}));
  EXPECT_THAT(texts("video_embeddings"), UnorderedElementsAre("a", "c", "b2"));
}

TEST_F(EmbeddingWritesTest, TierScopeTakesTheTierAndUntieredRows) {
  // Has a generation but no tier, so its tier column is stored as null.
  VectorData untiered = row("none", 2, {1, 0});
  untiered.embedding_generation = "g";
  expect_ok(save_siglip_embeddings_partitioned(
      store_path(), "v", kSiglip,
      {tiered("canon", 0, VisualSearchCoverageTier::kCanonical), tiered("dense", 1, VisualSearchCoverageTier::kDense),
       untiered},
      SiglipWholeVideo{}));
  // The canonical scope removes "canon" and also "none", whose tier is null; "dense" stays because
  // it belongs to another tier.
  expect_ok(save_siglip_embeddings_partitioned(store_path(), "v", kSiglip,
                                               {tiered("canon2", 0, VisualSearchCoverageTier::kCanonical)},
                                               VisualSearchCoverageTier::kCanonical));
  EXPECT_THAT(texts(kSiglip), UnorderedElementsAre("dense", "canon2"));
}

TEST_F(EmbeddingWritesTest, MetadataRowsMigrateAFourColumnTable) {
  // Plain rows written first give this table four columns, although its later rows carry metadata.
  expect_ok(save_embeddings_partitioned(store_path(), "v", kSiglip, {row("old-v", 0, {1, 0})}));
  expect_ok(save_embeddings_partitioned(store_path(), "w", kSiglip, {row("old-w", 3, {0, 1})}));
  ASSERT_EQ(schema_of(kSiglip).size(), 4u);

  // This save does two things at once: it rebuilds the table with seven columns and replaces the
  // rows of v. "old-v" falls to the whole-video scope, while "old-w" must be carried over.
  expect_ok(save_siglip_embeddings_partitioned(store_path(), "v", kSiglip,
                                               {tiered("new-v", 7, VisualSearchCoverageTier::kCanonical)},
                                               SiglipWholeVideo{}));
  EXPECT_EQ(schema_of(kSiglip), *embedding_schema(2, true));
  auto batches = rows_of(kSiglip);
  ASSERT_EQ(batches.size(), 1u);
  const auto& b = batches[0];
  // Carried rows come first and the new ones after them.
  EXPECT_EQ(*b.utf8("text"), (store::Utf8Column{"old-w", "new-v"}));
  EXPECT_EQ(*b.float64("start_time"), (store::Float64Column{3.0, 7.0}));
  // A carried row had no tier to copy and is given "dense"; its anchor kind and generation stay
  // null.
  EXPECT_EQ(*b.utf8("coverage_tier"), (store::Utf8Column{"dense", "canonical"}));
  EXPECT_EQ(*b.utf8("anchor_kind"), (store::Utf8Column{std::nullopt, "canonical_moment"}));
  EXPECT_EQ(*b.utf8("embedding_generation"), (store::Utf8Column{std::nullopt, "gen-2"}));
}

TEST_F(EmbeddingWritesTest, MigratingAnEmptyTableWritesBackNothing) {
  expect_ok(save_embeddings_partitioned(store_path(), "v", "video_embeddings", {row("a", 0, {1})}));
  // Empties the table but keeps it and its four columns, so the migration below finds no rows to
  // carry over.
  expect_ok(save_embeddings_partitioned(store_path(), "v", "video_embeddings", {}));
  expect_ok(save_siglip_embeddings_partitioned(store_path(), "v", "video_embeddings",
                                               {tiered("t", 0, VisualSearchCoverageTier::kDense)},
                                               SiglipWholeVideo{}));
  EXPECT_EQ(schema_of("video_embeddings").size(), 7u);
  auto b = rows_of("video_embeddings");
  EXPECT_EQ(*b.at(0).utf8("text"), (store::Utf8Column{"t"}));
}

TEST_F(EmbeddingWritesTest, DimensionErrorsLeaveTheTableAsItWas) {
  std::vector<float> d512(512, 0.5f), d768(768, 0.5f);
  expect_ok(save_embeddings_partitioned(store_path(), "v", "video_embeddings", {row("keep", 0, d512)}));
  // The rows disagree with each other, so the save is refused whatever the table holds.
  auto mixed = save_embeddings_partitioned(store_path(), "v", "video_embeddings",
                                           {row("x", 0, d512), row("y", 0, d512), row("z", 0, d768)});
  EXPECT_EQ(mixed.error().message(), "Vector dimension mismatch in rows being written: expected 512, got 768");
  // Here the rows agree but the table's width is 512. The message names the video, the table and
  // both widths.
  auto wider = save_embeddings_partitioned(store_path(), "v", "video_embeddings", {row("x", 0, d768)});
  EXPECT_EQ(wider.error().message(),
            "Refusing to store embeddings of width 768 for video v in table 'video_embeddings', whose vectors "
            "have width 512");
  // "keep" belongs to v, and a whole-video save would have deleted it, so the widths must be
  // checked before the delete.
  EXPECT_THAT(texts("video_embeddings"), ElementsAre("keep"));
}

TEST_F(EmbeddingWritesTest, NonFiniteVectorsAreRefusedBeforeAnythingChanges) {
  expect_ok(save_embeddings_partitioned(store_path(), "v", kSiglip, {row("keep", 0, {1, 0})}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // NaN and both infinities are tried, since a check for one need not catch the others.
  for (float bad : {nan, inf, -inf}) {
    // Into the existing table, and into one that does not exist yet.
    for (std::string_view table : {kSiglip, std::string_view("video_embeddings_siglip__ym_2024_06")}) {
      // The bad row comes second and the good one first: a single bad value refuses the whole
      // save, and the error names the offending row by its start time.
      auto r = save_embeddings_partitioned(store_path(), "v", table,
                                           {row("good", 1.5, {0, 1}), row("bad", 2.5, {bad, 0.5f})});
      ASSERT_FALSE(r) << bad << " " << table;
      EXPECT_EQ(r.error().message(),
                fmt::format("Refusing to store an embedding with non-finite values for video v in table '{}' "
                            "(row at 2.5s)",
                            table));
    }
  }
  // "keep" survives six refused saves, three of them aimed at its own table.
  EXPECT_THAT(texts(kSiglip), ElementsAre("keep"));
  auto store = expect_ok(store::Store::open(store_path()));
  // The table for the second month must not exist, so the check comes before table creation too.
  EXPECT_THAT(expect_ok(store->table_names()), ElementsAre(std::string(kSiglip)));
}

TEST_F(EmbeddingWritesTest, AFailedMigrationKeepsEveryOldRow) {
  // Old rows of 2 values cannot join a migrated table of 3: formerly the
  // table was dropped before this was found, losing all of them.
  expect_ok(save_embeddings_partitioned(store_path(), "v", kSiglip, {row("a", 0, {1, 2}), row("b", 1, {3, 4})}));
  VectorData wide = tiered("new", 0, VisualSearchCoverageTier::kDense);
  wide.vector = {1, 2, 3};
  // Saved for w, so the two rows of v are outside the delete scope and would have to move into the
  // new table, where their width of 2 doesn't fit 3.
  auto r = save_siglip_embeddings_partitioned(store_path(), "w", kSiglip, {wide}, SiglipWholeVideo{});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("Refusing to store embeddings of width 3 "));
  // Still four columns: the refusal came before the schema was touched.
  EXPECT_EQ(schema_of(kSiglip), *embedding_schema(2, false));
  EXPECT_THAT(texts(kSiglip), ElementsAre("a", "b"));
}

TEST_F(EmbeddingWritesTest, AFailedAppendKeepsTheVideosOldRows) {
  expect_ok(save_embeddings_partitioned(store_path(), "v", "video_embeddings", {row("old", 0, {1})}));
  {
    // Make the store refuse one particular append after the delete has run.
    auto c = expect_ok(db::sqlite::Connection::open(store_path() / std::string(store::kStoreFileName), {}));
    // t1 and c1 are names from the store's own SQL layout, where c1 must hold the text of the row;
    // a change of that layout breaks this test.
    expect_ok(c->execute_script("CREATE TRIGGER refuse BEFORE INSERT ON t1 WHEN NEW.c1 = 'boom' "
                                "BEGIN SELECT RAISE(ABORT, 'append refused'); END"));
  }
  // The row passes the width and finite checks, so the failure comes from the insert itself.
  auto r = save_embeddings_partitioned(store_path(), "v", "video_embeddings", {row("boom", 0, {2})});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("append refused"));
  // "old" was in the scope of the delete; finding it again shows that delete and append succeed or
  // fail together.
  EXPECT_THAT(texts("video_embeddings"), ElementsAre("old"));
}

}  // namespace
}  // namespace zarvo::vector
