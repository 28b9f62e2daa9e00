// Data steps of migrations 61 to 123: table rebuilds that must keep every
// row and column, backfills of new columns, and rows derived from older
// tables.
#include <gtest/gtest.h>

#include "db/migrations/data_step_case.h"

namespace zarvo::db::testing {
namespace {

// Times a migration stamps with "now", checked by their shape.
#define NOW_TEXT \
  " GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"
// This shape differs from NOW_TEXT by the T, the three millisecond digits and the closing Z. GLOB
// must match the whole string, so a time in the other shape yields 0 instead of 1. The literal
// begins with a space because it is pasted straight after a column name or a CASE result inside
// the SELECT text.
#define NOW_ISO                                                                         \
  " GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]." \
  "[0-9][0-9][0-9]Z'"

// Parent row for seeds whose child tables carry a video_id. It ends in a semicolon so that more
// statements can follow it, and it is a std::string rather than a literal so that `kV1 + "..."`
// compiles. kSegmentSeed further down is built from it during static initialisation, so this
// definition has to stay above that one.
const std::string kV1 =
    "INSERT INTO videos (id, file_path, file_name) VALUES ('v1', '/m/v1.mp4', 'v1.mp4');\n";

// Seeds here are written against the schema as it stands before the migration under test, so a
// column which that migration adds may appear in `after` or `checks` but not in `seed`. Designated
// initialisers must follow the declaration order of DataStepCase, and a field left out keeps its
// default.
std::vector<DataStepCase> backfill_cases() {
  std::vector<DataStepCase> cases;
  // Both rows end up enabled, but only the one whose status was 'disabled' needs a full rebuild:
  // v1 turns 'dirty' with dirty_full 1, and its window 1.0 to 2.0 is cleared because a full pass
  // replaces a partial one. v2 was 'ready', so it keeps its status and its window 3.0 to 4.0.
  cases.push_back({
      .name = "triage_switched_on_disabled_rows_become_dirty_full",
      .version = 62,
      .seed = kV1 + R"sql(
INSERT INTO videos (id, file_path, file_name) VALUES ('v2', '/m/v2.mp4', 'v2.mp4');
INSERT INTO video_moment_triage_settings (video_id, enabled, status, dirty_full, dirty_from_time, dirty_to_time, updated_at)
VALUES ('v1', 0, 'disabled', 0, 1.0, 2.0, '2000-01-01 00:00:00'),
       ('v2', 0, 'ready', 0, 3.0, 4.0, '2000-01-01 00:00:00');
)sql",
      .checks = {{"SELECT video_id, enabled, status, dirty_full, dirty_from_time, dirty_to_time, "
                  "updated_at" NOW_TEXT " FROM video_moment_triage_settings ORDER BY video_id",
                  {{"v1", 1, "dirty", 1, nullptr, nullptr, 1},
                   {"v2", 1, "ready", 0, 3.0, 4.0, 1}}}},
  });
  // The two columns fall back differently. last_seen_at takes updated_at, then created_at: s2 has
  // no updated_at and gets 2020-02-02, even though it was scanned in 2022. last_successful_scan_at
  // takes last_scanned first, so s2 gets 2022-01-01, while s1 was never scanned and falls back to
  // its updated_at of 2021-01-01.
  cases.push_back({
      .name = "source_seen_and_scan_times_backfilled_videos_available",
      .version = 63,
      .seed = kV1 + R"sql(
INSERT INTO sources (id, path, label, last_scanned, created_at, updated_at) VALUES
 ('s1', '/a', 'A', NULL, '2020-01-01 00:00:00', '2021-01-01 00:00:00'),
 ('s2', '/b', 'B', '2022-01-01 00:00:00', '2020-02-02 00:00:00', NULL);
)sql",
      .checks = {{"SELECT id, last_seen_at, last_successful_scan_at FROM sources ORDER BY id",
                  {{"s1", "2021-01-01 00:00:00", "2021-01-01 00:00:00"},
                   {"s2", "2020-02-02 00:00:00", "2022-01-01 00:00:00"}}},
                 {"SELECT id, availability_status FROM videos", {{"v1", "available"}}}},
  });
  // Three of five rows qualify. The status match ignores case (v1 is 'READY'), v3 is dropped for a
  // blank path and v4 for its status. Creation times arrive in three forms: epoch 1700000000
  // becomes '2023-11-14 22:13:20', text is kept as it is, and NULL becomes the current time. That
  // last value can't be known ahead, so the CASE returns the shape test for v5 only. Variant ids
  // are generated, hence only their length of 32 is compared.
  cases.push_back({
      .name = "ready_legacy_proxies_become_default_proxy_variants",
      .version = 67,
      .seed = R"sql(
INSERT INTO videos (id, file_path, file_name, proxy_status, proxy_path, proxy_size_bytes, proxy_created_at) VALUES
 ('v1', '/m/1', '1', 'READY', '/p/1.mp4', 10, 1700000000),
 ('v2', '/m/2', '2', 'ready', '/p/2.mp4', 20, '2024-01-02 03:04:05'),
 ('v3', '/m/3', '3', 'ready', '   ', 30, NULL),
 ('v4', '/m/4', '4', 'none', '/p/4.mp4', 40, NULL),
 ('v5', '/m/5', '5', 'ready', '/p/5.mp4', 50, NULL);
)sql",
      .checks = {{"SELECT video_id, source, profile, status, file_path, size_bytes, is_default, "
                  "length(id), CASE WHEN video_id = 'v5' THEN created_at" NOW_ISO
                  " ELSE created_at END, updated_at" NOW_ISO ", last_accessed_at" NOW_ISO
                  " FROM video_optimized_variants ORDER BY video_id",
                  {{"v1", "proxy", "legacy", "ready", "/p/1.mp4", 10, 1, 32,
                    "2023-11-14 22:13:20", 1, 1},
                   {"v2", "proxy", "legacy", "ready", "/p/2.mp4", 20, 1, 32,
                    "2024-01-02 03:04:05", 1, 1},
                   {"v5", "proxy", "legacy", "ready", "/p/5.mp4", 50, 1, 32, 1, 1, 1}}}},
  });
  // A stored choice must survive the migration. The key is selected without a LIMIT, so the single
  // expected row also shows that no second row with the default was added beside 'team'.
  cases.push_back({
      .name = "collaboration_mode_setting_kept_when_present",
      .version = 69,
      .seed = "INSERT INTO app_settings (key, value) VALUES ('workspace_collaboration_mode', "
              "'team');",
      .checks = {{"SELECT value FROM app_settings WHERE key = 'workspace_collaboration_mode'",
                  {{"team"}}}},
  });
  // Counterpart of the case above: with no seed the key is absent, and the migration has to supply
  // 'solo' itself.
  cases.push_back({
      .name = "collaboration_mode_setting_inserted",
      .version = 69,
      .checks = {{"SELECT value FROM app_settings WHERE key = 'workspace_collaboration_mode'",
                  {{"solo"}}}},
  });
  // The scope is derived from video_id alone. A message without a video belongs to the whole
  // library and has no scope_id, so message 1 gives 'library' and NULL, while message 2 gives
  // 'video' and 'v1'.
  cases.push_back({
      .name = "chat_scope_filled_from_video_id",
      .version = 74,
      .seed = kV1 + "INSERT INTO chat_messages (id, video_id, role, content) VALUES "
                    "(1, NULL, 'user', 'a'), (2, 'v1', 'user', 'b');",
      .checks = {{"SELECT id, scope_kind, scope_id FROM chat_messages ORDER BY id",
                  {{1, "library", nullptr}, {2, "video", "v1"}}}},
  });
  // Attribute keys are trimmed and lowercased before they are grouped, so ' Director ' and
  // 'director' make one field, and the blank key makes none. The user's queue q5 has a NULL
  // sort_order that becomes 0, which places it ahead of the queues at 10, 20, 30 and 100. Icons
  // are compared as hex to keep the expected bytes in plain ASCII. JSON columns are compared as
  // text, so key order and spacing count. The policy's created_at depends on the clock, so only
  // its type is checked.
  cases.push_back({
      .name = "metadata_fields_solo_queues_and_default_storage_policy",
      .version = 75,
      .seed = R"sql(
INSERT INTO attributes (id, key, value) VALUES ('a1', ' Director ', 'x'), ('a2', 'director', 'y'),
 ('a3', '  ', 'z'), ('a4', 'Studio', 'w');
INSERT INTO review_queues (id, name, icon, filter_query, sort_order) VALUES ('q5', 'Mine', 'i', NULL, NULL);
)sql",
      .checks =
          {{"SELECT key, label, value_type, applies_to_video, applies_to_scene, "
            "applies_to_source, required, is_auto_created, length(id) FROM metadata_fields "
            "ORDER BY key",
            {{"director", "Director", "text", 1, 1, 1, 0, 1, 32},
             {"studio", "Studio", "text", 1, 1, 1, 0, 1, 32}}},
           {"SELECT id, name, hex(icon), legacy_filter_query, sort_order, is_enabled, rules_json "
            "FROM solo_review_queues ORDER BY sort_order, id",
            {{"q5", "Mine", "69", nullptr, 0, 1, nullptr},
             {"needs_transcription", "Needs Transcription", "F09F8E99EFB88F",
              R"({"speechLikelihood": 0.5})", 10, 1, nullptr},
             {"check_faces", "Check Faces", "F09F91A5", R"({"faceCount": 1})", 20, 1, nullptr},
             {"long_videos", "Long Videos", "F09F939A", R"({"duration": 600})", 30, 1, nullptr},
             {"ready_to_search", "Ready to Search", "E29C85", R"({"status": "completed"})", 100,
              1, nullptr}}},
           {"SELECT id, name, config_json, enabled, typeof(created_at) FROM storage_policies",
            {{"default", "Default storage policy",
              R"({"enableTieredCacheMigration":true,"enableSceneArchival":true,)"
              R"("enableOriginalMediaArchive":false,"archiveAfterDays":180,"restoreOnDemand":true})",
              1, "integer"}}}},
  });
  // The new flag copies watch, with NULL read as off: s3 must come out as 0 and not as NULL.
  cases.push_back({
      .name = "refresh_on_reconnect_follows_watch",
      .version = 76,
      .seed = "INSERT INTO sources (id, path, label, watch) VALUES ('s1', '/a', 'A', 1), "
              "('s2', '/b', 'B', 0), ('s3', '/c', 'C', NULL);",
      .checks = {{"SELECT id, refresh_on_reconnect FROM sources ORDER BY id",
                  {{"s1", 1}, {"s2", 0}, {"s3", 0}}}},
  });
  // The seed names no generation, so the value in the check can only come from the migration. New
  // runs are not covered here, only a row that was present beforehand.
  cases.push_back({
      .name = "existing_assistant_runs_get_the_legacy_generation",
      .version = 82,
      .seed = "INSERT INTO assistant_runs (id, scope_kind, request_id, status) VALUES "
              "('r1', 'library', 'q1', 'completed');",
      .checks = {{"SELECT id, generation FROM assistant_runs", {{"r1", "legacy_v1"}}}},
  });
  // The steps in `after` build on each other. The UPDATE first gives v2 a failure count and a
  // retry time, so that there is something to reset when the edit of scene s1 marks v2 dirty. That
  // edit also empties the signature and last_error, but graph_version 7 and last_rebuilt_at stay.
  // The new transcription touches v1 just before v1 is deleted, so a state row left behind for v1
  // would show up as an extra row. The sum of the three counts is 0 only if nodes, edges and
  // evidence are all gone.
  cases.push_back({
      .name = "graph_dirty_triggers_mark_reset_backoff_and_clear_on_delete",
      .version = 85,
      .seed = kV1 + R"sql(
INSERT INTO videos (id, file_path, file_name) VALUES ('v2', '/m/v2.mp4', 'v2.mp4');
INSERT INTO graph_build_state (video_id, graph_version, source_signature, dirty, last_rebuilt_at, last_error)
VALUES ('v2', 7, 'sig', 0, '2024-01-01 00:00:00', 'boom');
INSERT INTO scenes (id, video_id, start_time, end_time) VALUES ('s1', 'v2', 0, 1);
INSERT INTO graph_nodes (id, video_id, kind, source_table, source_id) VALUES ('n1', 'v1', 'k', 't', 'x');
INSERT INTO graph_edges (id, video_id, src_node_id, dst_node_id, kind) VALUES ('e1', 'v1', 'n1', 'n1', 'k');
INSERT INTO graph_edge_evidence (edge_id, source_table, source_id) VALUES ('e1', 't', 'x');
)sql",
      .after = R"sql(
UPDATE graph_build_state SET failure_count = 3, retry_after = '2030-01-01 00:00:00' WHERE video_id = 'v2';
INSERT INTO transcriptions (id, video_id, text, start_time, end_time) VALUES ('t1', 'v1', 'x', 0, 1);
UPDATE scenes SET summary = 'moved' WHERE id = 's1';
DELETE FROM videos WHERE id = 'v1';
)sql",
      .after_foreign_keys = ForeignKeys::kOn,
      .checks = {{"SELECT video_id, graph_version, source_signature, dirty, failure_count, "
                  "retry_after, last_error, last_rebuilt_at FROM graph_build_state ORDER BY "
                  "video_id",
                  {{"v2", 7, "", 1, 0, nullptr, nullptr, "2024-01-01 00:00:00"}}},
                 {"SELECT (SELECT count(*) FROM graph_nodes) + (SELECT count(*) FROM "
                  "graph_edges) + (SELECT count(*) FROM graph_edge_evidence)",
                  {{0}}}},
  });
  // The seed leaves scan_profile out, so 'balanced' has to be supplied by the migration for a
  // source that already existed.
  cases.push_back({
      .name = "existing_sources_get_the_balanced_scan_profile",
      .version = 86,
      .seed = "INSERT INTO sources (id, path, label) VALUES ('s1', '/a', 'A');",
      .checks = {{"SELECT id, scan_profile FROM sources", {{"s1", "balanced"}}}},
  });
  // Only rows with the action 'shorten' may change. Row a becomes 'maybe', loses its inner range 2
  // to 8 and gets a new updated_at; row b has the same inner range but the action 'keep', and must
  // stay as it was. The comparison with the seeded time returns 1 for changed and 0 for unchanged,
  // so the clock value itself is not needed.
  cases.push_back({
      .name = "shorten_folded_into_maybe",
      .version = 89,
      .seed = kV1 + R"sql(
INSERT INTO video_moment_review_spans (id, video_id, start_time, end_time, span_type, color, source, review_state, action, inner_start_time, inner_end_time, updated_at) VALUES
 ('a', 'v1', 0, 10, 'review_mark', 'red', 'manual', 'reviewed', 'shorten', 2, 8, '2000-01-01 00:00:00'),
 ('b', 'v1', 0, 10, 'review_mark', 'red', 'manual', 'reviewed', 'keep', 2, 8, '2000-01-01 00:00:00');
)sql",
      .checks = {{"SELECT id, action, inner_start_time, inner_end_time, updated_at <> "
                  "'2000-01-01 00:00:00' FROM video_moment_review_spans ORDER BY id",
                  {{"a", "maybe", nullptr, nullptr, 1}, {"b", "keep", 2.0, 8.0, 0}}}},
  });
  // A chapter used to be a single point in time, so its range starts out with no length: timestamp
  // 5 gives start 5.0 and end 5.0. The label comes from the title, and an empty title becomes NULL
  // rather than an empty label.
  cases.push_back({
      .name = "chapters_get_ranges_and_labels",
      .version = 93,
      .seed = kV1 + "INSERT INTO chapters (id, video_id, timestamp, title) VALUES "
                    "('c1', 'v1', 5, 'Intro'), ('c2', 'v1', 7, '');",
      .checks = {{"SELECT id, start_time, end_time, label FROM chapters ORDER BY id",
                  {{"c1", 5.0, 5.0, "Intro"}, {"c2", 7.0, 7.0, nullptr}}}},
  });
  // The two tables receive different fixed values, so a statement copied from one to the other
  // would show here. The texts 'a' and 'b' fill the time columns of the topic section and are read
  // by no check.
  cases.push_back({
      .name = "provenance_of_topic_sections_and_chapters_filled",
      .version = 99,
      .seed = kV1 + R"sql(
INSERT INTO topic_sections (id, video_id, start_time, end_time, title, keywords_json, section_text, created_at, updated_at) VALUES ('ts1', 'v1', 0, 1, 'T', '[]', 'x', 'a', 'b');
INSERT INTO chapters (id, video_id, timestamp, title) VALUES ('c1', 'v1', 5, 'Intro');
)sql",
      .checks = {{"SELECT source FROM topic_sections", {{"transcript"}}},
                 {"SELECT source FROM chapters", {{"ingestion"}}}},
  });
  // The two columns mirror each other in both directions, and NULL has to travel as well. Row a is
  // changed through confidence and ends at 0.9 in both. Row c is inserted through
  // suggestion_confidence with 0.4 and then cleared through that same column. If the mirror
  // skipped NULL, its confidence would still read 0.4. Row b has neither value and must not gain
  // one.
  cases.push_back({
      .name = "suggestion_confidence_mirrors_confidence",
      .version = 103,
      .seed = kV1 + "INSERT INTO review_suggestions (id, video_id, kind, action, confidence) "
                    "VALUES ('a', 'v1', 'quiet', 'remove', 0.6), "
                    "('b', 'v1', 'quiet', 'remove', NULL);",
      .after = R"sql(
INSERT INTO review_suggestions (id, video_id, kind, action, suggestion_confidence) VALUES ('c', 'v1', 'pause', 'remove', 0.4);
UPDATE review_suggestions SET confidence = 0.9 WHERE id = 'a';
UPDATE review_suggestions SET suggestion_confidence = NULL WHERE id = 'c';
)sql",
      .after_foreign_keys = ForeignKeys::kOn,
      .checks = {{"SELECT id, confidence, suggestion_confidence FROM review_suggestions ORDER BY id",
                  {{"a", 0.9, 0.9}, {"b", nullptr, nullptr}, {"c", nullptr, nullptr}}}},
  });
  // Microseconds are milliseconds times 1000: 1500 becomes 1500000 and 2500 becomes 2500000. The
  // two tables are filled independently, so each has its own row and its own number.
  cases.push_back({
      .name = "microsecond_timestamps_derived_from_milliseconds",
      .version = 118,
      .seed = kV1 + R"sql(
INSERT INTO search_result_feedback (id, query, normalized_query, result_key, video_id, timestamp_ms, value, created_at_ms) VALUES ('f1', 'q', 'q', 'k', 'v1', 1500, 'good', 1);
INSERT INTO saved_search_results (result_key, video_id, file_name, timestamp_ms, snippet, score, saved_at_ms) VALUES ('k', 'v1', 'f', 2500, 's', 1, 1);
)sql",
      .checks = {{"SELECT timestamp_us FROM search_result_feedback", {{1500000}}},
                 {"SELECT timestamp_us FROM saved_search_results", {{2500000}}}},
  });
  // Coverage is filled only where it is NULL and the artifact is in the state 'canonical_ready':
  // v1 takes 'full', v4 stays NULL because its artifact is stale, and v3 keeps 'partial' despite
  // an artifact that says 'full'. An empty string, as in v2, stays empty. From completed_phases
  // the keys "failed" and "paused" are removed whatever their value, here true and 1. Text that is
  // not JSON (v5) or not an object (v6) must pass through unchanged, because SQLite's JSON
  // functions raise an error on malformed input and that would abort the step.
  cases.push_back({
      .name = "search_coverage_backfilled_and_job_states_removed_from_completed_phases",
      .version = 121,
      .seed = R"sql(
INSERT INTO videos (id, file_path, file_name, search_coverage, completed_phases) VALUES
 ('v1', '/1', '1', NULL, '{}'), ('v2', '/2', '2', '', '{}'), ('v3', '/3', '3', 'partial', '{"transcribe":true,"failed":true,"paused":1}'),
 ('v4', '/4', '4', NULL, '{"transcribe":true}'), ('v5', '/5', '5', NULL, 'not json'), ('v6', '/6', '6', NULL, '[1]');
INSERT INTO processing_artifacts (id, owner_kind, owner_id, artifact_kind, fidelity, lifecycle_state, search_coverage, updated_at) VALUES
 ('a1', 'video', 'v1', 'search_vectors', 'canonical', 'canonical_ready', 'full', '2024-01-01'),
 ('a2', 'video', 'v2', 'search_vectors', 'proxy', 'canonical_ready', 'proxy_cov', '2024-01-01'),
 ('a3', 'video', 'v3', 'search_vectors', 'canonical', 'canonical_ready', 'full', '2024-01-01'),
 ('a4', 'video', 'v4', 'search_vectors', 'canonical', 'stale', 'full', '2024-01-01');
)sql",
      .checks = {{"SELECT id, search_coverage, completed_phases FROM videos ORDER BY id",
                  {{"v1", "full", "{}"},
                   {"v2", "", "{}"},
                   {"v3", "partial", R"({"transcribe":true})"},
                   {"v4", nullptr, R"({"transcribe":true})"},
                   {"v5", nullptr, "not json"},
                   {"v6", nullptr, "[1]"}}}},
  });
  // Each artifact misses the rule of the previous case by one property: a1 has an empty coverage,
  // a2 has the right owner_id but belongs to a source, and a3 is of another artifact kind. The
  // video's coverage must therefore stay NULL and must not become an empty string.
  cases.push_back({
      .name = "search_coverage_ignores_empty_and_foreign_artifacts",
      .version = 121,
      .seed = R"sql(
INSERT INTO videos (id, file_path, file_name, search_coverage) VALUES ('v1', '/1', '1', NULL);
INSERT INTO processing_artifacts (id, owner_kind, owner_id, artifact_kind, fidelity, lifecycle_state, search_coverage, updated_at) VALUES
 ('a1', 'video', 'v1', 'search_vectors', 'canonical', 'canonical_ready', '', '2024-01-01'),
 ('a2', 'source', 'v1', 'search_vectors', 'canonical', 'canonical_ready', 'full', '2024-01-01'),
 ('a3', 'video', 'v1', 'thumbnails', 'canonical', 'canonical_ready', 'full', '2024-01-01');
)sql",
      .checks = {{"SELECT search_coverage FROM videos", {{nullptr}}}},
  });
  return cases;
}

// Many rows expected here are derived, with ids made of a fixed prefix and the id of the source
// row, such as 'sh:s1' from scene s1 or 'cm:speech:b1' from beat b1. Changing an id in a seed
// therefore means changing the derived ids in the checks too, including those that other derived
// rows refer to.
std::vector<DataStepCase> review_and_moment_cases() {
  std::vector<DataStepCase> cases;
  // For transcript targets the stronger decision beats the newer one: t1 gets 'remove' from m2,
  // although m1 with 'keep' was updated later. Between equals the newer wins, so t2 takes its note
  // from m4 and not m3. The unreviewed m5 doesn't count. Segment t3 has no length and gives no
  // target. Quiet span q1 (18 to 22) overlaps t2 (10 to 20) and is attached to it, q3 overlaps
  // nothing and keeps a NULL target, and the dismissed q2 is dropped. Each decision also yields
  // one event with no earlier decision.
  cases.push_back({
      .name = "unified_review_targets_decisions_quiet_suggestions_and_events",
      .version = 90,
      .seed = kV1 + R"sql(
INSERT INTO transcriptions (id, video_id, text, start_time, end_time, speaker, created_at) VALUES
 ('t1', 'v1', 'hello', 0, 10, ' Alice ', '2024-01-01 00:00:00'),
 ('t2', 'v1', 'two', 10, 20, NULL, '2024-01-02 00:00:00'),
 ('t3', 'v1', 'zero length', 30, 30, NULL, '2024-01-02 00:00:00');
INSERT INTO scenes (id, video_id, start_time, end_time, title, summary, vision_description, thumbnail_path, created_at) VALUES
 ('s1', 'v1', 0, 15, NULL, '  ', ' a dog ', '/t/s1.jpg', '2024-01-03 00:00:00'),
 ('s2', 'v1', 15, 25, 'Beach', 'sum', NULL, '/t/s2.jpg', '2024-01-04 00:00:00');
INSERT INTO video_moment_review_spans (id, video_id, start_time, end_time, span_type, color, source, review_state, action, reason, confidence, fingerprint, created_at, updated_at) VALUES
 ('m1', 'v1', 2, 4, 'review_mark', 'c', 'manual', 'reviewed', 'keep', NULL, NULL, NULL, '2024-01-10 00:00:00', '2024-02-01 00:00:00'),
 ('m2', 'v1', 5, 6, 'review_mark', 'c', 'manual', 'reviewed', 'remove', ' cut ', NULL, NULL, '2024-01-10 00:00:00', '2024-01-15 00:00:00'),
 ('m3', 'v1', 12, 14, 'review_mark', 'c', 'manual', 'reviewed', 'maybe', '', NULL, NULL, '2024-01-10 00:00:00', '2024-03-01 00:00:00'),
 ('m4', 'v1', 13, 15, 'review_mark', 'c', 'manual', 'reviewed', 'maybe', 'later', NULL, NULL, '2024-01-10 00:00:00', '2024-03-02 00:00:00'),
 ('m5', 'v1', 13, 15, 'review_mark', 'c', 'manual', 'unreviewed', 'remove', NULL, NULL, NULL, '2024-01-10 00:00:00', '2024-03-05 00:00:00'),
 ('q1', 'v1', 18, 22, 'quiet', 'c', 'suggested', 'unreviewed', NULL, 'silence', 0.8, 'fp1', '2024-05-01 00:00:00', '2024-05-02 00:00:00'),
 ('q2', 'v1', 18, 22, 'quiet', 'c', 'suggested', 'dismissed', NULL, NULL, NULL, 'fp2', '2024-05-01 00:00:00', '2024-05-02 00:00:00'),
 ('q3', 'v1', 100, 110, 'quiet', 'c', 'suggested', 'reviewed', NULL, NULL, NULL, NULL, '2024-05-03 00:00:00', '2024-05-04 00:00:00');
INSERT INTO solo_review_items (id, queue_id, target_kind, target_id, video_id, status, note, created_at, updated_at) VALUES
 ('i1', 'check_faces', 'scene', 's1', 'v1', 'approved', ' ok ', '2024-04-01 00:00:00', '2024-04-01 00:00:00'),
 ('i2', 'long_videos', 'scene', 's1', 'v1', 'rejected', NULL, '2024-04-02 00:00:00', '2024-04-02 00:00:00'),
 ('i3', 'check_faces', 'scene', 's2', 'v1', 'todo', NULL, '2024-04-03 00:00:00', '2024-04-03 00:00:00');
)sql",
      .checks =
          {{"SELECT id, video_id, kind, source_id, start_time, end_time, title, body, thumb_path, "
            "created_at, updated_at FROM review_targets ORDER BY id",
            {{"sh:s1", "v1", "shot_segment", "s1", 0.0, 15.0, "Shot", "a dog", "/t/s1.jpg",
              "2024-01-03 00:00:00", "2024-01-03 00:00:00"},
             {"sh:s2", "v1", "shot_segment", "s2", 15.0, 25.0, "Beach", "sum", "/t/s2.jpg",
              "2024-01-04 00:00:00", "2024-01-04 00:00:00"},
             {"tr:t1", "v1", "transcript_segment", "t1", 0.0, 10.0, "Alice", "hello", nullptr,
              "2024-01-01 00:00:00", "2024-01-01 00:00:00"},
             {"tr:t2", "v1", "transcript_segment", "t2", 10.0, 20.0, "Transcript", "two",
              nullptr, "2024-01-02 00:00:00", "2024-01-02 00:00:00"}}},
           {"SELECT target_id, decision, note, updated_at, updated_by FROM review_decisions "
            "ORDER BY target_id",
            {{"sh:s1", "remove", nullptr, "2024-04-02 00:00:00", "migration:solo_review"},
             {"sh:s2", "unreviewed", nullptr, "2024-04-03 00:00:00", "migration:solo_review"},
             {"tr:t1", "remove", "cut", "2024-01-15 00:00:00", "migration:moment_review"},
             {"tr:t2", "maybe", "later", "2024-03-02 00:00:00", "migration:moment_review"}}},
           {"SELECT id, video_id, target_id, kind, action, confidence, reason, fingerprint, "
            "created_at, updated_at FROM review_suggestions ORDER BY id",
            {{"legacy-quiet:q1", "v1", "tr:t2", "quiet", "remove", 0.8, "silence", "fp1",
              "2024-05-01 00:00:00", "2024-05-02 00:00:00"},
             {"legacy-quiet:q3", "v1", nullptr, "quiet", "remove", nullptr, nullptr, nullptr,
              "2024-05-03 00:00:00", "2024-05-04 00:00:00"}}},
           {"SELECT id, target_id, event_type, from_decision, to_decision, note, created_at FROM "
            "review_events ORDER BY id",
            {{"migration:sh:s1", "sh:s1", "migrated", nullptr, "remove", nullptr,
              "2024-04-02 00:00:00"},
             {"migration:sh:s2", "sh:s2", "migrated", nullptr, "unreviewed", nullptr,
              "2024-04-03 00:00:00"},
             {"migration:tr:t1", "tr:t1", "migrated", nullptr, "remove", "cut",
              "2024-01-15 00:00:00"},
             {"migration:tr:t2", "tr:t2", "migrated", nullptr, "maybe", "later",
              "2024-03-02 00:00:00"}}}},
  });
  // Covers the statuses which the case above leaves out. 'deferred' and 'needs_edit' both become
  // 'maybe', with the note trimmed and a blank note stored as NULL. Scene s3 has an approval and a
  // rejection with the same updated_at, and the rejection must win. For s4 the approval of 04-09
  // stands against an older 'in_progress' of 04-02 and gives 'keep'. With neither summary nor
  // description the target's body is an empty string, not NULL.
  cases.push_back({
      .name = "shot_decisions_map_every_review_item_status",
      .version = 90,
      .seed = kV1 + R"sql(
INSERT INTO scenes (id, video_id, start_time, end_time, created_at) VALUES
 ('s1', 'v1', 0, 1, '2024-01-01 00:00:00'), ('s2', 'v1', 1, 2, '2024-01-01 00:00:00'),
 ('s3', 'v1', 2, 3, '2024-01-01 00:00:00'), ('s4', 'v1', 3, 4, '2024-01-01 00:00:00');
INSERT INTO solo_review_items (id, queue_id, target_kind, target_id, video_id, status, note, created_at, updated_at) VALUES
 ('i1', 'check_faces', 'scene', 's1', 'v1', 'deferred', ' hmm ', '2024-04-01 00:00:00', '2024-04-01 00:00:00'),
 ('i2', 'check_faces', 'scene', 's2', 'v1', 'needs_edit', '  ', '2024-04-01 00:00:00', '2024-04-01 00:00:00'),
 ('x1', 'check_faces', 'scene', 's3', 'v1', 'approved', NULL, '2024-04-01 00:00:00', '2024-04-05 00:00:00'),
 ('x2', 'long_videos', 'scene', 's3', 'v1', 'rejected', NULL, '2024-04-01 00:00:00', '2024-04-05 00:00:00'),
 ('y1', 'check_faces', 'scene', 's4', 'v1', 'approved', NULL, '2024-04-01 00:00:00', '2024-04-09 00:00:00'),
 ('y2', 'long_videos', 'scene', 's4', 'v1', 'in_progress', NULL, '2024-04-01 00:00:00', '2024-04-02 00:00:00');
)sql",
      .checks = {{"SELECT target_id, decision, note, updated_at FROM review_decisions ORDER BY "
                  "target_id",
                  {{"sh:s1", "maybe", "hmm", "2024-04-01 00:00:00"},
                   {"sh:s2", "maybe", nullptr, "2024-04-01 00:00:00"},
                   {"sh:s3", "remove", nullptr, "2024-04-05 00:00:00"},
                   {"sh:s4", "keep", nullptr, "2024-04-09 00:00:00"}}},
                 {"SELECT id, title, body FROM review_targets ORDER BY id",
                  {{"sh:s1", "Shot", ""}, {"sh:s2", "Shot", ""}, {"sh:s3", "Shot", ""},
                   {"sh:s4", "Shot", ""}}}},
  });
  // Row g1 shows that the copy keeps the old values and leaves the new estimated_seconds_saved
  // NULL. Row g2 uses a kind and an action that the rebuilt table has to accept; its times are not
  // given in the INSERT, so any value passes. Dropping a table in SQLite drops its indexes too,
  // which is why they are listed by name after the rebuild. The last check makes sure that the
  // table used during the move is gone.
  cases.push_back({
      .name = "review_suggestions_rebuilt_with_the_wider_kinds",
      .version = 92,
      .seed = kV1 + R"sql(
INSERT INTO review_suggestions (id, video_id, target_id, kind, action, confidence, reason, fingerprint, created_at, updated_at)
VALUES ('g1', 'v1', NULL, 'quiet', 'remove', 0.5, 'r', 'f', '2024-01-01', '2024-01-02');
)sql",
      .after = "INSERT INTO review_suggestions (id, video_id, kind, action) VALUES "
               "('g2', 'v1', 'retake', 'inspect');",
      .after_foreign_keys = ForeignKeys::kOn,
      .checks = {{"SELECT id, video_id, target_id, kind, action, confidence, reason, "
                  "estimated_seconds_saved, fingerprint, created_at, updated_at FROM "
                  "review_suggestions ORDER BY id",
                  {{"g1", "v1", nullptr, "quiet", "remove", 0.5, "r", nullptr, "f", "2024-01-01",
                    "2024-01-02"},
                   {"g2", "v1", nullptr, "retake", "inspect", nullptr, nullptr, nullptr, nullptr,
                    Cell::any(), Cell::any()}}},
                 {"SELECT name FROM sqlite_master WHERE tbl_name = 'review_suggestions' AND name "
                  "LIKE 'idx_%' ORDER BY name",
                  {{"idx_review_suggestions_video_fingerprint"},
                   {"idx_review_suggestions_video_kind"},
                   {"idx_review_suggestions_video_target"}}},
                 {"SELECT count(*) FROM sqlite_master WHERE name = 'review_suggestions_old'",
                  {{0}}}},
  });
  // Beat b3 starts and ends at 9 and is left out. A bare speaker id such as spk1 is wrapped into a
  // JSON array, while text that already is an array is kept. For visual rows the confidence is the
  // largest of boundary, keeper and novelty score: c3 has 0.1, 0.2 and 0.3 and gets 0.3. The score
  // is the novelty alone, so c2 has confidence 0.8 but score 0.3. In the speech metadata, the
  // transcription ids and theme tags are JSON text inside a string, hence the escaped quotes in
  // the expected value.
  cases.push_back({
      .name = "canonical_moments_from_speech_beats_and_visual_candidates",
      .version = 106,
      .seed = kV1 + R"sql(
INSERT INTO moment_beats (id, video_id, start_time, end_time, text, primary_speaker, speaker_ids_json, source_transcription_ids_json,
 clarity, novelty, reaction, decision_likelihood, risk, audio_quality, confidence, silence_ratio, interruption_count, low_signal_score, triage_score,
 auto_bucket, manual_grade, theme_tags_json, score_version, created_at, updated_at) VALUES
 ('b1', 'v1', 0, 5, 'hi', ' Bob ', 'spk1', '["t1"]', 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.25, 2, 0.05, 0.9, 'highlights', 'keep', '["x"]', 3, '2024-01-01 00:00:00', '2024-01-02 00:00:00'),
 ('b2', 'v1', 5, 9, 'yo', NULL, '["a","b"]', '[]', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'skipped', NULL, '[]', 1, '2024-01-01 00:00:00', '2024-01-01 00:00:00'),
 ('b3', 'v1', 9, 9, 'bad range', NULL, NULL, '[]', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'skipped', NULL, '[]', 1, '2024-01-01 00:00:00', '2024-01-01 00:00:00');
INSERT INTO visual_moment_candidates (id, video_id, start_time, end_time, candidate_kind, boundary_score, keeper_score, stability_score, residual_motion_score,
 blur_penalty, exposure_penalty, packet_surprise, novelty_score, metadata_json, created_at, updated_at) VALUES
 ('c1', 'v1', 1, 2, 'moment', 0.5, 0.2, 0, 0, 0, 0, 0, 0.1, '{"k":1}', '2024-02-01 00:00:00', '2024-02-02 00:00:00'),
 ('c2', 'v1', 2, 3, 'keeper', 0.1, 0.8, 0, 0, 0, 0, 0, 0.3, '{}', '2024-02-01 00:00:00', '2024-02-01 00:00:00'),
 ('c3', 'v1', 3, 4, 'shot', 0.1, 0.2, 0, 0, 0, 0, 0, 0.3, '{}', '2024-02-01 00:00:00', '2024-02-01 00:00:00');
)sql",
      .checks =
          {{"SELECT id, source_kind, signal_profile, source_id, title, summary, "
            "transcript_excerpt, thumb_path, confidence, score, bucket, manual_grade, "
            "speakers_json, created_at, updated_at FROM video_canonical_moments ORDER BY id",
            {{"cm:speech:b1", "speech", "speech_v1", "b1", "Bob", "hi", "hi", nullptr, 0.7, 0.9,
              "highlights", "keep", R"(["spk1"])", "2024-01-01 00:00:00", "2024-01-02 00:00:00"},
             {"cm:speech:b2", "speech", "speech_v1", "b2", "Moment", "yo", "yo", nullptr, 0.0,
              0.0, "skipped", nullptr, R"(["a","b"])", "2024-01-01 00:00:00",
              "2024-01-01 00:00:00"},
             {"cm:visual:c1", "visual", "visual_v1", "c1", "Moment", R"({"k":1})", nullptr,
              nullptr, 0.5, 0.1, "needs_review", nullptr, "[]", "2024-02-01 00:00:00",
              "2024-02-02 00:00:00"},
             {"cm:visual:c2", "visual", "visual_v1", "c2", "Keeper", "{}", nullptr, nullptr, 0.8,
              0.3, "highlights", nullptr, "[]", "2024-02-01 00:00:00", "2024-02-01 00:00:00"},
             {"cm:visual:c3", "visual", "visual_v1", "c3", "Shot", "{}", nullptr, nullptr, 0.3,
              0.3, "skipped", nullptr, "[]", "2024-02-01 00:00:00", "2024-02-01 00:00:00"}}},
           {"SELECT source_metadata_json FROM video_canonical_moments WHERE id = 'cm:speech:b1'",
            {{R"({"sourceTranscriptionIds":"[\"t1\"]","signals":{"clarity":0.1,"novelty":0.2,)"
              R"("reaction":0.3,"decisionLikelihood":0.4,"risk":0.5,"audioQuality":0.6,)"
              R"("lowSignalScore":0.05},"silenceRatio":0.25,"interruptionCount":2,)"
              R"("autoBucket":"highlights","manualGrade":"keep","themeTags":"[\"x\"]",)"
              R"("scoreVersion":3})"}}},
           {"SELECT source_metadata_json FROM video_canonical_moments WHERE id = 'cm:visual:c1'",
            {{R"({"k":1})"}}}},
  });
  // NULL and blank have to behave alike. The two beats swap the roles: b1 has a blank speaker and
  // NULL ids, b2 has a NULL speaker and blank ids. Both fall back to the title 'Moment' and to
  // '[]', so speakers_json is a valid array for a reader even when no speaker is known.
  cases.push_back({
      .name = "speech_moments_with_missing_speakers_and_scores",
      .version = 106,
      .seed = kV1 + R"sql(
INSERT INTO moment_beats (id, video_id, start_time, end_time, text, primary_speaker, speaker_ids_json, source_transcription_ids_json,
 clarity, novelty, reaction, decision_likelihood, risk, audio_quality, confidence, silence_ratio, low_signal_score, triage_score, auto_bucket)
VALUES ('b1', 'v1', 0, 5, 'a', '  ', NULL, '[]', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'skipped'),
       ('b2', 'v1', 5, 9, 'b', NULL, '  ', '[]', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'skipped');
)sql",
      .checks = {{"SELECT id, title, speakers_json FROM video_canonical_moments ORDER BY id",
                  {{"cm:speech:b1", "Moment", "[]"}, {"cm:speech:b2", "Moment", "[]"}}}},
  });
  // The eight scores of c1 run from 0.1 to 0.8 without a repeat, so a copy that mixed up two
  // columns would return them in the wrong places. Keep them distinct when adding a column. Row c2
  // can only be inserted in `after`, since 'rare_event' is the kind this migration admits. Its
  // check reads the kind alone because the other values are plain zeros.
  cases.push_back({
      .name = "visual_candidates_rebuilt_unchanged_and_rare_event_admitted",
      .version = 107,
      .seed = kV1 + R"sql(
INSERT INTO visual_moment_candidates (id, video_id, start_time, end_time, candidate_kind, boundary_score, keeper_score, stability_score, residual_motion_score,
 blur_penalty, exposure_penalty, packet_surprise, novelty_score, source_cut_frame_index, source_frame_count, provisional, metadata_json, created_at, updated_at) VALUES
 ('c1', 'v1', 1, 2, 'keeper', 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 42, 9, 0, '{"m":2}', '2024-02-01 00:00:00', '2024-02-02 00:00:00');
)sql",
      .after = R"sql(
INSERT INTO visual_moment_candidates (id, video_id, start_time, end_time, candidate_kind, boundary_score, keeper_score, stability_score, residual_motion_score,
 blur_penalty, exposure_penalty, packet_surprise, novelty_score) VALUES ('c2', 'v1', 0, 1, 'rare_event', 0, 0, 0, 0, 0, 0, 0, 0);
)sql",
      .after_foreign_keys = ForeignKeys::kOn,
      .checks = {{"SELECT id, video_id, start_time, end_time, candidate_kind, boundary_score, "
                  "keeper_score, stability_score, residual_motion_score, blur_penalty, "
                  "exposure_penalty, packet_surprise, novelty_score, source_cut_frame_index, "
                  "source_frame_count, provisional, metadata_json, created_at, updated_at FROM "
                  "visual_moment_candidates WHERE id = 'c1'",
                  {{"c1", "v1", 1.0, 2.0, "keeper", 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 42, 9,
                    0, R"({"m":2})", "2024-02-01 00:00:00", "2024-02-02 00:00:00"}}},
                 {"SELECT candidate_kind FROM visual_moment_candidates WHERE id = 'c2'",
                  {{"rare_event"}}},
                 {"SELECT name FROM sqlite_master WHERE tbl_name = 'visual_moment_candidates' "
                  "AND name LIKE 'idx_%' ORDER BY name",
                  {{"idx_visual_moment_candidates_video_kind_keeper"},
                   {"idx_visual_moment_candidates_video_start"}}}},
  });
  // A summary outranks the events: v1 gets event_count 3 and its times from the summary, although
  // just one event is seeded for it. v2 has no summary, so its profile is computed: three events,
  // one animal, no person, and two generic ones from 'high_novelty' and 'object_like'. Its
  // created_at is the earliest creation, 01-01, and its last run is the latest update, 01-05,
  // which belongs to e2 and not to the newest event. v3 has neither and gets no profile. Every
  // event must then point to the profile of its video.
  cases.push_back({
      .name = "rare_events_get_whole_video_profiles_from_summaries_or_events",
      .version = 120,
      .seed = kV1 + R"sql(
INSERT INTO videos (id, file_path, file_name) VALUES ('v2', '/m/v2', 'v2'), ('v3', '/m/v3', 'v3');
INSERT INTO video_rare_event_summaries (video_id, status, scan_mode, event_count, animal_like_count, person_like_count, generic_motion_count, last_updated_at)
VALUES ('v1', 'complete', 'uniform', 3, 1, 1, 1, '2024-06-01T00:00:00.000Z');
INSERT INTO video_rare_events (id, video_id, start_time, end_time, peak_time, event_kind, reason, event_score, motion_score, novelty_score, source, created_at, updated_at) VALUES
 ('e1', 'v1', 0, 1, 0.5, 'person_like', 'r', 0.9, 0.1, 0.2, 'scan', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z'),
 ('e2', 'v2', 0, 1, 0.5, 'animal_like', 'r', 0.9, 0.1, 0.2, 'scan', '2024-01-01T00:00:00.000Z', '2024-01-05T00:00:00.000Z'),
 ('e3', 'v2', 1, 2, 1.5, 'high_novelty', 'r', 0.8, 0.1, 0.2, 'scan', '2024-01-02T00:00:00.000Z', '2024-01-03T00:00:00.000Z'),
 ('e4', 'v2', 2, 3, 2.5, 'object_like', 'r', 0.7, 0.1, 0.2, 'scan', '2024-01-03T00:00:00.000Z', '2024-01-04T00:00:00.000Z');
)sql",
      .checks =
          {{"SELECT id, video_id, segment_id, scope_kind, auto_run_enabled, "
            "reference_windows_json, status, last_error, last_run_at, event_count, "
            "animal_like_count, person_like_count, generic_motion_count, created_at, updated_at "
            "FROM video_rare_event_profiles ORDER BY id",
            {{"rare-profile-full:v1", "v1", nullptr, "full_video", 1, "[]", "complete", nullptr,
              "2024-06-01T00:00:00.000Z", 3, 1, 1, 1, "2024-06-01T00:00:00.000Z",
              "2024-06-01T00:00:00.000Z"},
             {"rare-profile-full:v2", "v2", nullptr, "full_video", 1, "[]", "ready", nullptr,
              "2024-01-05T00:00:00.000Z", 3, 1, 0, 2, "2024-01-01T00:00:00.000Z",
              "2024-01-05T00:00:00.000Z"}}},
           {"SELECT DISTINCT scan_settings_json FROM video_rare_event_profiles",
            {{R"({"preset":"balanced","scanMode":"uniform","scanFps":2.0,"scanWidth":320,)"
              R"("diffThreshold":30,"minChangedRatio":0.0025,"mergeGapSec":1.5})"}}},
           {"SELECT id, profile_id, event_kind, event_score, created_at, updated_at FROM "
            "video_rare_events ORDER BY id",
            {{"e1", "rare-profile-full:v1", "person_like", 0.9, "2024-01-01T00:00:00.000Z",
              "2024-01-01T00:00:00.000Z"},
             {"e2", "rare-profile-full:v2", "animal_like", 0.9, "2024-01-01T00:00:00.000Z",
              "2024-01-05T00:00:00.000Z"},
             {"e3", "rare-profile-full:v2", "high_novelty", 0.8, "2024-01-02T00:00:00.000Z",
              "2024-01-03T00:00:00.000Z"},
             {"e4", "rare-profile-full:v2", "object_like", 0.7, "2024-01-03T00:00:00.000Z",
              "2024-01-04T00:00:00.000Z"}}},
           {"SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = "
            "'video_rare_events' AND name LIKE 'idx_%'",
            {{6}}},
           {"SELECT count(*) FROM sqlite_master WHERE name = "
            "'video_rare_events_profile_upgrade_old'",
            {{0}}}},
  });
  return cases;
}

// Returns a single case, yet still as a vector, so that it can be passed to ValuesIn like the
// other groups.
std::vector<DataStepCase> queue_cases() {
  std::vector<DataStepCase> cases;
  // j2 fills the columns that j1 leaves NULL, such as the lease, the error and the finish time,
  // and its numbers differ from column to column, so a lost or swapped column shows. One job is
  // queued and the other has succeeded because an index allows one active job per video. After the
  // rebuild that index must also name 'paused'; the doubled quotes in the LIKE pattern stand for
  // single quotes in the stored SQL, so only the quoted state matches and not the bare word.
  // pause_requested is new and starts at 0.
  cases.push_back({
      .name = "ingestion_queue_rebuilt_with_pause_state_every_column_kept",
      .version = 97,
      .seed = kV1 + R"sql(
INSERT INTO ingestion_jobs (id, video_id, file_path, options_json, state, priority, attempts, max_attempts, run_after_ts, lease_owner, lease_expires_ts, last_error, created_at, updated_at, started_at, finished_at)
VALUES ('j1', 'v1', '/m/1', '{"a":1}', 'queued', 50, 0, 5, 100, NULL, NULL, NULL, 10, 11, NULL, NULL),
       ('j2', 'v1', '/m/1', '{}', 'succeeded', 100, 2, 4, 200, 'w1', 300, 'e', 20, 21, 22, 23);
)sql",
      .checks = {{"SELECT id, video_id, file_path, options_json, state, priority, "
                  "pause_requested, attempts, max_attempts, run_after_ts, lease_owner, "
                  "lease_expires_ts, last_error, created_at, updated_at, started_at, finished_at "
                  "FROM ingestion_jobs ORDER BY id",
                  {{"j1", "v1", "/m/1", R"({"a":1})", "queued", 50, 0, 0, 5, 100, nullptr,
                    nullptr, nullptr, 10, 11, nullptr, nullptr},
                   {"j2", "v1", "/m/1", "{}", "succeeded", 100, 0, 2, 4, 200, "w1", 300, "e", 20,
                    21, 22, 23}}},
                 {"SELECT name FROM sqlite_master WHERE tbl_name = 'ingestion_jobs' AND name "
                  "LIKE 'idx_%' ORDER BY name",
                  {{"idx_ingestion_jobs_claim"},
                   {"idx_ingestion_jobs_lease"},
                   {"idx_ingestion_jobs_one_active_per_video"},
                   {"idx_ingestion_jobs_video"}}},
                 {"SELECT sql LIKE '%''paused''%' FROM sqlite_master WHERE name = "
                  "'idx_ingestion_jobs_one_active_per_video'",
                  {{1}}}},
  });
  return cases;
}

// Segments referenced from all four tables whose source_segment_id points
// at video_index_segments.
const std::string kSegmentSeed = kV1 + R"sql(
INSERT INTO video_index_segments (id, video_id, start_ms, end_ms, label, source_kind, status, last_error, created_at, updated_at,
 progress_percent, status_phase, status_message, status_log, indexed_options_json, requested_options_json) VALUES
 ('g1', 'v1', 0, 1000, 'whole', 'full', 'indexed', NULL, '2024-01-01 00:00:00', '2024-01-02 00:00:00', 100, 'done', 'ok', 'log', '{"i":1}', '{"r":1}'),
 ('g2', 'v1', 1000, 2000, NULL, 'auto', 'queued', 'e', '2024-01-01 00:00:00', '2024-01-01 00:00:00', NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO transcriptions (id, video_id, text, start_time, end_time, source_segment_id) VALUES ('t1', 'v1', 'x', 0, 1, 'g1');
INSERT INTO scenes (id, video_id, start_time, end_time, source_segment_id) VALUES ('s1', 'v1', 0, 1, 'g2');
INSERT INTO chapters (id, video_id, timestamp, title, source_segment_id) VALUES ('c1', 'v1', 0, 'C', 'g1');
INSERT INTO video_canonical_moments (id, video_id, source_kind, signal_profile, source_id, start_time, end_time, bucket, source_segment_id)
VALUES ('m1', 'v1', 'visual', 'visual_v1', 'x', 0, 1, 'skipped', 'g2');
)sql";

// Seed for version 114, which starts from what 113 leaves behind: there g1 has been turned from
// 'full' into 'user'. The 6 is the length of the word with its two quotes, and only the first
// match is replaced, so 'full' must stay in the seed and occur first in g1's row. If it were
// missing, find would return npos and replace would throw std::out_of_range. The shared seed is
// copied and stays unchanged.
std::string user_segment_seed() {
  std::string seed = kSegmentSeed;
  seed.replace(seed.find("'full'"), 6, "'user'");
  return seed;
}

// Returns one row with the references of t1, s1, c1 and m1, in that order; the seed gives g1, g2,
// g1, g2. A scalar subquery is also NULL when its row is missing, so a NULL here means either a
// cleared reference or a lost child row.
constexpr const char* kSegmentRefs =
    "SELECT (SELECT source_segment_id FROM transcriptions WHERE id = 't1'), "
    "(SELECT source_segment_id FROM scenes WHERE id = 's1'), "
    "(SELECT source_segment_id FROM chapters WHERE id = 'c1'), "
    "(SELECT source_segment_id FROM video_canonical_moments WHERE id = 'm1')";

// Counts the foreign keys, not the rows, that name the table moved aside: one for each of the four
// child tables gives 4. UNION ALL is needed because a plain UNION would merge the equal rows into
// one. The column is quoted because "table" is an SQL keyword.
constexpr const char* kReferencesToOldSegments =
    "SELECT count(*) FROM (SELECT 1 FROM pragma_foreign_key_list('transcriptions') WHERE "
    "\"table\" = 'video_index_segments_old' UNION ALL SELECT 1 FROM "
    "pragma_foreign_key_list('scenes') WHERE \"table\" = 'video_index_segments_old' UNION ALL "
    "SELECT 1 FROM pragma_foreign_key_list('chapters') WHERE \"table\" = "
    "'video_index_segments_old' UNION ALL SELECT 1 FROM "
    "pragma_foreign_key_list('video_canonical_moments') WHERE \"table\" = "
    "'video_index_segments_old')";

// Versions 113 and 114 belong together. The first rebuilds the segment table and leaves the child
// tables pointing at a name that no longer exists, and the second creates a table of that name
// again. The foreign key settings in these cases follow from that gap and can't be dropped as mere
// detail.
std::vector<DataStepCase> segment_cases() {
  std::vector<DataStepCase> cases;
  // Only 'full' is rewritten, to 'user'; g2 keeps 'auto' and its NULL columns. The 4 in the
  // expected error counts the child rows of the seed that hold a segment id, so a further
  // reference in kSegmentSeed changes that text. The last two checks show both halves of the
  // in-between state: four foreign keys name the old table, and that table is absent.
  cases.push_back({
      .name = "segments_rebuilt_without_full_references_kept",
      .version = 113,
      .seed = kSegmentSeed,
      // The references name the table moved aside until 114 brings it
      // back, so a run that stops here cannot pass its closing check.
      .foreign_key_check_error = "4 row(s) violate; first in transcriptions referencing "
                                 "video_index_segments_old",
      .checks = {{"SELECT id, video_id, start_ms, end_ms, label, source_kind, status, last_error, "
                  "requested_options_json, indexed_options_json, progress_percent, status_phase, "
                  "status_message, status_log, created_at, updated_at FROM video_index_segments "
                  "ORDER BY id",
                  {{"g1", "v1", 0, 1000, "whole", "user", "indexed", nullptr, R"({"r":1})",
                    R"({"i":1})", 100, "done", "ok", "log", "2024-01-01 00:00:00",
                    "2024-01-02 00:00:00"},
                   {"g2", "v1", 1000, 2000, nullptr, "auto", "queued", "e", nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr, "2024-01-01 00:00:00",
                    "2024-01-01 00:00:00"}}},
                 {kSegmentRefs, {{"g1", "g2", "g1", "g2"}}},
                 {kReferencesToOldSegments, {{4}}},
                 {"SELECT count(*) FROM sqlite_master WHERE name = 'video_index_segments_old'",
                  {{0}}}},
  });
  // With foreign keys on, SQLite deletes all rows of a parent table before dropping it, which
  // fires the ON DELETE actions and could clear the references. The migration guards against this
  // with a named CHECK constraint, and its name is part of the expected message. The checks then
  // look at the state after the refusal: the four references are intact and g1 is still 'full', so
  // nothing was half applied.
  cases.push_back({
      .name = "with_foreign_keys_on_the_rebuild_refuses_to_run_and_clears_nothing",
      .version = 113,
      .seed = kSegmentSeed,
      .apply_error = "CHECK constraint failed: foreign_keys_must_be_off_for_segment_rebuild",
      .apply_with_foreign_keys = true,
      .checks = {{kSegmentRefs, {{"g1", "g2", "g1", "g2"}}},
                 {"SELECT source_kind FROM video_index_segments ORDER BY id",
                  {{"full"}, {"auto"}}}},
  });
  // Seeding needs foreign keys off because the child tables still point at the absent old table at
  // that stage. Afterwards they are on, so deleting g1 clears the references of t1 and c1. INSERT
  // OR REPLACE removes and re-adds g2; s1 and m1 must keep pointing at it, while the copy takes
  // the new end of 2500 and the status 'indexed'. The last check has no 'idx_%' filter, so it also
  // lists the table itself and the automatic index of its key, and it would reveal a trigger
  // placed on the copy.
  cases.push_back({
      .name = "compatibility_copy_restored_and_kept_in_step_by_triggers",
      .version = 114,
      .seed = user_segment_seed(),
      .seed_foreign_keys = ForeignKeys::kOff,
      .after = R"sql(
DELETE FROM video_index_segments WHERE id = 'g1';
INSERT OR REPLACE INTO video_index_segments (id, video_id, start_ms, end_ms, source_kind, status) VALUES ('g2', 'v1', 1000, 2500, 'auto', 'indexed');
)sql",
      .after_foreign_keys = ForeignKeys::kOn,
      .checks = {{"SELECT id, end_ms, source_kind, status FROM video_index_segments_old ORDER BY "
                  "id",
                  {{"g2", 2500, "auto", "indexed"}}},
                 {kSegmentRefs, {{nullptr, "g2", nullptr, "g2"}}},
                 {"SELECT count(*) FROM pragma_foreign_key_check", {{0}}},
                 {"SELECT name FROM sqlite_master WHERE tbl_name = 'video_index_segments_old' "
                  "ORDER BY name",
                  {{"idx_video_index_segments_old_video_status"},
                   {"idx_video_index_segments_old_video_time"},
                   {"sqlite_autoindex_video_index_segments_old_1"},
                   {"video_index_segments_old"}}}},
  });
  // The join returns an id only when every listed column agrees in both tables, so one differing
  // value makes its row vanish from the result. IS is used in place of = because it treats two
  // NULLs as equal; with = the NULL label of g2 would be enough to drop that row. A column added
  // to both tables has to be added to this list as well.
  cases.push_back({
      .name = "compatibility_copy_holds_every_segment_row",
      .version = 114,
      .seed = user_segment_seed(),
      .seed_foreign_keys = ForeignKeys::kOff,
      .checks = {{"SELECT a.id FROM video_index_segments a JOIN video_index_segments_old b USING "
                  "(id) WHERE a.video_id IS b.video_id AND a.start_ms IS b.start_ms AND a.end_ms "
                  "IS b.end_ms AND a.label IS b.label AND a.source_kind IS b.source_kind AND "
                  "a.status IS b.status AND a.last_error IS b.last_error AND "
                  "a.requested_options_json IS b.requested_options_json AND "
                  "a.indexed_options_json IS b.indexed_options_json AND a.progress_percent IS "
                  "b.progress_percent AND a.status_phase IS b.status_phase AND a.status_message "
                  "IS b.status_message AND a.status_log IS b.status_log AND a.created_at IS "
                  "b.created_at AND a.updated_at IS b.updated_at ORDER BY a.id",
                  {{"g1"}, {"g2"}}},
                 {kSegmentRefs, {{"g1", "g2", "g1", "g2"}}}},
  });
  return cases;
}

// The fixture has no state of its own and exists to carry the DataStepCase parameter.
class LaterDataStepTest : public ::testing::TestWithParam<DataStepCase> {};

// One body serves all groups. The whole procedure, including the expected failures set in fields
// such as apply_error, is carried out by run_data_step_case, so a new case needs data only.
TEST_P(LaterDataStepTest, SeedApplyAndCompare) { run_data_step_case(GetParam()); }

// Gives each test a readable suffix in place of GoogleTest's running index. GoogleTest requires
// these suffixes to be unique within one instantiation and to hold only letters, digits and
// underscores, so bear this in mind when choosing a case's name.
auto case_name = [](const auto& info) { return data_step_case_name(info.param); };

INSTANTIATE_TEST_SUITE_P(Backfills, LaterDataStepTest, ::testing::ValuesIn(backfill_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(ReviewAndMoments, LaterDataStepTest,
                         ::testing::ValuesIn(review_and_moment_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Queue, LaterDataStepTest, ::testing::ValuesIn(queue_cases()),
                         case_name);
// A function that returns cases has no effect until it is instantiated like this, so a new group
// needs its own line here, while a case added to an existing vector is picked up without further
// change.
INSTANTIATE_TEST_SUITE_P(Segments, LaterDataStepTest, ::testing::ValuesIn(segment_cases()),
                         case_name);

}  // namespace
}  // namespace zarvo::db::testing
