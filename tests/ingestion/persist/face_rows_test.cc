/*
 * Checks how detected faces turn into database rows, first as plain SQL text, bound values and
 * embedding records, then as the rows left behind in a scratch library. The database tests pass a
 * list to write(), which runs the row writer inside one transaction on the fixture's own
 * connection and commits it; the results are read back through the library's pool. The append test
 * skips that helper and hands the pool straight to the function under test. Every test relies on
 * the video 'v1' that SetUp adds first.
 */
#include "ingestion/persist/face_rows.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ingestion/persist/import_hooks.h"
#include "ingestion/persist/statement_trace.h"
#include "support/scratch_library.h"
#include "support/status_macros.h"

namespace zarvo::ingestion::persist {
namespace {

using records::FaceAppearance;

// Ids must be unique within a test because the two image paths are built from them. Passing dims =
// 0 gives an appearance without an embedding, and leaving out face_id gives one without an
// identity.
FaceAppearance appearance(std::string id, double t, std::optional<std::string> face_id = std::nullopt,
                          std::size_t dims = 512) {
  FaceAppearance a;
  a.id = std::move(id);
  a.timestamp = t;
  a.face_id = std::move(face_id);
  a.bounding_box = {0.1f, 0.2f, 0.3f, 0.4f};
  a.embedding.assign(dims, 0.25f);
  a.image_path = "/faces/" + a.id + ".jpg";
  a.source_frame_path = "/frames/" + a.id + ".jpg";
  a.confidence = 0.9f;
  return a;
}

TEST(FaceRowStatementsTest, BuildsMultiRowStatementsAndRecords) {
  EXPECT_EQ(face_bounding_box_json({0.1f, 0.2f, 0.3f, 0.4f}), "[0.1,0.2,0.3,0.4]");
  // JSON has no infinity, so a non-finite coordinate has to come out as null to keep the array
  // parseable.
  EXPECT_EQ(face_bounding_box_json({1.0f, std::numeric_limits<float>::infinity()}), "[1.0,null]");
  EXPECT_EQ(face_bounding_box_json({}), "[]");

  const auto upsert = build_faces_upsert({"a", "b"});
  EXPECT_EQ(upsert.sql,
            "INSERT OR IGNORE INTO faces (id, created_at, updated_at) VALUES (?, datetime('now'), "
            "datetime('now')), (?, datetime('now'), datetime('now'))");
  EXPECT_EQ(upsert.values.size(), 2u);

  const std::vector<FaceAppearance> list = {appearance("x", 1, "f"), appearance("y", 2)};
  const auto insert = build_face_appearance_insert(list, "v1");
  EXPECT_TRUE(insert.sql.ends_with("VALUES (?, ?, ?, ?, ?, ?, ?, ?, datetime('now')), (?, ?, ?, ?, ?, ?, ?, ?, "
                                   "datetime('now'))"));
  // Two rows of eight placeholders; the ninth column is the literal datetime('now') and binds
  // nothing. Index 4 is therefore the first row's box, and index 10 = 8 + 2 is the third value of
  // the second row, its missing identity.
  ASSERT_EQ(insert.values.size(), 16u);
  EXPECT_EQ(insert.values[4], db::sqlite::Value(std::string("[0.1,0.2,0.3,0.4]")));
  EXPECT_EQ(insert.values[10], db::sqlite::Value());  // no identity

  // "none" has an identity but an empty embedding, so it yields no record; "s" has an embedding
  // but no identity and still yields one. The two "f" entries collapse into one distinct id.
  std::vector<FaceAppearance> mixed = {appearance("e", 1, "f"), appearance("none", 2, "f", 0), appearance("s", 3, std::nullopt, 128)};
  const auto records = build_face_embedding_records("v1", mixed);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].face_id, "f");
  EXPECT_EQ(records[1].face_appearance_id, "s");
  EXPECT_EQ(records[1].embedding.size(), 128u);  // padded by the store, not here
  EXPECT_EQ(distinct_face_ids(mixed), (std::vector<std::string>{"f"}));
}

class FaceRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.ok());
    library_.add_video("v1");
    connection_ = library_.open_connection();
    ASSERT_TRUE(connection_);
  }

  // A failing row write returns before commit(), so the transaction is never committed. Start and
  // end bound the window whose rows are replaced; leaving both out covers the whole video.
  Status write(const std::vector<FaceAppearance>& list, std::optional<double> start = std::nullopt,
               std::optional<double> end = std::nullopt, ImportProgress* progress = nullptr) {
    ZARVO_ASSIGN_OR_RETURN(auto tx, db::sqlite::Transaction::begin(*connection_));
    ZARVO_TRY(write_face_rows_with_tx(tx, "v1", list, start, end, progress));
    return tx.commit();
  }

  std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto rows = library_.pool().fetch_all("SELECT id FROM face_appearances ORDER BY timestamp");
    // Handing back the error text as the only id makes the caller's comparison fail with the
    // database message on display.
    if (!rows) return {rows.error().message()};
    for (const auto& row : *rows) {
      out.push_back(*row.get<std::string>(std::size_t{0}));
    }
    return out;
  }

  testing::ScratchLibrary library_;
  std::unique_ptr<db::sqlite::Connection> connection_;
};

TEST_F(FaceRowsTest, InsertsInStatementsOf100AndReportsProgress) {
  std::vector<FaceAppearance> list;
  // i % 3 gives 250 appearances just three identities, so the faces statement should carry 3 rows
  // while the appearances split into 100, 100 and 50.
  for (int i = 0; i < 250; ++i) list.push_back(appearance("a" + std::to_string(i), i, "face-" + std::to_string(i % 3)));
  std::vector<std::uint64_t> done;
  ImportProgress progress(250, [&](std::uint64_t d, std::uint64_t) { done.push_back(d); });
  testing::StatementTrace trace(*connection_);
  ZARVO_ASSERT_OK(write(list, std::nullopt, std::nullopt, &progress));
  EXPECT_EQ(trace.rows_per_statement("INSERT OR IGNORE INTO face_appearances"), (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(trace.rows_per_statement("INSERT OR IGNORE INTO faces"), (std::vector<std::size_t>{3}));
  EXPECT_EQ(done, (std::vector<std::uint64_t>{100, 200, 250}));
  auto box = library_.pool().fetch_scalar<std::string>("SELECT bounding_box FROM face_appearances WHERE id = 'a0'");
  EXPECT_EQ(*box, "[0.1,0.2,0.3,0.4]");
  // The full chunks share one compiled statement; each must carry its own rows.
  EXPECT_EQ(*library_.pool().fetch_scalar<std::int64_t>(
                "SELECT COUNT(*) FROM face_appearances WHERE CAST(substr(id, 2) AS INTEGER) = timestamp"),
            250);
}

TEST_F(FaceRowsTest, AWindowKeepsEarlierAndManualRowsAndNamedIdentities) {
  library_.run("INSERT INTO faces (id, name) VALUES ('f', 'Ana')");
  ZARVO_ASSERT_OK(write({appearance("early", 10, "f"), appearance("late", 70, "f")}));
  library_.run(
      "INSERT INTO face_appearances (id, video_id, timestamp, is_manual) VALUES ('manual', 'v1', 80, 1)");
  // The window opens at 60 and has no end: "late" at 70 is replaced, "early" at 10 lies before it,
  // and "manual" at 80 survives through its is_manual flag.
  ZARVO_ASSERT_OK(write({appearance("new", 90, "f"), appearance("anon", 95)}, 60.0));
  EXPECT_EQ(ids(), (std::vector<std::string>{"early", "manual", "new", "anon"}));
  EXPECT_EQ(*library_.pool().fetch_scalar<std::string>("SELECT name FROM faces WHERE id = 'f'"), "Ana");
  // The two rows are "manual", inserted without a face_id, and "anon".
  EXPECT_EQ(*library_.pool().fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM face_appearances WHERE face_id IS NULL"),
            2);

  // A whole-video run removes every automatic row, never the manual one.
  ZARVO_ASSERT_OK(write({}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"manual"}));
}

TEST_F(FaceRowsTest, AppendFacesAddsWithoutDeleting) {
  ZARVO_ASSERT_OK(append_faces(library_.pool(), "v1", {}));
  ZARVO_ASSERT_OK(append_faces(library_.pool(), "v1", {appearance("a", 1, "f")}));
  // "a" already exists, so its second insert is ignored and it keeps identity "f"; only "b" is
  // new.
  ZARVO_ASSERT_OK(append_faces(library_.pool(), "v1", {appearance("a", 1, "g"), appearance("b", 2, "g")}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*library_.pool().fetch_scalar<std::string>("SELECT face_id FROM face_appearances WHERE id = 'a'"), "f");

  // Blocks the appearance rows alone, so the insert into faces still goes through.
  library_.run("CREATE TRIGGER refuse BEFORE INSERT ON face_appearances BEGIN SELECT RAISE(ABORT, 'no'); END");
  const Status refused = append_faces(library_.pool(), "v1", {appearance("c", 3, "h")});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Failed to append face appearances: "));
  // Identities went in on their own statement.
  EXPECT_EQ(*library_.pool().fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM faces WHERE id = 'h'"), 1);
}

}  // namespace
}  // namespace zarvo::ingestion::persist
