/*
 * Opens whole database runtimes on scratch files and checks what opening prints, creates,
 * tolerates and refuses. Most tests go through open_runtime, which pairs the result with the
 * console text of that one opening. The concurrency test instead calls the initializer directly,
 * racing child processes against threads on one new file. The last tests hand a runtime to a
 * DbState slot, whose copies share it, and check that waiting callers wake, that writes run in
 * order and that replacing a runtime ends its writer before the call returns.
 */
#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/console.h"
#include "base/log.h"
#include "db/runtime.h"
#include "db/state.h"
#include "platform/process/command.h"
#include "test_support.h"

namespace zarvo::db {
namespace {

using testing::fixture_migrations;
using testing::ScratchDir;

// Only the migration list is replaced; every other option keeps its default, and a test overrides
// what it needs on the returned value.
DbInitOptions fixture_options() {
  DbInitOptions options;
  options.migrations = fixture_migrations();
  return options;
}

struct Opened {
  Result<DbRuntime> runtime;
  std::string out;
  std::string err;
};

// The capture covers just this one opening. Its text is copied out before the capture object is
// destroyed, and is returned even when the opening fails.
Opened open_runtime(const std::filesystem::path& path, DbInitOptions options = fixture_options()) {
  base::ScopedConsoleCapture console;
  auto runtime = init_db_runtime_from_path(path, std::move(options));
  std::string out = console.out();
  std::string err = console.err();
  return {std::move(runtime), std::move(out), std::move(err)};
}

TEST(RuntimeTest, OpensANewDatabaseInAMissingFolder) {
  ScratchDir dir;
  // Two folder levels are missing, and one has a space in its name, so the parent has to be
  // created recursively.
  const auto path = dir / "ws/a b/zarvo.db";
  Opened opened = open_runtime(path);
  ASSERT_TRUE(opened.runtime) << opened.runtime.error().message();
  EXPECT_TRUE(std::filesystem::exists(path));
  const std::string parent = (dir / "ws/a b").string();
  const std::string expected_start =
      "[DB] Resolving database path to: \"" + path.string() + "\"\n" +
      "[DB] Creating parent directory: \"" + parent + "\"\n" +
      "[DB] Connecting to sqlite://" + path.string() + "?mode=rwc\n" +
      "[DB] Runtime initialized (read_pool=4, write_pool=1 + writer actor)\n";
  // The first four lines must open the output in exactly this order, while the later ones are only
  // searched for. If the output is shorter than expected, substr returns what there is and the
  // comparison fails with the full text shown.
  EXPECT_EQ(opened.out.substr(0, expected_start.size()), expected_start) << opened.out;
  for (const char* line :
       {"[DB] Schema initialized successfully\n",
        "[DB] Face pipeline version changed: None -> yunet_2023mar+sface+alignment_v1",
        "[DB] Effective PRAGMAs => journal_mode=wal, synchronous=1, busy_timeout_ms=5000\n"}) {
    EXPECT_NE(opened.out.find(line), std::string::npos) << line;
  }
  // The fixture schema lacks the performance indexes: warned, not fatal.
  EXPECT_NE(opened.err.find("[DB] WARNING: Missing performance indexes:"), std::string::npos);

  DbRuntime& runtime = *opened.runtime;
  EXPECT_EQ(runtime.read_pool.options().max_connections, 4u);
  // A single write connection means that two writes can never hold connections from this pool at
  // the same time.
  EXPECT_EQ(runtime.write_pool.options().max_connections, 1u);
  auto version = runtime.read_pool.fetch_scalar<std::string>(
      "SELECT value FROM app_settings WHERE key = 'embedding_index_version'");
  EXPECT_EQ(version.value(), "1");
  auto payload = runtime.read_pool.fetch_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM pragma_table_info('chat_messages') WHERE name = 'payload_json'");
  EXPECT_EQ(payload.value(), 1);
}

TEST(RuntimeTest, ExistingFolderAndUnusualCharactersInThePath) {
  ScratchDir dir;
  // In a URI, '?' would start the parameters, '#' a fragment and '%2' an escape. The log prints
  // the path unescaped, and the file must exist under this literal name. The scratch folder is
  // already there, so no line about creating a parent may appear.
  const auto path = dir / "lib?mode=ro#1%2.db";
  Opened opened = open_runtime(path);
  ASSERT_TRUE(opened.runtime) << opened.runtime.error().message();
  EXPECT_EQ(opened.out.find("Creating parent directory"), std::string::npos);
  EXPECT_NE(opened.out.find("[DB] Connecting to sqlite://" + path.string() + "?mode=rwc\n"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(RuntimeTest, OpeningFailures) {
  // prepare runs on the path before the opening and can leave a file there; error_part need only
  // occur somewhere in the message.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    MigrationList migrations;
    std::string error_part;
  };
  // The 600 bytes of 'z' are longer than SQLite's 100-byte header, so they are rejected as a
  // foreign file and not taken for an empty one. The second case has a migration that succeeds but
  // creates no videos_unified view, so it fails at the schema check. The third fails inside the
  // migration's own SQL.
  const Case cases[] = {
      {"not a database",
       [](const auto& path) { std::ofstream(path) << std::string(600, 'z'); },
       fixture_migrations(), "file is not a database"},
      {"no unified view", [](const auto&) {}, {make_migration(1, "initial", "CREATE TABLE a (b)")},
       "SchemaMismatch: required view videos_unified is missing (run migrations / upgrade Zarvo)"},
      {"broken migration", [](const auto&) {}, {make_migration(1, "initial", "CREATE TABLE (")},
       "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto path = dir / "zarvo.db";
    c.prepare(path);
    DbInitOptions options;
    options.migrations = c.migrations;
    Opened opened = open_runtime(path, std::move(options));
    ASSERT_FALSE(opened.runtime);
    EXPECT_NE(opened.runtime.error().message().find(c.error_part), std::string::npos)
        << opened.runtime.error().message();
  }
}

TEST(RuntimeTest, BackfillFailureDoesNotEndTheOpening) {
  ScratchDir dir;
  DbInitOptions options = fixture_options();
  // Without this flag the test would also pass if the backfill were never called. It is read right
  // after the opening, so the callback has to run before the initializer returns.
  bool ran = false;
  options.backfill_scene_attributes = [&ran](DbPool&) -> Status {
    ran = true;
    return make_error("backfill exploded");
  };
  Opened opened = open_runtime(dir / "zarvo.db", std::move(options));
  ASSERT_TRUE(opened.runtime) << opened.runtime.error().message();
  EXPECT_TRUE(ran);
}

// Two programs started on a new library at once both carry its schema up:
// before, the second ran a migration the first had just committed and
// failed with "duplicate column name: start_time". Processes started
// together beside threads of this one, all on the real migration list.
TEST(RuntimeTest, ProcessesOpeningOneNewLibraryTogetherAllSucceed) {
  using platform::process::Command;
  using platform::process::Stdio;
  // Three processes and two threads make five openers for each new library, and three trials
  // repeat the race on fresh folders.
  constexpr int kProcesses = 3;
  constexpr int kThreads = 2;
  base::ScopedConsoleCapture console;
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE(trial);
    ScratchDir dir;
    const auto path = dir / "workspaces/default/zarvo.db";
    std::vector<platform::process::Child> children;
    for (int i = 0; i < kProcesses; ++i) {
      Command command(ZARVO_DB_OPEN_LIBRARY_CHILD);
      command.arg(path.string());
      command.set_stdin(Stdio::piped());
      command.set_stdout(Stdio::piped());
      command.set_stderr(Stdio::piped());
      auto child = command.spawn();
      ASSERT_TRUE(child) << child.error().message();
      // The ready line is awaited before the next child is started, so every child is up and
      // waiting on its stdin before any of them is told to go. Process start-up time therefore
      // does not spread the openings apart.
      auto line = child->read_stdout_line();
      ASSERT_TRUE(line && line->is_line() && line->line == "ready");
      children.push_back(std::move(*child));
    }
    std::atomic<bool> go{false};
    // Every thread writes only its own element and the vector is never resized, so no lock is
    // needed. The results are read after the joins.
    std::vector<Status> opened(kThreads, ok());
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        // No options are passed here, so the default migrations run and not the small fixture
        // list.
        auto runtime = init_db_runtime_from_path(path);
        if (!runtime) opened[static_cast<std::size_t>(i)] = std::unexpected(runtime.error());
      });
    }
    for (auto& child : children) ASSERT_TRUE(child.write_stdin("go\n"));
    go.store(true);
    for (auto& thread : threads) thread.join();
    for (auto& child : children) {
      // Standard error is collected along with the exit code, so a child that lost the race shows
      // its reason in the failure text.
      auto output = child.wait_with_output();
      ASSERT_TRUE(output) << output.error().message();
      EXPECT_EQ(output->status.code(), std::optional<int>(0)) << output->stderr_data;
    }
    for (const Status& status : opened) EXPECT_TRUE(status) << status.error().message();

    // Every version ran exactly once.
    auto pool = testing::open_pool(path);
    auto migrations = embedded_migrations();
    ASSERT_TRUE(migrations);
    // With five openers, a migration recorded twice would raise the count and a skipped one would
    // lower it. A failed query becomes -1, which no count can equal.
    EXPECT_EQ(pool.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM schema_migrations").value_or(-1),
              static_cast<std::int64_t>(migrations->size()));
    // A row that is not marked successful, or that has a negative execution time, counts as a
    // migration left unfinished.
    EXPECT_EQ(pool.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM schema_migrations WHERE success != 1 OR "
                                              "execution_time < 0")
                  .value_or(-1),
              0);
  }
}

// Nothing the writer does may happen after its runtime is gone: a test that
// follows must not see the last runtime's thread log its exit.
TEST(RuntimeTest, DroppingTheRuntimeJoinsItsWriterFirst) {
  ScratchDir dir;
  Opened opened = open_runtime(dir / "zarvo.db");
  ASSERT_TRUE(opened.runtime) << opened.runtime.error().message();
  // The handle is copied out before the runtime is moved away. It must not keep the writer running
  // once the runtime is replaced.
  DbWriterHandle outliving = opened.runtime->writer;
  base::ScopedLogCapture capture;
  DbState state;
  state.set_runtime(std::move(*opened.runtime));
  // Moving the runtime into the slot must not disturb its writer, so nothing has been logged by
  // this point.
  EXPECT_TRUE(capture.sink().messages_for("db.writer").empty());
  Opened other = open_runtime(dir / "other.db");
  ASSERT_TRUE(other.runtime) << other.runtime.error().message();
  // Opening the second runtime may log as well; clearing here leaves only what the replacement
  // itself causes.
  capture.sink().clear();
  state.set_runtime(std::move(*other.runtime));  // the first runtime's last holder goes
  // The log is read at once, with no wait. The exit message can be relied on here only if
  // set_runtime joined the old writer thread before returning.
  const auto exits = capture.sink().messages_for("db.writer");
  EXPECT_EQ(std::count(exits.begin(), exits.end(), "db writer task exited"), 1);
  // A write through the old handle reports an error and does not hang waiting for a thread that
  // has ended.
  Status late = outliving.write("test.late", std::nullopt, [](DbPool&) { return ok(); });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "db writer queue is closed");
}

TEST(DbStateTest, WaitersAreWokenWhenTheRuntimeIsPublished) {
  ScratchDir dir;
  Opened opened = open_runtime(dir / "zarvo.db");
  ASSERT_TRUE(opened.runtime) << opened.runtime.error().message();

  DbState state;
  EXPECT_EQ(state.try_get_runtime(), nullptr);
  std::atomic<int> served{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    DbState copy = state;  // copies share the slot
    // The thread owns its copy of the state, so it does not depend on the loop variable. Both
    // read_pool and write block until a runtime is published.
    waiters.emplace_back([copy, &served] {
      DbPool pool = copy.read_pool();
      if (pool.fetch_scalar<std::int64_t>("SELECT 1").value_or(0) == 1) ++served;
      Status wrote = copy.write("test.waiter", std::nullopt, [](DbPool& p) -> Status {
        // Random keys keep the three waiters' inserts from colliding with one another.
        return testing::as_status(p.execute("INSERT INTO app_settings (key, value) VALUES (hex(randomblob(8)), 'w')"));
      });
      if (wrote) ++served;
    });
  }
  // No runtime has been published yet, so no waiter can have got past its first call.
  EXPECT_EQ(served.load(), 0);
  state.set_runtime(std::move(*opened.runtime));
  for (auto& t : waiters) t.join();
  // Three waiters each count one read and one write, which gives 6.
  EXPECT_EQ(served.load(), 6);
}

TEST(DbStateTest, WritersFromTheSlotFeedOneQueue) {
  ScratchDir dir;
  Opened opened = open_runtime(dir / "zarvo.db");
  ASSERT_TRUE(opened.runtime) << opened.runtime.error().message();
  DbState state;
  state.set_runtime(std::move(*opened.runtime));
  DbWriterHandle first = state.writer();
  DbWriterHandle second = state.writer();
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    // Jobs 0 and 2 go through the first handle and jobs 1 and 3 through the second. Separate
    // queues could still store all four rows, so the order is recorded inside the jobs themselves.
    auto& writer = i % 2 == 0 ? first : second;
    ZARVO_EXPECT_OK(writer.write_tx("test.order", std::nullopt,
                                     [i, &order](sqlite::Transaction& tx) -> Status {
                                       order.push_back(std::to_string(i));
                                       return testing::as_status(tx.execute("INSERT INTO app_settings (key, value) "
                                                         "VALUES (?, 'x')",
                                                         "k" + std::to_string(i)));
                                     }));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3"}));
  // Reading through the other pool shows that the four transactions were committed and not merely
  // run.
  EXPECT_EQ(state.read_pool()
                .fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'k%'")
                .value(),
            4);
}

}  // namespace
}  // namespace zarvo::db
