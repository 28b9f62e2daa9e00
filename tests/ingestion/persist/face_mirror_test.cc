/*
 * Checks that the face vectors kept in a separate store follow the face rows in the database, also
 * when a step between them fails. An import writes the rows and a repair job in one transaction,
 * then deletes the old vectors, stores the new ones and removes the job. If the store fails or the
 * process dies after the commit, the job remains and replaying its payload finishes the work. The
 * tests break each stage in turn and compare the store, the rows and the job with those of a clean
 * import.
 */
#include "ingestion/persist/face_mirror.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "db/records/library_reads.h"
#include "db/runtime.h"
#include "ingestion/persist/face_rows.h"
#include "support/scratch_library.h"
#include "support/status_macros.h"
#include "support/table_dump.h"

namespace zarvo::ingestion::persist {
namespace {

using records::FaceAppearance;
using EmbeddingMap = std::map<std::string, std::vector<float>>;

// The same seed gives the same vector and nearby seeds give different ones, so a comparison tells
// whose vector was stored. For seed 1 the first value is 7/97, for seed 2 it is 14/97.
std::vector<float> embedding_for(int seed) {
  std::vector<float> values(512);
  for (int i = 0; i < 512; ++i) values[i] = static_cast<float>((seed * 7 + i) % 97) / 97.0f;
  return values;
}

FaceAppearance appearance(std::string id, double t, int seed, std::optional<std::string> face_id = "f1") {
  FaceAppearance a;
  a.id = std::move(id);
  a.timestamp = t;
  a.face_id = std::move(face_id);
  a.bounding_box = {0.1f, 0.2f, 0.3f, 0.4f};
  a.embedding = embedding_for(seed);
  // Built from a.id because the parameter id was moved from above and no longer holds the text.
  a.image_path = "/faces/" + a.id + ".jpg";
  a.source_frame_path = "/frames/" + a.id + ".jpg";
  a.confidence = 0.9f;
  return a;
}

// The real store with switches that make its calls fail.
struct SwitchableStore {
  bool fail_delete = false;
  bool fail_store = false;
  std::function<void()> after_delete;

  // The returned functions hold a pointer to this object, so it must outlive them, and they read
  // the switches when called. A switch changed after seam() therefore still takes effect. The
  // calls that are not replaced stay those of the real store.
  FaceVectorStore seam() {
    FaceVectorStore real = real_face_vector_store();
    FaceVectorStore store = real;
    store.delete_for_video = [this, real](const std::filesystem::path& path, std::string_view video_id,
                                          const std::optional<vector::FaceEmbeddingDeleteScope>& scope) -> Status {
      if (fail_delete) return make_error("vector store is read-only");
      ZARVO_TRY(real.delete_for_video(path, video_id, scope));
      // Runs only once the real delete has succeeded, which places it exactly between the delete
      // and the store.
      if (after_delete) after_delete();
      return ok();
    };
    store.store = [this, real](const std::filesystem::path& path,
                               const std::vector<vector::FaceEmbeddingRecord>& records) -> Status {
      if (fail_store) return make_error("disk full");
      return real.store(path, records);
    };
    return store;
  }
};

// One face import on `pool`: prepare, rows in a transaction, commit, then
// the work after the commit.
Status run_face_import(db::DbPool& pool, const std::vector<FaceAppearance>& appearances, FaceVectorStore store,
                       ImportScope scope = {}) {
  base::ScopedConsoleCapture quiet;
  PersistPlan plan;
  plan.faces = true;
  records::IngestionOptions options;
  ImportSnapshot snapshot;
  snapshot.face_appearances = appearances;
  auto group = make_face_import_group(std::move(store));
  // Comes before the transaction is opened. It gets the pool, while write_rows gets the
  // transaction.
  ZARVO_TRY(group->prepare(ImportPrepareContext{pool, "v1", "/videos/v1.mp4", scope, plan, options, snapshot}));
  {
    // The block ends the transaction's life before the work after the commit starts. A failure in
    // write_rows returns before commit(), so no rows are kept.
    ZARVO_ASSIGN_OR_RETURN(auto tx, pool.begin());
    ImportProgress progress(appearances.size(), nullptr);
    ZARVO_TRY(group->write_rows(ImportTxContext{tx, "v1", scope, plan, options, snapshot, progress}));
    ZARVO_TRY(tx.commit());
  }
  const ImportDbRoute route = ImportDbRoute::direct(pool);
  // Failures of the vector store do not show in this status: the tests expect success with both
  // switches on. They must be looked for in the repair tables and the events.
  return group->after_commit(ImportPostCommitContext{route, "v1", "/videos/v1.mp4", scope, plan, options, snapshot});
}

class FaceMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.ok());
    library_.add_video("v1");
    auto path = db::resolve_lancedb_path_from_db(library_.pool());
    ASSERT_TRUE(path);
    lancedb_ = *path;
  }

  // Lists the ids first and then fetches their vectors, so what is returned is what the store
  // really holds for v1. An empty list returns early.
  EmbeddingMap stored_vectors() {
    auto ids = real_face_vector_store().list_appearance_ids(lancedb_, "v1");
    EXPECT_TRUE(ids) << ids.error().message();
    EmbeddingMap out;
    if (!ids || ids->empty()) return out;
    auto found = vector::get_embeddings_for_appearance_ids(lancedb_, *ids);
    EXPECT_TRUE(found) << found.error().message();
    for (auto& [id, stored] : *found) out[id] = stored.embedding;
    // The map holds one entry per id, so an id listed twice makes the list longer than the map.
    EXPECT_EQ(out.size(), ids->size()) << "an appearance has two vectors";
    return out;
  }

  // The expected content of the store: an appearance without an embedding has a row but no vector,
  // so it is left out.
  static EmbeddingMap vectors_of(const std::vector<FaceAppearance>& list) {
    EmbeddingMap out;
    for (const auto& a : list) {
      if (!a.embedding.empty()) out[a.id] = a.embedding;
    }
    return out;
  }

  struct RepairRow {
    std::string table;
    std::string id;
    std::string state;
    std::int64_t attempts = 0;
    std::string payload;
  };
  // Reads both places a job can be in, the jobs table and the outbox that takes it when the first
  // refuses. Each row notes its table so that a test can tell them apart.
  std::vector<RepairRow> repair_rows() {
    std::vector<RepairRow> rows;
    for (std::string table : {"repair_jobs", "repair_job_outbox"}) {
      auto found = library_.pool().fetch_all("SELECT id, state, attempts, payload_json FROM " + table +
                                             " WHERE kind = 'face_embedding_sync' AND entity_id = 'v1'");
      EXPECT_TRUE(found);
      if (!found) continue;
      for (const auto& r : *found) {
        rows.push_back({table, *r.get<std::string>("id"), *r.get<std::string>("state"),
                        *r.get<std::int64_t>("attempts"), *r.get<std::string>("payload_json")});
      }
    }
    return rows;
  }

  // Ordered by id, which gives the events in the order the tests compare them.
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    auto rows = library_.pool().fetch_all(
        "SELECT event_type, details_json FROM observability_events WHERE video_id = 'v1' ORDER BY id");
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) {
      out.emplace_back(*r.get<std::string>("event_type"),
                       nlohmann::json::parse(*r.get<std::string>("details_json")));
    }
    return out;
  }

  std::int64_t count(std::string_view sql) { return *library_.pool().fetch_scalar<std::int64_t>(sql); }

  testing::ScratchLibrary library_;
  std::filesystem::path lancedb_;
};

TEST_F(FaceMirrorTest, ACleanImportMirrorsTheVectorsAndLeavesNoRepairRow) {
  const std::vector<FaceAppearance> old = {appearance("old", 5, 1)};
  ZARVO_ASSERT_OK(run_face_import(library_.pool(), old, real_face_vector_store()));
  // Covers the odd appearances: "b" has no face id but still gets its vector, and "no-vector" gets
  // a row only. That makes 3 rows and 2 vectors, with nothing left of "old".
  std::vector<FaceAppearance> fresh = {appearance("a", 1, 2), appearance("b", 2, 3, std::nullopt),
                                       appearance("no-vector", 3, 4)};
  fresh[2].embedding.clear();
  ZARVO_ASSERT_OK(run_face_import(library_.pool(), fresh, real_face_vector_store()));
  EXPECT_EQ(stored_vectors(), vectors_of(fresh));
  EXPECT_TRUE(repair_rows().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_appearances"), 3);

  // The finished repair row is removed without zeroing its pages; the pooled
  // connections keep the library's own secure-delete setting afterwards.
  auto fresh_connection = library_.open_connection();
  ASSERT_TRUE(fresh_connection);
  ZARVO_ASSERT_OK_AND_ASSIGN(auto library_setting,
                             fresh_connection->fetch_scalar<std::int64_t>("PRAGMA secure_delete"));
  // The leases are held together, so each is a different connection. Handing one back before
  // taking the next could return the same connection and miss one whose setting was changed.
  std::vector<db::PooledConnection> leases;
  for (int i = 0; i < 4; ++i) {
    ZARVO_ASSERT_OK_AND_ASSIGN(auto lease, library_.pool().acquire());
    leases.push_back(std::move(lease));
  }
  for (auto& lease : leases) {
    EXPECT_EQ(*lease.connection().fetch_scalar<std::int64_t>("PRAGMA secure_delete"), library_setting);
  }
}

TEST_F(FaceMirrorTest, AFailedMirrorKeepsItsRepairRowAndReplayFinishesTheJob) {
  struct Case {
    std::string name;
    bool fail_delete;
    bool fail_store;
    bool refuse_jobs;
    // The stages expected in the failure event, in the order they were tried. Where both fail both
    // are listed, so a failed delete must not stop the attempt to store.
    std::vector<std::string> stages;
    // The table and the disposition are separate because the names differ: the outbox table is
    // repair_job_outbox, but the event says "outbox".
    std::string table;
    std::string disposition;
  };
  const std::vector<Case> cases = {
      {"delete fails", true, false, false, {"delete"}, "repair_jobs", "repair_jobs"},
      {"store fails", false, true, false, {"store"}, "repair_jobs", "repair_jobs"},
      {"both fail", true, true, false, {"delete", "store"}, "repair_jobs", "repair_jobs"},
      {"jobs table refuses", false, true, true, {"store"}, "repair_job_outbox", "outbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new library for each case, so the trigger, the jobs and the events of one case cannot
    // reach the next.
    testing::ScratchLibrary library;
    library.add_video("v1");
    db::DbPool& pool = library.pool();
    const auto lancedb = *db::resolve_lancedb_path_from_db(pool);
    ZARVO_ASSERT_OK(run_face_import(pool, {appearance("old", 5, 1), appearance("gone", 6, 2)},
                                    real_face_vector_store()));
    // Set only after the clean import, so that it affects just the import under test.
    if (c.refuse_jobs) {
      library.run("CREATE TRIGGER refuse_jobs BEFORE INSERT ON repair_jobs BEGIN SELECT RAISE(ABORT, 'no'); END");
    }
    SwitchableStore store{c.fail_delete, c.fail_store, nullptr};
    // "old" returns with seed 7 in place of 1, so a vector that was not replaced can be told from
    // the new one, and "gone" is absent and must disappear.
    const std::vector<FaceAppearance> fresh = {appearance("old", 5, 7), appearance("new", 8, 8)};
    // The import succeeds although the mirror fails: the rows are already committed, and the job
    // is what remains to be done.
    ZARVO_ASSERT_OK(run_face_import(pool, fresh, store.seam()));

    // The rows committed; the repair row stays with the whole sync.
    EXPECT_EQ(*pool.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM face_appearances"), 2);
    auto row = pool.fetch_one(fmt::format("SELECT id, payload_json FROM {} WHERE entity_id = 'v1'", c.table));
    ASSERT_TRUE(row) << row.error().message();
    const std::string repair_id = *row->get<std::string>("id");
    ZARVO_ASSERT_OK_AND_ASSIGN(auto payload, read_face_embedding_sync_repair_payload(*row->get<std::string>("payload_json")));
    EXPECT_EQ(payload.records.size(), 2u);
    EXPECT_EQ(payload.lancedb_path, lancedb.string());

    auto logged = pool.fetch_all(
        "SELECT event_type, severity, details_json FROM observability_events WHERE video_id = 'v1' ORDER BY id");
    ASSERT_TRUE(logged);
    // Exactly two events: the failed sync, then the track rebuild that was skipped because of it.
    ASSERT_EQ(logged->size(), 2u);
    EXPECT_EQ(*(*logged)[0].get<std::string>("event_type"), "face_embedding_sync_partial_failure");
    const auto details = nlohmann::json::parse(*(*logged)[0].get<std::string>("details_json"));
    std::vector<std::string> stages;
    for (const auto& f : details["failures"]) stages.push_back(f["stage"]);
    EXPECT_EQ(stages, c.stages);
    EXPECT_EQ(details["repairDisposition"], c.disposition);
    EXPECT_EQ(details["repairId"], repair_id);
    EXPECT_EQ(details["repairPersisted"], true);
    EXPECT_EQ(*(*logged)[1].get<std::string>("event_type"), "face_track_rebuild_skipped");

    // Replayed, the payload gives exactly the vectors of a clean import.
    ZARVO_ASSERT_OK(replay_face_embedding_sync(pool, payload));
    auto ids = real_face_vector_store().list_appearance_ids(lancedb, "v1");
    ASSERT_TRUE(ids);
    // Sorted first, so the order in which the store lists its ids does not matter.
    std::sort(ids->begin(), ids->end());
    EXPECT_EQ(*ids, (std::vector<std::string>{"new", "old"}));
    auto found = vector::get_embeddings_for_appearance_ids(lancedb, *ids);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["old"].embedding, embedding_for(7));
    // Replaying again changes nothing.
    ZARVO_ASSERT_OK(replay_face_embedding_sync(pool, payload));
    EXPECT_EQ(real_face_vector_store().list_appearance_ids(lancedb, "v1")->size(), 2u);

    // A second failure resets the same job.
    library.run(fmt::format("UPDATE {} SET state = 'failed', attempts = 3", c.table));
    ZARVO_ASSERT_OK(run_face_import(pool, fresh, store.seam()));
    auto again = pool.fetch_one(fmt::format("SELECT id, state, attempts FROM {} WHERE entity_id = 'v1'", c.table));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->get<std::string>("id"), repair_id);
    EXPECT_EQ(*again->get<std::string>("state"), "queued");
    EXPECT_EQ(*again->get<std::int64_t>("attempts"), 0);
  }
}

// Without a stored job a later failure could not be repaired, so the import must fail as a whole.
// The triggers use different texts, and "never" in the error shows that the outbox was tried last.
TEST_F(FaceMirrorTest, BothRepairTablesRefusingCommitsNothing) {
  ZARVO_ASSERT_OK(run_face_import(library_.pool(), {appearance("old", 5, 1)}, real_face_vector_store()));
  library_.run("CREATE TRIGGER refuse_jobs BEFORE INSERT ON repair_jobs BEGIN SELECT RAISE(ABORT, 'no'); END");
  library_.run(
      "CREATE TRIGGER refuse_outbox BEFORE INSERT ON repair_job_outbox BEGIN SELECT RAISE(ABORT, 'never'); END");
  auto connection = library_.open_connection();
  // Taken after the triggers are in place, so the two dumps can differ only by what the import
  // itself wrote.
  const std::string before = testing::dump_all_tables(*connection);
  const Status refused = run_face_import(library_.pool(), {appearance("new", 8, 8)}, real_face_vector_store());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Failed to persist face embedding repair job: never"))
      << refused.error().message();
  EXPECT_EQ(testing::dump_all_tables(*connection), before);
  // The old vector is still there, which shows that the store is not touched before the rows are
  // committed.
  EXPECT_EQ(stored_vectors(), vectors_of({appearance("old", 5, 1)}));
}

TEST_F(FaceMirrorTest, AWindowedImportKeepsVectorsOutsideTheWindow) {
  ZARVO_ASSERT_OK(run_face_import(library_.pool(), {appearance("early", 10, 1), appearance("late", 70, 2)},
                                  real_face_vector_store()));
  library_.run("INSERT INTO face_appearances (id, video_id, timestamp, is_manual) VALUES ('manual', 'v1', 30, 1)");
  ImportScope scope;
  // The window runs from 60 s onwards: "late" at 70 is replaced by "new" at 90, while "early" at
  // 10 and the manual row at 30 lie before it and stay.
  scope.window_start = 60;
  ZARVO_ASSERT_OK(run_face_import(library_.pool(), {appearance("new", 90, 3)}, real_face_vector_store(), scope));
  EXPECT_EQ(stored_vectors(), vectors_of({appearance("early", 10, 1), appearance("new", 90, 3)}));
  // The first count proves that the three expected rows exist, the second that there are no
  // others.
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_appearances WHERE id IN ('early', 'manual', 'new')"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_appearances"), 3);
}

TEST_F(FaceMirrorTest, AnUnrepairedSyncRidesAlongWithTheNextImport) {
  // Only the store fails, so the first import leaves no vectors at all and a job that owes "early"
  // and "late".
  SwitchableStore failing{false, true, nullptr};
  ZARVO_ASSERT_OK(run_face_import(library_.pool(), {appearance("early", 10, 1), appearance("late", 70, 2)},
                                  failing.seam()));
  ASSERT_EQ(repair_rows().size(), 1u);
  // A later run of 60 s onwards must not lose the early vector still owed.
  ImportScope scope;
  scope.window_start = 60;
  ZARVO_ASSERT_OK(run_face_import(library_.pool(), {appearance("new", 90, 3)}, real_face_vector_store(), scope));
  // "early" can only come from the waiting job, as its time lies outside the new import's window.
  // "late" was replaced in the window and must not come back with it. The merged job is then
  // finished and gone.
  EXPECT_EQ(stored_vectors(), vectors_of({appearance("early", 10, 1), appearance("new", 90, 3)}));
  EXPECT_TRUE(repair_rows().empty());
}

TEST_F(FaceMirrorTest, ReplayDropsVectorsOfVanishedRowsOnly) {
  ZARVO_ASSERT_OK(run_face_import(library_.pool(), {appearance("a", 1, 1), appearance("b", 2, 2)},
                                  real_face_vector_store()));
  library_.run("DELETE FROM face_appearances WHERE id = 'b'");
  // The payload names only "b", whose row was deleted above. Replay must not bring its vector
  // back, and must leave the vector of "a" alone, although the payload does not mention it.
  runtime::FaceEmbeddingSyncRepairPayloadV1 payload;
  payload.video_id = "v1";
  payload.lancedb_path = lancedb_.string();
  payload.records.push_back({"b", "v1", std::nullopt, "f1", 2, std::nullopt, embedding_for(2)});
  ZARVO_ASSERT_OK(replay_face_embedding_sync(library_.pool(), payload));
  EXPECT_EQ(stored_vectors(), vectors_of({appearance("a", 1, 1)}));
}

TEST_F(FaceMirrorTest, ALargeSyncIsStoredAsThePayloadsOwnText) {
  runtime::FaceEmbeddingSyncRepairPayloadV1 payload;
  payload.video_id = "v1";
  // The path holds text that looks like the start of the records array. Code that looked for that
  // marker in the finished text could cut it in the wrong place.
  payload.video_path = "/videos/\"records\":[x].mp4";
  payload.lancedb_path = lancedb_.string();
  for (int i = 0; i < 4500; ++i) {
    payload.records.push_back({"a" + std::to_string(i), "v1", std::nullopt, "f", i * 0.5, std::nullopt,
                               std::vector<float>(8, static_cast<float>(i) / 7.0f)});
  }
  ZARVO_ASSERT_OK_AND_ASSIGN(auto queued, enqueue_face_embedding_sync_job_durable_with_pool(library_.pool(), payload));
  EXPECT_EQ(queued.disposition, RepairDisposition::kRepairJobs);
  auto stored = library_.pool().fetch_scalar<std::string>("SELECT payload_json FROM repair_jobs WHERE id = ?", queued.id);
  ASSERT_TRUE(stored);
  // Compared through a plain bool, so a failure does not print two texts of 4500 records each.
  EXPECT_TRUE(*stored == runtime::to_json_text(payload));
}

TEST(FaceRepairPayloadTest, ReadsWhatTheWriterWrites) {
  runtime::FaceEmbeddingSyncRepairPayloadV1 payload;
  payload.video_id = "v1";
  payload.video_path = "/videos/v1.mp4";
  payload.lancedb_path = "/lib/lancedb";
  payload.records.push_back({"a", "v1", std::nullopt, "f", 1.5, std::nullopt, {0.5f, 0.25f}});
  // The record without a face id and with an empty embedding checks that absent values come back
  // as absent.
  payload.records.push_back({"b", "v1", std::nullopt, std::nullopt, 2, std::nullopt, {}});
  ZARVO_ASSERT_OK_AND_ASSIGN(auto read, read_face_embedding_sync_repair_payload(runtime::to_json_text(payload)));
  EXPECT_EQ(read.video_path, payload.video_path);
  ASSERT_EQ(read.records.size(), 2u);
  EXPECT_EQ(read.records[0].embedding, payload.records[0].embedding);
  EXPECT_EQ(read.records[0].face_id, "f");
  EXPECT_EQ(read.records[1].face_id, std::nullopt);
  // Not set above, so this is the payload's default surviving the round trip.
  EXPECT_TRUE(read.rebuild_tracks);

  // The whole payload is written straight into one text; it must read as the
  // record writer's texts in the payload's frame.
  payload.video_path = "/videos/\"quoted\"\n.mp4";
  // Values at the edges of float formatting: a tiny and a large exponent, a negative zero and an
  // infinity. The expected text takes each record from the record writer, so the test demands that
  // both writers agree, whatever form these values take.
  payload.records[1].embedding = {1e-7f, 123456792.0f, -0.0f, std::numeric_limits<float>::infinity(), 3e38f};
  std::string expected = R"({"version":1,"videoId":"v1","videoPath":"/videos/\"quoted\"\n.mp4",)"
                         R"("lancedbPath":"/lib/lancedb","records":[)";
  expected += runtime::to_json_text(payload.records[0]) + "," + runtime::to_json_text(payload.records[1]);
  expected += R"(],"rebuildTracks":true})";
  EXPECT_EQ(runtime::to_json_text(payload), expected);

  // The error names videoPath, the first field the text lacks, though others are absent too.
  const auto missing = read_face_embedding_sync_repair_payload(R"({"version":1,"videoId":"v"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `videoPath`"), std::string::npos) << missing.error().message();
}

// The import process dies (kill -9) between removing the video's old
// vectors and storing the new ones; the repair row written with the rows
// carries the job across the restart.
TEST_F(FaceMirrorTest, AnImportKilledBetweenDeleteAndStoreIsRepairedAfterRestart) {
  const std::vector<FaceAppearance> fresh = {appearance("x", 1, 5), appearance("y", 2, 6)};
  const std::filesystem::path db_path = library_.db_path();
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Only this thread exists here: open everything anew, touch nothing of
    // the parent's, never return into the test framework.
    auto pool = db::DbPool::create(db_path, db::library_connection_options(), db::PoolOptions{});
    // Each exit code stands for a point that should not be reached that way: 2 for the pool, 3 for
    // the first import, 4 for surviving the kill. _exit runs no destructors or exit handlers, so
    // the child does not tear down the library that the parent goes on using.
    if (!pool) ::_exit(2);
    if (!run_face_import(*pool, {appearance("stale", 9, 9)}, real_face_vector_store())) ::_exit(3);
    // SIGKILL cannot be caught, so no cleanup code runs. It strikes after the old vectors are
    // deleted and before the new ones are stored.
    SwitchableStore dying{false, false, [] { ::raise(SIGKILL); }};
    (void)run_face_import(*pool, fresh, dying.seam());
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WTERMSIG is meaningful only for a child ended by a signal. If it exited instead, the message
  // gives the code that tells how far it came.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_TRUE(stored_vectors().empty());  // deleted, never stored
  const auto rows = repair_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].table, "repair_jobs");
  // Only what the child had committed to disk is used from here on, read through the parent's
  // pool, as it would be after a restart.
  ZARVO_ASSERT_OK_AND_ASSIGN(auto payload, read_face_embedding_sync_repair_payload(rows[0].payload));
  ZARVO_ASSERT_OK(replay_face_embedding_sync(library_.pool(), payload));
  EXPECT_EQ(stored_vectors(), vectors_of(fresh));
}

}  // namespace
}  // namespace zarvo::ingestion::persist
