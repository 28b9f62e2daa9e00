/*
 * Exercises how transcript segments are written, deleted by window or source segment, and read
 * back, against a scratch SQLite library. Writes go through one connection held by the fixture,
 * while most checks read through the library's pool, so a test that opens a transaction has to end
 * it before looking at the result. A segment's id is a digest of the video id and its times, and
 * that id decides whether an append replaces a row or adds one. The full-text index is checked
 * alongside the table because both must change together.
 */
#include "ingestion/persist/transcript_rows.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hash.h"
#include "support/scratch_library.h"

namespace zarvo::ingestion::persist {
namespace {

using records::TranscriptionSegment;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The other fields keep their defaults, which lets the read-back test compare whole records.
TranscriptionSegment seg(std::string text, double start, double end) {
  TranscriptionSegment s;
  s.text = std::move(text);
  s.start = start;
  s.end = end;
  return s;
}

TEST(TranscriptionSegmentId, DigestsIdAndLittleEndianTimes) {
  // "abc", 0.0 as eight zero bytes, 1.5 as 00 00 00 00 00 00 f8 3f.
  std::string bytes = "abc";
  // Three bytes of id and two doubles of eight bytes each make the 19 checked below.
  bytes.append(8, '\0');
  bytes.append(6, '\0');
  bytes.push_back('\xf8');
  bytes.push_back('\x3f');
  ASSERT_EQ(bytes.size(), 19u);
  EXPECT_EQ(transcription_segment_id("abc", 0.0, 1.5), "tr:" + base::sha256_hex(bytes));
  // 0.0 and -0.0 compare equal but differ in the sign bit, and the digest runs over the raw bytes,
  // so the ids differ. In the same way, the smallest possible step in a time gives a new id.
  EXPECT_NE(transcription_segment_id("abc", 0.0, 1.5), transcription_segment_id("abc", -0.0, 1.5));
  EXPECT_NE(transcription_segment_id("abc", 0.0, 1.5),
            transcription_segment_id("abc", 0.0, std::nextafter(1.5, 2.0)));
}

class TranscriptRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.ok());
    library_.add_video("v1");
    library_.add_video("v2");
  }

  // Opened on first use and then kept for the whole test, so a BEGIN, the calls after it and the
  // in_transaction checks all concern the same connection.
  db::sqlite::Connection& writer_connection() {
    if (!connection_) connection_ = library_.open_connection();
    return *connection_;
  }

  std::vector<std::string> texts(std::string_view video) {
    auto rows = get_all_transcription_segments(library_.pool(), video);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    std::vector<std::string> out;
    for (const auto& s : rows.value_or(std::vector<TranscriptionSegment>{})) out.push_back(s.text);
    return out;
  }

  std::int64_t fts_matches(std::string_view word) {
    auto n = library_.pool().fetch_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM transcriptions_fts WHERE transcriptions_fts MATCH ?", word);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    // A failed query gives -1, which cannot pass for an expected count of 0.
    return n.value_or(-1);
  }

  zarvo::testing::ScratchLibrary library_{"zarvo-transcript-rows"};
  std::unique_ptr<db::sqlite::Connection> connection_;
};

TEST_F(TranscriptRowsTest, AppendReplacesSameSegmentAndKeepsFullTextInStep) {
  ZARVO_ASSERT_OK(append_transcription_segments(writer_connection(), "v1",
                                                {seg("walrus", 0.0, 1.5), seg("heron", 2.0, 3.0)}));
  // The same times again replace the row; any change of time adds one beside it.
  ZARVO_ASSERT_OK(append_transcription_segments(writer_connection(), "v1",
                                                {seg("pelican", 0.0, 1.5), seg("heron", 2.0, 3.25)}));
  // The text is not part of the id, so "pelican" takes the place of "walrus" at 0.0 to 1.5. The
  // end moved from 3.0 to 3.25 makes a different id, which leaves two "heron" rows.
  EXPECT_THAT(texts("v1"), ElementsAre("pelican", "heron", "heron"));
  auto rows = library_.pool().fetch_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM transcriptions WHERE id = ?", transcription_segment_id("v1", 0.0, 1.5));
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, 1);
  // The replaced text is gone from the full-text index, the new one is there once.
  EXPECT_EQ(fts_matches("walrus"), 0);
  EXPECT_EQ(fts_matches("pelican"), 1);
  EXPECT_EQ(fts_matches("heron"), 2);
}

TEST_F(TranscriptRowsTest, EmptyListTouchesNothingAndFailuresAreWrapped) {
  // With nothing to insert, even an unknown video id succeeds, since no row is there to break the
  // foreign key.
  ZARVO_EXPECT_OK(append_transcription_segments(writer_connection(), "missing-video", {}));
  // A video id with no `videos` row breaks the foreign key.
  auto failed = append_transcription_segments(writer_connection(), "missing-video", {seg("x", 0, 1)});
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), HasSubstr("Failed to append transcription segments: "));
  // The failed append must leave no transaction open, or the next append on this connection would
  // run inside it.
  EXPECT_FALSE(writer_connection().in_transaction());
  ZARVO_ASSERT_OK(append_transcription_segments(writer_connection(), "v1", {seg("kept", 0, 1)}));
  // The trigger makes SQLite refuse every delete on this table, which forces the error path of the
  // window delete.
  library_.run("CREATE TRIGGER refuse BEFORE DELETE ON transcriptions BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto refused = delete_transcription_rows_for_window(std::nullopt, std::nullopt, writer_connection(), "v1",
                                                      std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("Failed to delete transcriptions: "));
  EXPECT_THAT(texts("v1"), ElementsAre("kept"));
}

TEST_F(TranscriptRowsTest, AppendInsideCallersTransactionRollsBackWithIt) {
  auto& c = writer_connection();
  ZARVO_ASSERT_OK(c.execute_script("BEGIN IMMEDIATE"));
  ZARVO_ASSERT_OK(append_transcription_segments(c, "v1", {seg("gone", 0, 1)}));
  // The append must join the caller's transaction without committing it. Otherwise the rollback
  // below would have nothing left to undo.
  EXPECT_TRUE(c.in_transaction());
  ZARVO_ASSERT_OK(c.execute_script("ROLLBACK"));
  EXPECT_TRUE(texts("v1").empty());
}

TEST_F(TranscriptRowsTest, LongListsSpanSeveralStatements) {
  std::vector<TranscriptionSegment> many;
  // With four or more bound values a row, this list needs at least 40,000, above SQLite's default
  // cap of 32,766 for one statement.
  for (int i = 0; i < 10000; ++i) many.push_back(seg("w" + std::to_string(i), i, i + 0.5));
  ZARVO_ASSERT_OK(append_transcription_segments(writer_connection(), "v1", many));
  EXPECT_EQ(texts("v1").size(), 10000u);
}

struct DeleteCase {
  const char* name;
  std::optional<double> start;
  std::optional<double> end;
  std::optional<std::string_view> source;
  // Texts left in v1, listed by start time because they are compared in read order.
  std::vector<std::string> kept;
};

// Unlike scenes, a transcript row goes as soon as it overlaps the window, but touching a bound is
// not overlap. For 10 to 20, b and c go, while a ends at 10 and d starts at 20, so both stay. A
// segment id removes its own rows, and a window counts beside it only with both bounds: 0.0 alone
// adds nothing, while 25 to 40 also removes d.
TEST_F(TranscriptRowsTest, DeleteMatrix) {
  // a [0,10] b [10,20] c [15,25] d [20,30]; b and c came from segment S.
  const std::vector<DeleteCase> cases = {
      {"whole video", std::nullopt, std::nullopt, std::nullopt, {}},
      {"window touches a and d only at bounds", 10.0, 20.0, std::nullopt, {"a", "d"}},
      {"start only", 20.0, std::nullopt, std::nullopt, {"a", "b"}},
      {"end only", std::nullopt, 10.0, std::nullopt, {"b", "c", "d"}},
      {"segment alone", std::nullopt, std::nullopt, "S", {"a", "d"}},
      {"segment ignores a lone bound", 0.0, std::nullopt, "S", {"a", "d"}},
      {"segment or window", 25.0, 40.0, "S", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    library_.run("DELETE FROM transcriptions");
    // The segment row outlives each round, so from the second case on the insert has to be
    // ignored.
    library_.run("INSERT OR IGNORE INTO video_index_segments (id, video_id, start_ms, end_ms, source_kind) "
                 "VALUES ('S', 'v1', 10000, 25000, 'user')");
    ZARVO_ASSERT_OK(append_transcription_segments(
        writer_connection(), "v1", {seg("a", 0, 10), seg("b", 10, 20), seg("c", 15, 25), seg("d", 20, 30)}));
    // This row spans 0 to 30 and overlaps every window in the table, so it survives only if the
    // delete is limited to v1.
    ZARVO_ASSERT_OK(append_transcription_segments(writer_connection(), "v2", {seg("other", 0, 30)}));
    library_.run("UPDATE transcriptions SET source_segment_id = 'S' WHERE text IN ('b', 'c')");
    auto& conn = writer_connection();
    ZARVO_ASSERT_OK(conn.execute_script("BEGIN IMMEDIATE"));
    ZARVO_ASSERT_OK(delete_transcription_rows_for_window(c.start, c.end, conn, "v1", c.source));
    // The delete runs in the caller's transaction, and the commit has to come before the pool
    // reads the outcome.
    ZARVO_ASSERT_OK(conn.execute_script("COMMIT"));
    EXPECT_EQ(texts("v1"), c.kept);
    EXPECT_THAT(texts("v2"), ElementsAre("other"));
  }
}

TEST_F(TranscriptRowsTest, ReadBackIsInStartOrderWithoutEmbeddings) {
  auto s = seg("late", 5, 6);
  // Stored with an embedding but compared below with a record that has none, which proves that the
  // read leaves it out.
  s.embedding = std::vector<float>{1.0f, 2.0f};
  ZARVO_ASSERT_OK(append_transcription_segments(writer_connection(), "v1", {s, seg("early", 1, 2)}));
  auto rows = get_all_transcription_segments(library_.pool(), "v1");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], seg("early", 1, 2));
  EXPECT_EQ((*rows)[1], seg("late", 5, 6));
}

}  // namespace
}  // namespace zarvo::ingestion::persist
