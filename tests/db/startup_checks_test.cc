#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "db/chat/init_chat_table.h"
#include "db/startup_checks.h"
#include "test_support.h"

namespace zarvo::db {
namespace {

using testing::open_pool;
using testing::ScratchDir;

// The pool is optional because it can be built only in SetUp, once the folder exists. Declared
// after dir_, it is destroyed first.
class StartupChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = open_pool(dir_ / "zarvo.db", 1);
    // face_appearances refers to faces without a delete rule. Where foreign keys are enforced, the
    // appearances have to be removed before the faces they point to.
    ASSERT_TRUE(pool_->execute_script(
        "CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, created_at INTEGER);"
        "CREATE TABLE faces (id TEXT PRIMARY KEY, name TEXT);"
        "CREATE TABLE face_appearances (id TEXT PRIMARY KEY, face_id TEXT REFERENCES faces(id));"));
  }
  // An absent row gives no value, while a stored empty string gives "". The embedding version test
  // relies on that difference.
  std::optional<std::string> setting(const std::string& key) {
    auto row = pool_->fetch_optional("SELECT value FROM app_settings WHERE key = ?", key);
    if (!row.value()) return std::nullopt;
    return (*row)->get<std::string>("value").value();
  }
  // A table name cannot be a bound parameter, so it is joined into the SQL; callers pass fixed
  // names.
  std::int64_t count(const std::string& table) {
    return pool_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM " + table).value();
  }

  ScratchDir dir_;
  std::optional<DbPool> pool_;
};

TEST_F(StartupChecksTest, StrictSchemaCheckRequiresTheUnifiedView) {
  Status missing = verify_schema_strict(*pool_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "SchemaMismatch: required view videos_unified is missing (run migrations / upgrade "
            "Zarvo)");
  ASSERT_TRUE(pool_->execute("CREATE TABLE videos (id TEXT)"));
  // A view over a table with nothing but an id is enough, so the check looks for the view and not
  // for its columns.
  ASSERT_TRUE(pool_->execute("CREATE VIEW videos_unified AS SELECT * FROM videos"));
  ZARVO_EXPECT_OK(verify_schema_strict(*pool_));
}

TEST_F(StartupChecksTest, MissingPerformanceIndexesAreListedButDoNotFail) {
  ASSERT_TRUE(pool_->execute("CREATE TABLE x (a)"));
  // All the indexes sit on the same column of an unrelated table, which works because the check
  // goes by index name alone. One is left out so that the warning lists exactly that name.
  for (std::string_view name : kExpectedPerformanceIndexes) {
    if (name == "idx_faces_name") continue;
    ASSERT_TRUE(pool_->execute(fmt::format("CREATE INDEX {} ON x(a)", name)));
  }
  base::ScopedConsoleCapture console;
  ZARVO_EXPECT_OK(verify_performance_indexes(*pool_));
  EXPECT_EQ(console.err(),
            "[DB] WARNING: Missing performance indexes:\n"
            "[DB]   - idx_faces_name\n"
            "[DB] Consider running migration 0016_add_performance_indexes.sql manually\n");

  ASSERT_TRUE(pool_->execute("CREATE INDEX idx_faces_name ON x(a)"));
  // A second capture keeps this text apart from the first. The warning went to standard error,
  // while the success line goes to standard output.
  base::ScopedConsoleCapture console_2;
  ZARVO_EXPECT_OK(verify_performance_indexes(*pool_));
  // The 16 indexes from the loop and the one just added make 17. A change to the expected list
  // changes this number too.
  EXPECT_EQ(console_2.out(),
            "[DB] All performance indexes verified successfully (17 indexes found)\n");
}

TEST_F(StartupChecksTest, FaceDataIsInvalidatedWhenThePipelineChanges) {
  // stored without a value means that no setting row exists, which the message prints as None; a
  // present value is printed as Some("...").
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    int faces;
    std::string changed_line;
  };
  // A fresh database goes through the same invalidation with nothing to remove, so it reports zero
  // counts. In the second case two faces with one appearance each give 2 and 2.
  const Case cases[] = {
      {"fresh database", std::nullopt, 0,
       "[DB] Face pipeline version changed: None -> yunet_2023mar+sface+alignment_v1. "
       "Invalidating face data...\n"
       "[DB] Face data invalidated: 0 appearances, 0 clusters removed. Videos will need to be "
       "re-ingested for face detection.\n"},
      {"older pipeline", "yunet+arcface", 2,
       "[DB] Face pipeline version changed: Some(\"yunet+arcface\") -> "
       "yunet_2023mar+sface+alignment_v1. Invalidating face data...\n"
       "[DB] Face data invalidated: 2 appearances, 2 clusters removed. Videos will need to be "
       "re-ingested for face detection.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same database, and the previous round has stored the current version. If
    // that row stayed, the first case could not be fresh and the insert below would collide with
    // its key.
    ASSERT_TRUE(pool_->execute("DELETE FROM app_settings"));
    if (c.stored) {
      ASSERT_TRUE(pool_->execute(
          "INSERT INTO app_settings (key, value) VALUES ('face_pipeline_version', ?)", *c.stored));
    }
    for (int i = 0; i < c.faces; ++i) {
      ASSERT_TRUE(pool_->execute("INSERT INTO faces VALUES (?, 'x')", std::to_string(i)));
      ASSERT_TRUE(pool_->execute("INSERT INTO face_appearances VALUES (?, ?)", std::to_string(i),
                                 std::to_string(i)));
    }
    base::ScopedConsoleCapture console_3;
    ZARVO_EXPECT_OK(check_face_model_version(*pool_));
    EXPECT_EQ(console_3.out(), c.changed_line);
    EXPECT_EQ(count("faces"), 0);
    EXPECT_EQ(count("face_appearances"), 0);
    EXPECT_EQ(setting("face_pipeline_version"), std::string(kFacePipelineVersion));
  }
  // The last round left the current version stored, so this call finds no change and must keep the
  // new face. Clearing the settings here would make the check delete it.
  ASSERT_TRUE(pool_->execute("INSERT INTO faces VALUES ('kept', 'x')"));
  base::ScopedConsoleCapture console_4;
  ZARVO_EXPECT_OK(check_face_model_version(*pool_));
  EXPECT_EQ(console_4.out(),
            "[DB] Face pipeline version unchanged (yunet_2023mar+sface+alignment_v1)\n");
  EXPECT_EQ(count("faces"), 1);
}

TEST_F(StartupChecksTest, EmbeddingIndexVersionIsLoadedWithoutRewritingTheSetting) {
  struct Case {
    std::optional<std::string> stored;
    std::uint32_t version;
  };
  // Values that are zero, empty, negative, padded with a space or not numeric fall back to 1,
  // while a leading plus sign is accepted. 4294967295 is the largest 32-bit value and is kept;
  // 4294967296 is one too many and becomes 1, not a wrapped 0.
  const Case cases[] = {{"3", 3},  {"0", 1},   {"", 1},           {"-2", 1},
                        {" 2", 1}, {"abc", 1}, {"+2", 2},         {"4294967296", 1},
                        {"4294967295", 4294967295u}, {std::nullopt, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<absent>"));
    ASSERT_TRUE(pool_->execute("DELETE FROM app_settings"));
    if (c.stored) {
      ASSERT_TRUE(pool_->execute(
          "INSERT INTO app_settings (key, value) VALUES ('embedding_index_version', ?)",
          *c.stored));
    }
    // The version lives in process-wide state. 77 matches none of the cases, so each expected
    // value, the fallback 1 included, must have been set by the sync.
    set_embedding_index_version(77);
    ZARVO_EXPECT_OK(sync_embedding_index_version(*pool_));
    EXPECT_EQ(embedding_index_version(), c.version);
    // An unusable text such as "abc" stays in the table as it was, even though 1 is in use. Only
    // an absent row is written, with "1".
    EXPECT_EQ(setting("embedding_index_version"), c.stored.value_or("1"));
  }
  // The setter itself raises 0 to 1, whatever the database holds. This also leaves the shared
  // version at 1 for tests that run later.
  set_embedding_index_version(0);
  EXPECT_EQ(embedding_index_version(), 1u);
}

TEST_F(StartupChecksTest, ChatTableIsCompletedAndScopesFilled) {
  // The table lacks payload_json and both indexes. Rows 1 and 2 have no scope, while row 3 has one
  // that disagrees with its video_id.
  ASSERT_TRUE(pool_->execute_script(
      "CREATE TABLE chat_messages (id INTEGER PRIMARY KEY, video_id TEXT, content TEXT, "
      "created_at DATETIME, citations TEXT, inline_tokens TEXT, scope_kind TEXT, scope_id TEXT);"
      "INSERT INTO chat_messages (id, video_id, content) VALUES (1, NULL, 'a'), (2, 'v9', 'b');"
      "INSERT INTO chat_messages (id, video_id, content, scope_kind, scope_id) "
      "VALUES (3, 'v1', 'c', 'collection', 'c7');"));
  ZARVO_EXPECT_OK(chat::init_chat_table(*pool_));
  // The columns are listed in table order, so the exact string also shows that the existing ones
  // kept their places and payload_json was added at the end.
  auto columns = pool_->fetch_all("SELECT name FROM pragma_table_info(?)", "chat_messages").value();
  std::string names;
  for (const auto& row : columns) names += row.get<std::string>("name").value() + ",";
  EXPECT_EQ(names,
            "id,video_id,content,created_at,citations,inline_tokens,scope_kind,scope_id,"
            "payload_json,");
  auto rows = pool_->fetch_all("SELECT scope_kind, scope_id FROM chat_messages ORDER BY id").value();
  ASSERT_EQ(rows.size(), 3u);
  // Row 1 has no video and becomes library scope with a null id. Row 2 takes its scope from video
  // v9. Row 3 keeps its collection scope although it names video v1, so filling applies only where
  // the scope was missing.
  EXPECT_EQ(rows[0].get<std::string>("scope_kind").value(), "library");
  EXPECT_EQ(rows[0].get<std::optional<std::string>>("scope_id").value(), std::nullopt);
  EXPECT_EQ(rows[1].get<std::string>("scope_kind").value(), "video");
  EXPECT_EQ(rows[1].get<std::string>("scope_id").value(), "v9");
  EXPECT_EQ(rows[2].get<std::string>("scope_kind").value(), "collection");
  EXPECT_EQ(pool_->fetch_scalar<std::int64_t>(
                    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                    "('idx_chat_messages_video_id', 'idx_chat_messages_scope')")
                .value(),
            2);
}

TEST(EffectivePragmasTest, ReportsAndChecksTheConnectionSettings) {
  ScratchDir dir;
  base::ScopedConsoleCapture console_5;
  DbPool good = testing::open_pool(dir / "good.db");
  ZARVO_EXPECT_OK(log_effective_pragmas(good));
  EXPECT_EQ(console_5.out(),
            "[DB] Effective PRAGMAs => journal_mode=wal, synchronous=1, busy_timeout_ms=5000\n");

  struct Case {
    const char* name;
    std::function<void(sqlite::ConnectionOptions&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"rollback journal", [](auto& o) { o.journal_mode = "DELETE"; },
       "[DB] expected WAL journal mode but got delete"},
      {"short busy timeout", [](auto& o) { o.busy_timeout = std::chrono::milliseconds(4999); },
       "[DB] busy_timeout below expected floor (4999ms)"},
      {"full sync", [](auto& o) { o.pragmas.back().second = "FULL"; },
       "[DB] expected synchronous=NORMAL (1) but got 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // WAL mode is stored in the database file, so every case starts from a new one and cannot
    // inherit a mode from the case before it.
    ScratchDir case_dir;
    auto options = library_connection_options();
    c.change(options);
    auto pool = DbPool::create(case_dir / "zarvo.db", options, library_pool_options(1));
    ASSERT_TRUE(pool);
    base::ScopedConsoleCapture console_6;
    Status status = log_effective_pragmas(*pool);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
  }
}

}  // namespace
}  // namespace zarvo::db
