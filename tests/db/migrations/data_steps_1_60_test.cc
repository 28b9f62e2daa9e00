// Data steps of migrations 1 to 60, plus the triggers, partial and
// expression indexes that the schema of version 60 holds (cases whose seed
// is empty and whose follow-up SQL exercises the schema).
#include <gtest/gtest.h>

#include "db/migrations/data_step_case.h"

namespace zarvo::db::testing {
namespace {

// The parent row that most scene, transcription and face rows below refer to. It ends with a
// semicolon and a newline so that a case can put more SQL straight after it.
constexpr const char* kOneVideo =
    "INSERT INTO videos (id, file_path, file_name) VALUES ('v1', '/m/a.mp4', 'a.mp4');\n";

// Cases for single migrations, in rising order of version. A seed is written against the schema of
// the version before, so its column names are the ones that held then, not the ones of the latest
// schema. A case without a seed shows what the migration inserts by itself.
std::vector<DataStepCase> early_cases() {
  // Fields a case leaves out keep the defaults of DataStepCase. Designated initialisers must
  // follow the order in which the struct declares its fields, or the case does not compile.
  std::vector<DataStepCase> cases;
  // The database is empty of user rows, so these four queues come from the migration. The icon is
  // compared through hex(), which pins its stored bytes while the expectation stays plain ASCII.
  cases.push_back({
      .name = "review_queues_seeded",
      .version = 5,
      .checks = {{"SELECT id, name, hex(icon), filter_query, sort_order FROM review_queues "
                  "ORDER BY sort_order",
                  {{"needs_transcription", "Needs Transcription", "F09F8E99EFB88F",
                    R"({"speechLikelihood": 0.5})", 10},
                   {"check_faces", "Check Faces", "F09F91A5", R"({"faceCount": 1})", 20},
                   {"long_videos", "Long Videos", "F09F939A", R"({"duration": 600})", 30},
                   {"ready_to_search", "Ready to Search", "E29C85", R"({"status": "completed"})",
                    100}}}},
  });
  // start_time becomes timestamp (12.5 for c1) and summary becomes notes, with a NULL summary
  // staying NULL. The end time, vision description and transcript ids are dropped, and both rows
  // get the color blue. The second check pins the column order of the rebuilt table, and the third
  // its indexes, which a rebuild would lose unless it made them again. Expected times are written
  // as 30.0, not 30, because an INTEGER cell does not match a REAL value.
  cases.push_back({
      .name = "chapters_become_point_markers",
      .version = 7,
      .seed = R"sql(
INSERT INTO videos (id, file_path, file_name) VALUES ('v1', '/m/a.mp4', 'a.mp4');
INSERT INTO chapters (id, video_id, start_time, end_time, title, summary, vision_description, transcript_ids, created_at)
VALUES ('c1', 'v1', 12.5, 20.0, 'Intro', 'hello', 'a desk', '["t1"]', '2024-01-01 00:00:00'),
       ('c2', 'v1', 30.0, 31.0, 'Outro', NULL, NULL, NULL, '2024-01-02 00:00:00');
)sql",
      .checks = {{"SELECT id, video_id, timestamp, title, notes, color, created_at FROM chapters "
                  "ORDER BY id",
                  {{"c1", "v1", 12.5, "Intro", "hello", "blue", "2024-01-01 00:00:00"},
                   {"c2", "v1", 30.0, "Outro", nullptr, "blue", "2024-01-02 00:00:00"}}},
                 {"SELECT group_concat(name, ',') FROM (SELECT name FROM "
                  "pragma_table_info('chapters') ORDER BY cid)",
                  {{"id,video_id,timestamp,title,notes,color,created_at"}}},
                 {"SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'chapters' "
                  "AND name LIKE 'idx_%' ORDER BY name",
                  {{"idx_chapters_timestamp"}, {"idx_chapters_video_id"}}}},
  });
  // Both versions must have the same effect, so one body serves them; the version in the generated
  // test name keeps the two apart.
  for (std::int64_t version : {15, 20}) {
    // Only a1 changes: its filled array becomes '[]'. The empty string, the NULL and the array
    // that is already empty must come through as they were, so the step may not treat these three
    // as the same thing.
    cases.push_back({
        .name = "face_embeddings_emptied",
        .version = version,
        .seed = std::string(kOneVideo) + R"sql(
INSERT INTO face_appearances (id, video_id, timestamp, embedding) VALUES
  ('a1', 'v1', 1.0, '[0.1,0.2]'), ('a2', 'v1', 2.0, ''), ('a3', 'v1', 3.0, NULL), ('a4', 'v1', 4.0, '[]');
)sql",
        .checks = {{"SELECT id, embedding FROM face_appearances ORDER BY id",
                    {{"a1", "[]"}, {"a2", ""}, {"a3", nullptr}, {"a4", "[]"}}}},
    });
  }
  // va lies under both /media/ and /media/holiday/ and must get s2, the longer path. vc shows that
  // letter case does not matter, and vd, which is under no source, keeps NULL. ve is expected
  // under s3 because the underscore in /other_dir/ matches the X, as it does in a LIKE pattern.
  cases.push_back({
      .name = "videos_attached_to_the_longest_matching_source",
      .version = 23,
      .seed = R"sql(
INSERT INTO sources (id, path, label) VALUES
  ('s1', '/media/', 'media'), ('s2', '/media/holiday/', 'holiday'), ('s3', '/other_dir/', 'other');
INSERT INTO videos (id, file_path, file_name) VALUES
  ('va', '/media/holiday/a.mp4', 'a.mp4'),
  ('vb', '/media/b.mp4', 'b.mp4'),
  ('vc', '/MEDIA/HOLIDAY/c.mp4', 'c.mp4'),
  ('vd', '/elsewhere/d.mp4', 'd.mp4'),
  ('ve', '/otherXdir/e.mp4', 'e.mp4');
)sql",
      .checks = {{"SELECT id, source_id FROM videos ORDER BY id",
                  {{"va", "s2"}, {"vb", "s1"}, {"vc", "s2"}, {"vd", nullptr}, {"ve", "s3"}}},
                 {"SELECT count(*) FROM sqlite_master WHERE name = 'idx_videos_source_id'", {{1}}}},
  });
  // The query has no WHERE and the row counts must agree, so this also shows that proxy_settings
  // is the only setting at version 32. The creation time is stamped during the run; it is
  // therefore checked by type and by being less than 60 seconds from now. The two raw strings are
  // joined into one JSON value.
  cases.push_back({
      .name = "proxy_settings_inserted",
      .version = 32,
      .checks = {{"SELECT key, value, typeof(created_at), abs(created_at - unixepoch()) < 60 "
                  "FROM app_settings",
                  {{"proxy_settings",
                    R"({"cacheMode":"auto","cachePercentage":15,"enableLruEviction":true,)"
                    R"("autoProxyThresholdSeqRead":220,"autoProxyThresholdRandomSeek":10})",
                    "integer", 1}}}},
  });
  // The seed sets rowids such as 10, 20 and 7, which plain numbering from 1 would not give, so the
  // check proves that the full-text rows take over the rowid of their source row. NULL texts
  // arrive as empty strings. The last query goes through MATCH to show that the words were indexed
  // and not merely stored.
  cases.push_back({
      .name = "full_text_tables_filled_from_existing_rows",
      .version = 35,
      .seed = R"sql(
INSERT INTO videos (rowid, id, file_path, file_name, title, summary) VALUES
  (10, 'v1', '/m/a.mp4', 'a.mp4', NULL, 'beach sunset'),
  (20, 'v2', '/m/b.mp4', 'b.mp4', 'Birthday', NULL);
INSERT INTO scenes (rowid, id, video_id, start_time, end_time, vision_description, summary) VALUES
  (7, 's1', 'v1', 0.0, 2.0, NULL, 'waves');
INSERT INTO transcriptions (rowid, id, video_id, text, start_time, end_time, speaker) VALUES
  (5, 't1', 'v2', 'happy birthday', 0.0, 1.0, NULL),
  (6, 't2', 'v2', 'thanks', 1.0, 2.0, 'Ann');
)sql",
      .checks = {{"SELECT rowid, id, file_name, title, summary FROM videos_fts ORDER BY rowid",
                  {{10, "v1", "a.mp4", "", "beach sunset"}, {20, "v2", "b.mp4", "Birthday", ""}}},
                 {"SELECT rowid, video_id, vision_description, summary FROM scenes_fts "
                  "ORDER BY rowid",
                  {{7, "v1", "", "waves"}}},
                 {"SELECT rowid, video_id, speaker, text FROM transcriptions_fts ORDER BY rowid",
                  {{5, "v2", "", "happy birthday"}, {6, "v2", "Ann", "thanks"}}},
                 {"SELECT id FROM videos_fts WHERE videos_fts MATCH 'sunset'", {{"v1"}}}},
  });
  // The counter starts at 0 in a row with id 1; later cases count on from that value. The setting
  // is the text false, not a number, and its creation time is tested against the clock.
  cases.push_back({
      .name = "change_log_row_and_read_from_unified_setting",
      .version = 37,
      .checks = {{"SELECT id, version, updated_at IS NOT NULL FROM smart_collection_change_log",
                  {{1, 0, 1}}},
                 {"SELECT value, typeof(created_at), abs(created_at - unixepoch()) < 60 FROM "
                  "app_settings WHERE key = 'partition_read_from_unified'",
                  {{"false", "integer", 1}}}},
  });
  // The counterpart of the case above: a setting that is already there wins over the default. The
  // odd creation time 5 would change if the row were replaced, even by one with the same value.
  cases.push_back({
      .name = "existing_read_from_unified_setting_kept",
      .version = 37,
      .seed = "INSERT INTO app_settings (key, value, created_at) VALUES "
              "('partition_read_from_unified', 'true', 5);",
      .checks = {{"SELECT value, created_at FROM app_settings WHERE key = "
                  "'partition_read_from_unified'",
                  {{"true", 5}}}},
  });
  // Of a and b, equal in frames and times, the older b stays. Scenes without frames are compared
  // at a tenth of a second: c (1.01, 5.02) and d (1.04, 4.96) both give 1.0 and 5.0, so d goes,
  // while e starts at 1.1 and stays. f belongs to another video, and h is older than i. The change
  // log reads 13 from 2 videos inserted, 8 scenes inserted and 3 scenes deleted, and five
  // full-text rows remain, so the deletions must pass through the triggers.
  cases.push_back({
      .name = "duplicate_scenes_removed_before_the_uniqueness_indexes",
      .version = 40,
      .seed = R"sql(
INSERT INTO videos (id, file_path, file_name) VALUES ('v1', '/m/a.mp4', 'a.mp4'), ('v2', '/m/b.mp4', 'b.mp4');
INSERT INTO scenes (id, video_id, start_frame, end_frame, start_time, end_time, created_at) VALUES
  ('a', 'v1', 0, 100, 0.0, 4.0, '2024-01-02 00:00:00'),
  ('b', 'v1', 0, 100, 0.0, 4.0, '2024-01-01 00:00:00'),
  ('c', 'v1', NULL, NULL, 1.01, 5.02, '2024-01-01 00:00:00'),
  ('d', 'v1', NULL, NULL, 1.04, 4.96, '2024-01-01 00:00:00'),
  ('e', 'v1', NULL, NULL, 1.06, 4.96, '2024-01-01 00:00:00'),
  ('f', 'v2', NULL, NULL, 1.01, 5.02, '2024-01-01 00:00:00'),
  ('h', 'v1', 5, NULL, 20.0, 21.0, '2024-01-01 00:00:00'),
  ('i', 'v1', 5, NULL, 20.0, 21.0, '2024-01-03 00:00:00');
)sql",
      .checks = {{"SELECT id FROM scenes ORDER BY id", {{"b"}, {"c"}, {"e"}, {"f"}, {"h"}}},
                 {"SELECT count(*) FROM scenes_fts", {{5}}},
                 {"SELECT version FROM smart_collection_change_log", {{13}}},
                 {"SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE "
                  "'idx_scenes_video_%_uniqueness' ORDER BY name",
                  {{"idx_scenes_video_frame_uniqueness"}, {"idx_scenes_video_time_uniqueness"}}}},
  });
  // The two scenes share frames 0 to 100 but not their times, so the removal of duplicates leaves
  // both and building the unique index then fails. The whole version must be undone: both rows are
  // still there, and the runner of the cases finds no ledger row.
  cases.push_back({
      .name = "same_frame_range_at_different_times_makes_the_frame_index_fail",
      .version = 40,
      .seed = std::string(kOneVideo) + R"sql(
INSERT INTO scenes (id, video_id, start_frame, end_frame, start_time, end_time) VALUES
  ('a', 'v1', 0, 100, 0.0, 4.0), ('b', 'v1', 0, 100, 10.0, 14.0);
)sql",
      .apply_error =
          "UNIQUE constraint failed: scenes.video_id, scenes.start_frame, scenes.end_frame",
      .checks = {{"SELECT id FROM scenes ORDER BY id", {{"a"}, {"b"}}}},
  });
  // v1 and v2 both normalise to /media/clip.mp4, and v1, with the lower rowid, stays. Lowercasing
  // touches ASCII only, so the É of v5 is kept. Foreign keys are off while the runner works, so no
  // cascade helps: the script has to clear the rows of v2 itself. Draft d2 goes with its parts
  // because its seed video is v2, but job j2 survives with a NULL draft. clip1 also survives and
  // loses its candidate, which belonged to v2; clip2 goes with its video and clip3 with its draft.
  cases.push_back({
      .name = "paths_normalised_and_duplicate_videos_removed_with_their_rows",
      .version = 47,
      .seed = R"sql(
INSERT INTO collections (id, name) VALUES ('col', 'C');
INSERT INTO videos (rowid, id, file_path, file_name) VALUES
  (1, 'v1', '/Media/Clip.mp4', 'Clip.mp4'),
  (2, 'v2', '/media/clip.mp4/', 'clip.mp4'),
  (3, 'v3', 'C:\Videos\A.mp4\\', 'A.mp4'),
  (4, 'v4', '\\Server\share\b.mp4', 'b.mp4'),
  (5, 'v5', '/Fotos/Élan.MP4', 'Élan.MP4');
INSERT INTO scenes (id, video_id, start_time, end_time) VALUES ('s1', 'v1', 0, 1), ('s2', 'v2', 0, 1);
INSERT INTO transcriptions (id, video_id, text, start_time, end_time) VALUES ('t2', 'v2', 'x', 0, 1);
INSERT INTO chapters (id, video_id, timestamp, title) VALUES ('c2', 'v2', 1.0, 'c');
INSERT INTO highlights (id, video_id, start_time, end_time) VALUES ('h2', 'v2', 0, 1);
INSERT INTO processing_steps (id, video_id, phase) VALUES ('p2', 'v2', 'x');
INSERT INTO face_appearances (id, video_id, timestamp) VALUES ('fa2', 'v2', 1.0);
INSERT INTO face_embeddings_metadata (face_appearance_id, video_id) VALUES ('fa2', 'v2');
INSERT INTO ingestion_step_checkpoints (id, video_id, step_name, status) VALUES ('k2', 'v2', 'x', 'completed');
INSERT INTO collection_videos (collection_id, video_id) VALUES ('col', 'v1'), ('col', 'v2');
INSERT INTO smart_collection_members (collection_id, video_id) VALUES ('col', 'v2');
INSERT INTO video_scene_data (video_id, scene_count) VALUES ('v2', 1);
INSERT INTO topic_sections (id, video_id, start_time, end_time, title, keywords_json, section_text, created_at, updated_at)
VALUES ('ts2', 'v2', 0, 1, 't', '[]', 'x', 'now', 'now');
INSERT INTO montage_projects (id, name, criteria_json, created_at, updated_at) VALUES ('mp', 'P', '{}', 'now', 'now');
INSERT INTO montage_candidates (id, project_id, video_id, start_time, end_time, score, score_breakdown_json, created_at, updated_at)
VALUES ('mc2', 'mp', 'v2', 0, 1, 0.5, '{}', 'now', 'now');
INSERT INTO montage_drafts (id, seed_moment_id, seed_video_id, duration_preset, generation_mode, created_at, updated_at)
VALUES ('d1', 'm', 'v1', 'short', 'quick_draft', 'now', 'now'), ('d2', 'm', 'v2', 'short', 'quick_draft', 'now', 'now');
INSERT INTO montage_draft_sections (id, draft_id, title, order_index, created_at, updated_at)
VALUES ('sec1', 'd1', 's', 0, 'now', 'now'), ('sec2', 'd2', 's', 0, 'now', 'now');
INSERT INTO montage_draft_clips (id, draft_id, section_id, video_id, candidate_id, start_time, end_time, order_index, created_at, updated_at)
VALUES ('clip1', 'd1', 'sec1', 'v1', 'mc2', 0, 1, 0, 'now', 'now'),
       ('clip2', 'd1', 'sec1', 'v2', NULL, 0, 1, 1, 'now', 'now'),
       ('clip3', 'd2', 'sec2', 'v1', NULL, 0, 1, 0, 'now', 'now');
INSERT INTO montage_draft_versions (id, draft_id, version_number, snapshot_json, created_at) VALUES ('dv2', 'd2', 1, '{}', 'now');
INSERT INTO montage_draft_suggestions (id, draft_id, query, order_index, created_at) VALUES ('ds2', 'd2', 'q', 0, 'now');
INSERT INTO montage_draft_collection_links (draft_id, collection_id, synced_at) VALUES ('d2', 'col', 'now');
INSERT INTO montage_generation_jobs (id, draft_id, job_type, payload_json, created_at) VALUES ('j2', 'd2', 'generate', '{}', 'now');
)sql",
      .checks =
          {{"SELECT id, normalized_file_path FROM videos ORDER BY rowid",
            {{"v1", "/media/clip.mp4"},
             {"v3", R"(c:\videos\a.mp4)"},
             {"v4", R"(/server\share\b.mp4)"},
             {"v5", "/fotos/Élan.mp4"}}},
           {"SELECT (SELECT count(*) FROM scenes WHERE video_id = 'v2') + (SELECT count(*) FROM "
            "transcriptions) + (SELECT count(*) FROM chapters) + (SELECT count(*) FROM highlights)"
            " + (SELECT count(*) FROM processing_steps) + (SELECT count(*) FROM face_appearances)"
            " + (SELECT count(*) FROM face_embeddings_metadata) + (SELECT count(*) FROM "
            "ingestion_step_checkpoints) + (SELECT count(*) FROM smart_collection_members) + "
            "(SELECT count(*) FROM video_scene_data) + (SELECT count(*) FROM topic_sections) + "
            "(SELECT count(*) FROM montage_candidates)",
            {{0}}},
           {"SELECT video_id FROM collection_videos", {{"v1"}}},
           {"SELECT id FROM scenes", {{"s1"}}},
           {"SELECT id FROM videos_fts ORDER BY id", {{"v1"}, {"v3"}, {"v4"}, {"v5"}}},
           {"SELECT id FROM montage_drafts", {{"d1"}}},
           {"SELECT id, candidate_id FROM montage_draft_clips ORDER BY id", {{"clip1", nullptr}}},
           {"SELECT count(*) FROM montage_draft_sections WHERE draft_id = 'd2'", {{0}}},
           {"SELECT (SELECT count(*) FROM montage_draft_versions) + (SELECT count(*) FROM "
            "montage_draft_suggestions) + (SELECT count(*) FROM montage_draft_collection_links)",
            {{0}}},
           {"SELECT id, draft_id FROM montage_generation_jobs", {{"j2", nullptr}}},
           {"SELECT count(*) FROM sqlite_master WHERE name IN "
            "('idx_videos_normalized_file_path_unique', 'idx_videos_normalized_file_path')",
            {{2}}}},
  });
  // The raw paths differ in case, so only the normalised column can clash. The insert supplies
  // that column for v2, while v1 got its value from the migration; the error therefore also proves
  // that the existing row was filled in.
  cases.push_back({
      .name = "unique_normalised_path_refuses_a_second_video_afterwards",
      .version = 47,
      .seed = "INSERT INTO videos (id, file_path, file_name) VALUES ('v1', '/a/b.mp4', 'b.mp4');",
      .after = "INSERT INTO videos (id, file_path, file_name, normalized_file_path) VALUES "
               "('v2', '/A/B.mp4', 'B.mp4', '/a/b.mp4');",
      .after_error = "UNIQUE constraint failed: videos.normalized_file_path",
      .checks = {{"SELECT id FROM videos", {{"v1"}}}},
  });
  // The version number is stored as the text 1, hence the quoted expectation, while the creation
  // time has to be an integer.
  cases.push_back({
      .name = "embedding_index_version_default",
      .version = 51,
      .checks = {{"SELECT value, typeof(created_at), abs(created_at - unixepoch()) < 60 FROM "
                  "app_settings WHERE key = 'embedding_index_version'",
                  {{"1", "integer", 1}}}},
  });
  // A stored version must outlive the migration. Falling back to the default here would replace 3
  // by 1, and the creation time 7 would show a rewritten row.
  cases.push_back({
      .name = "existing_embedding_index_version_kept",
      .version = 51,
      .seed = "INSERT INTO app_settings (key, value, created_at) VALUES "
              "('embedding_index_version', '3', 7);",
      .checks = {{"SELECT value, created_at FROM app_settings WHERE key = "
                  "'embedding_index_version'",
                  {{"3", 7}}}},
  });
  // The exact spellings cancelled and cancelling become canceled. Known statuses are recognised
  // whatever their case and keep their spelling, as Ready, ready and PAUSED show. Everything else
  // here ends as failed: NULL, the empty string, blanks, the unknown bogus, and completed, which
  // is not among the statuses kept. Cancelled with a capital fails too, since the cancel spellings
  // are matched with their case.
  cases.push_back({
      .name = "video_statuses_normalised",
      .version = 56,
      .seed = R"sql(
INSERT INTO videos (id, file_path, file_name, status) VALUES
  ('a', '/a', 'a', 'cancelled'), ('b', '/b', 'b', 'cancelling'), ('c', '/c', 'c', ''),
  ('d', '/d', 'd', NULL), ('e', '/e', 'e', '   '), ('f', '/f', 'f', 'Ready'),
  ('g', '/g', 'g', 'ready'), ('h', '/h', 'h', 'bogus'), ('i', '/i', 'i', 'Cancelled'),
  ('j', '/j', 'j', 'PAUSED'), ('k', '/k', 'k', 'completed'), ('l', '/l', 'l', 'makingsearchable');
)sql",
      .checks = {{"SELECT id, status FROM videos ORDER BY id",
                  {{"a", "canceled"},
                   {"b", "canceled"},
                   {"c", "failed"},
                   {"d", "failed"},
                   {"e", "failed"},
                   {"f", "Ready"},
                   {"g", "ready"},
                   {"h", "failed"},
                   {"i", "failed"},
                   {"j", "PAUSED"},
                   {"k", "failed"},
                   {"l", "makingsearchable"}}}},
  });
  return cases;
}

// The schema of version 60 at work: its triggers and indexes, on rows
// written after the migration.
std::vector<DataStepCase> schema_60_cases() {
  // These cases have no seed: the database is migrated to version 60 and the follow-up SQL then
  // does the work. Where an error is expected, the script stops at the failing statement, and what
  // the earlier statements wrote stays, because no transaction surrounds them. The checks rely on
  // that to show which rows were accepted.
  std::vector<DataStepCase> cases;
  // The triggers count rows, not statements. One video and two scenes give 3, the UPDATE without a
  // WHERE touches both scenes and gives 5, the transcription's insert and delete give 7, and the
  // video's title makes 8.
  cases.push_back({
      .name = "change_log_counts_every_changed_video_scene_and_transcription_row",
      .version = 60,
      .after = std::string(kOneVideo) + R"sql(
INSERT INTO scenes (id, video_id, start_time, end_time) VALUES ('s1', 'v1', 0, 1), ('s2', 'v1', 1, 2);
UPDATE scenes SET summary = 'x';
INSERT INTO transcriptions (id, video_id, text, start_time, end_time) VALUES ('t1', 'v1', 'hi', 0, 1);
DELETE FROM transcriptions;
UPDATE videos SET title = 'T';
)sql",
      .checks = {{"SELECT id, version FROM smart_collection_change_log", {{1, 8}}}},
  });
  // A CHECK constraint keeps the counter to a single row, so code that reads it never has to
  // choose between rows.
  cases.push_back({
      .name = "change_log_holds_only_row_1",
      .version = 60,
      .after = "INSERT INTO smart_collection_change_log (id, version) VALUES (2, 0);",
      .after_error = "CHECK constraint failed",
      .checks = {{"SELECT id FROM smart_collection_change_log", {{1}}}},
  });
  // The join on rowid shows that the index row of s1 still belongs to its scene after the update,
  // and the count of 1 shows that the update replaced the old text and that the deleted s2 left
  // nothing behind. Columns that were never set read as empty strings.
  cases.push_back({
      .name = "full_text_rows_follow_inserts_updates_and_deletes",
      .version = 60,
      .after = std::string(kOneVideo) + R"sql(
INSERT INTO scenes (id, video_id, start_time, end_time, summary) VALUES ('s1', 'v1', 2.5, 3, 'old'), ('s2', 'v1', 4, 5, 'gone');
UPDATE scenes SET summary = 'new' WHERE id = 's1';
DELETE FROM scenes WHERE id = 's2';
INSERT INTO transcriptions (id, video_id, text, start_time, end_time) VALUES ('t1', 'v1', 'hello', 0, 1);
UPDATE videos SET title = 'Trip', summary = 'sea';
)sql",
      .checks = {{"SELECT f.video_id, f.start_time, f.vision_description, f.summary FROM "
                  "scenes_fts f JOIN scenes s ON s.rowid = f.rowid",
                  {{"v1", 2.5, "", "new"}}},
                 {"SELECT count(*) FROM scenes_fts", {{1}}},
                 {"SELECT video_id, speaker, text FROM transcriptions_fts", {{"v1", "", "hello"}}},
                 {"SELECT id, file_name, title, summary FROM videos_fts",
                  {{"v1", "a.mp4", "Trip", "sea"}}}},
  });
  // a rounds to 1.0 and 5.0, b to 1.1 and 5.0, so both fit. c and d are equal in all but their id
  // and are still accepted: with a start frame but no end frame, neither uniqueness index binds
  // them. e rounds to the same pair as a and is refused. SQLite names the index in the message,
  // not the columns, because the index is built on expressions.
  cases.push_back({
      .name = "scenes_without_frames_collide_at_a_tenth_of_a_second",
      .version = 60,
      .after = std::string(kOneVideo) + R"sql(
INSERT INTO scenes (id, video_id, start_time, end_time) VALUES ('a', 'v1', 1.01, 5.02);
INSERT INTO scenes (id, video_id, start_time, end_time) VALUES ('b', 'v1', 1.06, 4.96);
INSERT INTO scenes (id, video_id, start_frame, start_time, end_time) VALUES ('c', 'v1', 30, 1.01, 5.02);
INSERT INTO scenes (id, video_id, start_frame, start_time, end_time) VALUES ('d', 'v1', 30, 1.01, 5.02);
INSERT INTO scenes (id, video_id, start_time, end_time) VALUES ('e', 'v1', 1.04, 4.96);
)sql",
      .after_error = "UNIQUE constraint failed: index 'idx_scenes_video_time_uniqueness'",
      .checks = {{"SELECT id FROM scenes ORDER BY id", {{"a"}, {"b"}, {"c"}, {"d"}}}},
  });
  // c has the frames of a, 0 to 10, and is refused although it lies at 7 to 9 seconds. b has the
  // times of a but lacks a start frame, so it clashes with nothing. Once both frames are set, they
  // alone decide and the times play no part.
  cases.push_back({
      .name = "scenes_with_one_frame_range_collide_whatever_their_times",
      .version = 60,
      .after = std::string(kOneVideo) + R"sql(
INSERT INTO scenes (id, video_id, start_frame, end_frame, start_time, end_time) VALUES ('a', 'v1', 0, 10, 0, 1);
INSERT INTO scenes (id, video_id, end_frame, start_time, end_time) VALUES ('b', 'v1', 10, 0, 1);
INSERT INTO scenes (id, video_id, start_frame, end_frame, start_time, end_time) VALUES ('c', 'v1', 0, 10, 7, 9);
)sql",
      .after_error =
          "UNIQUE constraint failed: scenes.video_id, scenes.start_frame, scenes.end_frame",
      .checks = {{"SELECT id FROM scenes ORDER BY id", {{"a"}, {"b"}}}},
  });
  // Starts of 12.34 and 12.30 both round to 12.3, and the ends are equal, so for this project and
  // video the second window counts as the first one again. Code that inserts candidates has to be
  // ready for this error even when the exact times differ.
  cases.push_back({
      .name = "montage_candidate_windows_collide_at_a_tenth_of_a_second",
      .version = 60,
      .after = std::string(kOneVideo) + R"sql(
INSERT INTO montage_projects (id, name, criteria_json, created_at, updated_at) VALUES ('p', 'P', '{}', 'n', 'n');
INSERT INTO montage_candidates (id, project_id, video_id, start_time, end_time, score, score_breakdown_json, created_at, updated_at)
VALUES ('a', 'p', 'v1', 12.34, 20.0, 0.5, '{}', 'n', 'n');
INSERT INTO montage_candidates (id, project_id, video_id, start_time, end_time, score, score_breakdown_json, created_at, updated_at)
VALUES ('b', 'p', 'v1', 12.30, 20.0, 0.5, '{}', 'n', 'n');
)sql",
      .after_error = "UNIQUE constraint failed: index 'idx_montage_candidates_unique_window'",
      .checks = {{"SELECT id FROM montage_candidates", {{"a"}}}},
  });
  // The finished j1 does not stand in the way of j2, but a queued and a running job for one video
  // exclude each other, so j3 is refused. The check also pins the defaults a new job gets:
  // priority 100, no attempts, at most 5, and a run time of now. No video v1 is written, since the
  // follow-up SQL runs with foreign keys off unless a case asks for them.
  cases.push_back({
      .name = "one_active_ingestion_job_per_video",
      .version = 60,
      .after = R"sql(
INSERT INTO ingestion_jobs (id, video_id, file_path, options_json, state) VALUES ('j1', 'v1', '/a', '{}', 'succeeded');
INSERT INTO ingestion_jobs (id, video_id, file_path, options_json, state) VALUES ('j2', 'v1', '/a', '{}', 'queued');
INSERT INTO ingestion_jobs (id, video_id, file_path, options_json, state) VALUES ('j3', 'v1', '/a', '{}', 'running');
)sql",
      .after_error = "UNIQUE constraint failed: ingestion_jobs.video_id",
      .checks = {{"SELECT id, priority, attempts, max_attempts, abs(run_after_ts - unixepoch()) < "
                  "60 FROM ingestion_jobs ORDER BY id",
                  {{"j1", 100, 0, 5, 1}, {"j2", 100, 0, 5, 1}}}},
  });
  // a and b can stand side by side, as one has no video and the other has v1. c repeats a with a
  // NULL video and must be refused. A unique index on the plain columns would let it in, because
  // SQLite treats NULLs there as different from each other, so the index has to be built on an
  // expression.
  cases.push_back({
      .name = "search_queries_one_row_per_normalised_query_and_video",
      .version = 60,
      .after = R"sql(
INSERT INTO search_queries (id, query, normalized_query, video_id, last_used_at, created_at) VALUES ('a', 'Dog', 'dog', NULL, 1, 1);
INSERT INTO search_queries (id, query, normalized_query, video_id, last_used_at, created_at) VALUES ('b', 'dog', 'dog', 'v1', 1, 1);
INSERT INTO search_queries (id, query, normalized_query, video_id, last_used_at, created_at) VALUES ('c', 'DOG', 'dog', NULL, 1, 1);
)sql",
      .after_error = "UNIQUE constraint failed: index 'idx_search_queries_unique_key'",
      .checks = {{"SELECT id FROM search_queries ORDER BY id", {{"a"}, {"b"}}}},
  });
  // Foreign keys are switched on here because cascades do nothing without them. The face is
  // deleted first, while an appearance still refers to it, so that deletion must be allowed as
  // well. Counts cannot be negative, so a sum of 0 proves that each table is empty, the full-text
  // table included. The photo counts as the video's row through its stack_id, v1.
  cases.push_back({
      .name = "deleting_a_video_removes_its_rows",
      .version = 60,
      .after = std::string(kOneVideo) + R"sql(
INSERT INTO publishers (id, name) VALUES ('p', 'P');
INSERT INTO faces (id) VALUES ('f');
INSERT INTO face_appearances (id, video_id, face_id, timestamp) VALUES ('fa', 'v1', 'f', 1);
INSERT INTO face_embeddings_metadata (face_appearance_id, video_id) VALUES ('fa', 'v1');
INSERT INTO chapters (id, video_id, timestamp, title) VALUES ('c', 'v1', 1, 't');
INSERT INTO stack_photos (id, stack_id, file_path, file_name) VALUES ('ph', 'v1', '/p', 'p');
INSERT INTO moment_beats (id, video_id, start_time, end_time, text, source_transcription_ids_json, clarity, novelty,
  reaction, decision_likelihood, risk, audio_quality, confidence, silence_ratio, low_signal_score, triage_score, auto_bucket)
VALUES ('b', 'v1', 0, 1, 'x', '[]', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'skipped');
DELETE FROM faces;
DELETE FROM videos;
)sql",
      .after_foreign_keys = ForeignKeys::kOn,
      .checks = {{"SELECT (SELECT count(*) FROM face_appearances) + (SELECT count(*) FROM "
                  "face_embeddings_metadata) + (SELECT count(*) FROM chapters) + (SELECT count(*) "
                  "FROM stack_photos) + (SELECT count(*) FROM moment_beats) + (SELECT count(*) "
                  "FROM videos_fts)",
                  {{0}}}},
  });
  return cases;
}

// Holds no state of its own: each test gets one DataStepCase as its parameter and works on a
// database of its own, so cases cannot influence each other and may run in any order.
class EarlyDataStepTest : public ::testing::TestWithParam<DataStepCase> {};

// The shared runner does all the checking, so a new case needs only another entry in one of the
// two functions above.
TEST_P(EarlyDataStepTest, SeedApplyAndCompare) { run_data_step_case(GetParam()); }

// Names must be unique within a suite, or GoogleTest stops at start-up. The version is part of the
// name, so face_embeddings_emptied can be used twice, as V15_face_embeddings_emptied and
// V20_face_embeddings_emptied.
INSTANTIATE_TEST_SUITE_P(DataSteps, EarlyDataStepTest, ::testing::ValuesIn(early_cases()),
                         [](const auto& info) { return data_step_case_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Schema60, EarlyDataStepTest, ::testing::ValuesIn(schema_60_cases()),
                         [](const auto& info) { return data_step_case_name(info.param); });

}  // namespace
}  // namespace zarvo::db::testing
