/*
 * Runs the two dirty-marking calls against a real library database and reads the settings row back
 * afterwards. The fixture inserts video v1 first, because a mark for a video that is not in the
 * library fails on a foreign key. A test then seeds a settings row or leaves it absent, marks, and
 * compares range, full flag, status and time. Taken together the cases describe a small state
 * machine: an absent row becomes fully dirty, a stored range only grows, and a full mark absorbs
 * later ranges.
 */
#include "runtime/moments_triage.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "base/time.h"
#include "library_db.h"

namespace zarvo::runtime {
namespace {

using testing::LibraryDb;

struct TriageRow {
  std::int64_t dirty_full;
  // Null while no range is recorded. One bound can be null on its own, as in the last case of
  // RangeMarksOnlyWiden.
  std::optional<double> from, to;
  std::string status;
  // Holds two text formats: the database default when the row is first created, RFC 3339 after a
  // range mark updates it.
  std::string updated_at;
};

class MomentsTriageTest : public ::testing::Test {
 protected:
  LibraryDb db_;

  void SetUp() override {
    ASSERT_TRUE(db_.pool().execute(
        "INSERT INTO videos (id, file_path, file_name) VALUES ('v1', '/a/v1.mov', 'v1.mov')"));
  }
  // A row with dirty_full 0 and the given range.
  void seed(std::optional<double> from, std::optional<double> to) {
    // REPLACE drops the previous row, so each loop case starts from its own range. Status starts
    // as 'ready', which lets a test tell whether the mark wrote anything.
    ASSERT_TRUE(db_.pool().execute(
        "INSERT OR REPLACE INTO video_moment_triage_settings (video_id, enabled, status, "
        "dirty_full, dirty_from_time, dirty_to_time) VALUES ('v1', 1, 'ready', 0, ?, ?)",
        from, to));
  }
  TriageRow row() {
    auto r = db_.pool().fetch_one(
        "SELECT dirty_full, dirty_from_time, dirty_to_time, status, updated_at "
        "FROM video_moment_triage_settings WHERE video_id = 'v1'");
    EXPECT_TRUE(r) << r.error().message();
    return {r->get<std::int64_t>(0).value(), r->get<std::optional<double>>(1).value(),
            r->get<std::optional<double>>(2).value(), r->get<std::string>(3).value(),
            r->get<std::string>(4).value()};
  }
};

TEST_F(MomentsTriageTest, FirstRangeMarkCreatesAFullyDirtyRowAndStops) {
  ASSERT_TRUE(mark_video_moments_dirty_if_enabled(db_.pool(), "v1", 10, 20));
  TriageRow r = row();
  EXPECT_EQ(r.dirty_full, 1);
  EXPECT_EQ(r.from, std::nullopt);
  EXPECT_EQ(r.status, "dirty");
  EXPECT_TRUE(base::parse_sqlite_datetime(r.updated_at));  // the database default
}

TEST_F(MomentsTriageTest, RangeMarksOnlyWiden) {
  struct Case {
    std::optional<double> from, to;
    double a, b;
    std::optional<double> want_from, want_to;
  };
  // The first mark arrives reversed, 30 then 10, and is stored as 10..30. With 10..30 stored, a
  // mark of 25..40 keeps the lower start 10 and takes the higher end 40. A null bound simply takes
  // the mark's value.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 30, 10, 10, 30},
      {10, 30, 5, 8, 5, 30},
      {10, 30, 12, 20, 10, 30},
      {10, 30, 25, 40, 10, 40},
      {10, std::nullopt, 20, 25, 10, 25},
  };
  for (const Case& c : cases) {
    seed(c.from, c.to);
    ASSERT_TRUE(mark_video_moments_dirty_if_enabled(db_.pool(), "v1", c.a, c.b));
    TriageRow r = row();
    EXPECT_EQ(r.from, c.want_from) << c.a << ".." << c.b;
    EXPECT_EQ(r.to, c.want_to) << c.a << ".." << c.b;
    EXPECT_EQ(r.dirty_full, 0);
    EXPECT_EQ(r.status, "dirty");
    EXPECT_TRUE(base::parse_rfc3339(r.updated_at));
    EXPECT_NE(r.updated_at.find("+00:00"), std::string::npos);
  }
}

TEST_F(MomentsTriageTest, NanLeavesAnExistingRowAlone) {
  seed(10, 30);
  ASSERT_TRUE(mark_video_moments_dirty_if_enabled(db_.pool(), "v1", std::nan(""), 40));
  // Still 'ready' means the row was not touched at all, although the other bound, 40, would have
  // widened the range.
  EXPECT_EQ(row().status, "ready");
  EXPECT_EQ(row().to, 30);
}

TEST_F(MomentsTriageTest, FullMarkClearsTheRangeAndLaterRangeMarksChangeNothing) {
  seed(10, 30);
  ASSERT_TRUE(mark_video_moments_dirty_full_if_enabled(db_.pool(), "v1"));
  EXPECT_EQ(row().dirty_full, 1);
  EXPECT_EQ(row().from, std::nullopt);
  EXPECT_EQ(row().to, std::nullopt);
  // The full flag already covers 1..2, so no range is stored beside it.
  ASSERT_TRUE(mark_video_moments_dirty_if_enabled(db_.pool(), "v1", 1, 2));
  EXPECT_EQ(row().from, std::nullopt);
}

TEST_F(MomentsTriageTest, UnknownVideoFailsWithTheForeignKeyErrorAndWritesNothing) {
  auto marked = mark_video_moments_dirty_if_enabled(db_.pool(), "nope", 1, 2);
  ASSERT_FALSE(marked);
  EXPECT_NE(marked.error().message().find("FOREIGN KEY"), std::string::npos)
      << marked.error().message();
  EXPECT_FALSE(mark_video_moments_dirty_full_if_enabled(db_.pool(), "nope"));
  EXPECT_EQ(db_.pool().fetch_scalar<std::int64_t>(
                "SELECT COUNT(*) FROM video_moment_triage_settings"),
            0);
}

TEST_F(MomentsTriageTest, ConcurrentRangeMarksNeverLoseAWidening) {
  seed(100, 101);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Alternating between two pools makes the marks compete across connections, not just across
      // threads.
      db::DbPool& pool = i % 2 ? db_.pool() : db_.wide_pool();
      EXPECT_TRUE(mark_video_moments_dirty_if_enabled(pool, "v1", 50 - i, 150 + i));
    });
  }
  for (auto& t : threads) t.join();
  // The widest mark is i = 7, 50 - 7 to 150 + 7. The result is the same in whatever order the
  // threads finish, unless one overwrites a wider range with a stale one.
  EXPECT_EQ(row().from, 43);
  EXPECT_EQ(row().to, 157);
}

}  // namespace
}  // namespace zarvo::runtime
