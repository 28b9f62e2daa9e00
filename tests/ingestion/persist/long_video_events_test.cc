/*
 * Most tests here follow one model reply through plain functions: the reply text is parsed, its
 * candidates become events tied to scenes, overlapping events are merged, and an event is turned
 * into an anchor by reading its JSON lists back. The title, summary and keyword cleaners used
 * along the way have their own test. The fixture at the end stores events in a scratch database.
 * It writes through a pool of its own and counts rows through the library's pool, so the counts
 * show what was committed.
 */
#include "ingestion/persist/long_video_events.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "db/runtime.h"
#include "ingestion/persist/statement_trace.h"
#include "support/scratch_library.h"
#include "support/status_macros.h"

namespace zarvo::ingestion::persist {
namespace {

using records::Scene;

// One complete reply. The cases below wrap it, double it and cut off its last brace, so they
// differ from a readable reply in one respect at a time.
constexpr std::string_view kReply =
    R"({"chapterTitle":"Beach","chunkSummary":"Waves.","keywords":["sea"],"eventCandidates":[{"title":"Surf","summary":"A surfer.","startSceneOrdinal":1,"endSceneOrdinal":2,"confidence":0.8}]})";

TEST(LongVideoEventsTest, ReadsTheObjectBetweenTheOuterBraces) {
  struct Case {
    std::string text;
    bool readable;
  };
  // Text before the first opening brace and after the last closing one is dropped, which is why
  // fences and chatter are harmless. What lies between must be a single JSON object: a stray brace
  // or a second reply stretches the slice past the first object's end and makes it unreadable. In
  // "} {" the last closing brace comes before the first opening one, so there is no slice at all.
  const std::vector<Case> cases = {
      {std::string(kReply), true},
      {"```json\n" + std::string(kReply) + "\n```", true},
      {"Here is the timeline chunk you asked for: " + std::string(kReply), true},
      {std::string(kReply) + " }", false},                    // stray closing brace
      {std::string(kReply) + " " + std::string(kReply), false},  // two objects
      {std::string(kReply).substr(0, kReply.size() - 1), false},  // cut off
      {"no json at all", false},
      {"} {", false},
      // Every key is required and typed: no partial reading.
      {R"({"chapterTitle":"a","chunkSummary":"b","keywords":[]})", false},
      {R"({"chapterTitle":"a","chunkSummary":"b","keywords":[],"eventCandidates":[{"title":"t","summary":"s","startSceneOrdinal":-1,"endSceneOrdinal":1,"confidence":0.5}]})",
       false},
      {R"({"chapterTitle":"a","chunkSummary":"b","keywords":[],"eventCandidates":[{"title":"t","summary":"s","startSceneOrdinal":1.5,"endSceneOrdinal":1,"confidence":0.5}]})",
       false},
      {R"({"chapterTitle":"a","chunkSummary":"b","keywords":[],"eventCandidates":[{"title":"t","summary":"s","startSceneOrdinal":1,"endSceneOrdinal":1,"confidence":"0.5"}]})",
       false},
      {R"({"chapterTitle":null,"chunkSummary":"b","keywords":[],"eventCandidates":[]})", false},
      {R"({"chapterTitle":"a","chunkSummary":"b","keywords":[],"eventCandidates":[],"extra":1})", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_chunk_response(c.text).has_value(), c.readable) << c.text;
  }
  const auto reply = parse_chunk_response("Sure! " + std::string(kReply));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->chapter_title, "Beach");
  // The size check must stop the test, since the next lines index the first element.
  ASSERT_EQ(reply->event_candidates.size(), 1u);
  EXPECT_EQ(reply->event_candidates[0].end_scene_ordinal, 2u);
  EXPECT_DOUBLE_EQ(reply->event_candidates[0].confidence, 0.8);
}

TEST(LongVideoEventsTest, CleansTitlesSummariesAndKeywords) {
  EXPECT_EQ(clean_title("  \"Word\"  "), "Word");
  // More than one quote is stripped from an end: blanks go first, then both leading quotes and the
  // trailing one, which leaves x.
  EXPECT_EQ(clean_title("\"\"x\" "), "x");
  EXPECT_EQ(clean_title("   "), "Untitled event");
  // The fallback is chosen after the quotes are stripped, so a title of nothing but quotes gets it
  // as well as a blank one.
  EXPECT_EQ(clean_title("\"\""), "Untitled event");
  EXPECT_EQ(clean_summary("  \t "), "Long-video event summary unavailable.");
  // A newline becomes one space, while the carriage return before it stays, so "b\r\nc" turns into
  // "b\r c".
  EXPECT_EQ(clean_summary(" a\nb\r\nc "), "a b\r c");
  EXPECT_EQ(normalize_title("  Big   Wave\tRide "), "big wave ride");
  // Trimming and lowercasing come before the duplicate check, so " Beach " and "beach" count as
  // one keyword. The one-letter "a" is dropped.
  EXPECT_EQ(normalize_keywords({" Beach ", "beach", "a", "Sunset"}),
            (std::vector<std::string>{"beach", "sunset"}));
}

// Sets nothing but the times. A scene is known by its zero-based position in this vector, and that
// position is the number in ids such as "scene-1".
std::vector<Scene> scenes_of(std::vector<std::pair<double, double>> spans) {
  std::vector<Scene> scenes;
  for (auto [start, end] : spans) {
    Scene scene;
    scene.start_time = start;
    scene.end_time = end;
    scenes.push_back(std::move(scene));
  }
  return scenes;
}

ChunkEventCandidate candidate(std::uint64_t start, std::uint64_t end, double confidence, std::string title = "T") {
  return ChunkEventCandidate{std::move(title), "S", start, end, confidence};
}

TEST(LongVideoEventsTest, BuildsEventsFromCandidatesWithinTheChunk) {
  const auto scenes = scenes_of({{0, 5}, {5, 10}, {10, 15}, {15, 20}});
  // The chunk covers positions 1 to 3 and leaves out scene 0, so its span runs from 5 to 20.
  const PlannedChunk chunk{{1, 2, 3}, 1, 5, 20};
  ChunkAnalysisResponse reply{" \"Heading\" ", "Sum\nmary", {"Beach", "beach", "x"}, {}};
  // Out-of-range values are clamped, not rejected. Ordinals 0 to 99 shrink to the chunk's three
  // scenes and confidence 1.7 to 1.0. In the reversed pair 3 to 1 the start wins, so the event
  // holds scene 3 alone and starts at 15, and its confidence -0.2 rises to 0.0.
  reply.event_candidates = {candidate(0, 99, 1.7), candidate(3, 1, -0.2), candidate(2, 2, 0.4)};
  const auto events = build_events_from_chunk_response(chunk, reply, scenes);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].source_scene_ids_json, R"(["scene-1","scene-2","scene-3"])");
  EXPECT_DOUBLE_EQ(events[0].start_time, 5);
  EXPECT_DOUBLE_EQ(events[0].end_time, 20);
  EXPECT_DOUBLE_EQ(events[0].confidence, 1.0);
  EXPECT_EQ(events[1].source_scene_ids_json, R"(["scene-3"])");
  EXPECT_DOUBLE_EQ(events[1].start_time, 15);
  EXPECT_DOUBLE_EQ(events[1].confidence, 0.0);
  EXPECT_EQ(events[2].source_scene_ids_json, R"(["scene-2"])");
  // The section text joins the cleaned chapter title, the candidate's title and its summary:
  // "Heading", then "T", then "S".
  EXPECT_EQ(events[2].section_text, "Heading. T S");
  EXPECT_EQ(events[2].keywords_json, R"(["beach"])");

  // No candidates: one event over the whole chunk.
  reply.event_candidates.clear();
  const auto whole = build_events_from_chunk_response(chunk, reply, scenes);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].title, "Heading");
  EXPECT_EQ(whole[0].source_scene_ids_json, R"(["scene-1","scene-2","scene-3"])");
  // With scenes present, the fallback event's section text holds the chunk summary twice and no
  // heading. The chunk without scenes further down gets the heading followed by the summary once.
  EXPECT_EQ(whole[0].section_text, "Sum mary Sum mary");
  // No candidate supplies a confidence here, so the event gets the fixed value 0.55.
  EXPECT_DOUBLE_EQ(whole[0].confidence, 0.55);

  // A chunk without scenes ignores the candidates.
  reply.event_candidates = {candidate(1, 1, 0.9)};
  // With no scene to take times from, the end time 300 comes from the chunk itself.
  const auto bare = build_events_from_chunk_response(PlannedChunk{{}, 0, 0, 300}, reply, {});
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].source_scene_ids_json, "[]");
  EXPECT_EQ(bare[0].section_text, "Heading Sum mary");
  EXPECT_DOUBLE_EQ(bare[0].end_time, 300);
}

// Builds an event without scenes. The summary reads e.title because the parameter has already been
// moved from by then.
EnrichedEvent event(double start, double end, double confidence, std::string title,
                    std::string keywords = "[]") {
  EnrichedEvent e;
  e.title = std::move(title);
  e.summary = "summary of " + e.title;
  e.keywords_json = std::move(keywords);
  e.source_scene_ids_json = "[]";
  e.start_time = start;
  e.end_time = end;
  e.confidence = confidence;
  return e;
}

TEST(LongVideoEventsTest, MergesOverlappingEventsWithTheSameTitle) {
  struct Case {
    std::string name;
    std::vector<EnrichedEvent> in;
    std::size_t kept;
  };
  // The overlap is measured against the length of the event kept so far. In the first case 20 of
  // 30 seconds are shared, about 0.67, and the two merge; in the second 10 of 30, about 0.33, and
  // they stay apart. A kept event shorter than one second counts as one second: 0.4 shared seconds
  // give 0.4, where dividing by the real length would give 1 and a merge. Different titles stay
  // apart even at 29 of 30.
  const std::vector<Case> cases = {
      {"case and blanks differ", {event(10, 40, 0.5, "Big Wave"), event(20, 50, 0.9, "big   WAVE")}, 1},
      {"a third of the kept event", {event(10, 40, 0.5, "A"), event(30, 60, 0.5, "A")}, 2},
      {"short kept event measured against a second", {event(10, 10.4, 0.5, "A"), event(10, 11, 0.4, "A")}, 2},
      {"different titles", {event(10, 40, 0.5, "A"), event(11, 40, 0.5, "B")}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_events(c.in).size(), c.kept) << c.name;

  // The events are given out of order. Sorting by start makes the one at 10 the kept event and the
  // one at 20 the newcomer, and the merged span is their union, 10 to 50.
  const auto merged = merge_events({event(20, 50, 0.9, "big   WAVE", R"(["surf"])"), event(10, 40, 0.5, "Big Wave")});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_DOUBLE_EQ(merged[0].start_time, 10);
  EXPECT_DOUBLE_EQ(merged[0].end_time, 50);
  EXPECT_EQ(merged[0].title, "big   WAVE");  // the newcomer was more confident
  // The title comes from the more confident event, but its 0.9 does not: the result stays at 0.5.
  EXPECT_DOUBLE_EQ(merged[0].confidence, 0.5);
  EXPECT_EQ(merged[0].keywords_json, R"(["surf"])");

  // Equal starts: the more confident first.
  const auto ordered = merge_events({event(5, 6, 0.2, "low"), event(5, 6, 0.7, "high"), event(1, 2, 0.1, "first")});
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].title, "first");
  EXPECT_EQ(ordered[1].title, "high");
}

TEST(LongVideoEventsTest, AnchorsReadTheStoredListsBack) {
  EnrichedEvent e = event(1, 2, 0.3, "A", R"(["beach"])");
  // An entry that cannot be read is skipped without losing the others. A plus sign before the
  // number is accepted, so "scene-+5" gives 5. The last entry is larger than a 64-bit unsigned
  // integer can hold, whose limit is 18446744073709551615.
  e.source_scene_ids_json = R"(["scene-4","scene-+5","scene-x","frame-2","scene-99999999999999999999"])";
  const auto anchor = to_event_anchor(e);
  EXPECT_EQ(anchor.scene_numbers, (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(anchor.keywords, (std::vector<std::string>{"beach"}));
  EXPECT_FLOAT_EQ(anchor.confidence, 0.3f);
  e.keywords_json = "not json";
  // Unreadable keyword JSON yields an empty list, not an error.
  EXPECT_TRUE(to_event_anchor(e).keywords.empty());
}

class VideoEventStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.ok());
    library_.add_video("v1");
    db::PoolOptions options;
    // With a single connection, the one that gets traced is also the one the store must use, so
    // the trace sees its inserts.
    options.max_connections = 1;
    ZARVO_ASSERT_OK_AND_ASSIGN(auto pool, db::DbPool::create(library_.db_path(), db::library_connection_options(), options));
    pool_.emplace(std::move(pool));
  }

  std::int64_t rows(std::string_view video_id) {
    return *library_.pool().fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM video_events WHERE video_id = ?",
                                                       video_id);
  }

  testing::ScratchLibrary library_;
  std::optional<db::DbPool> pool_;
};

TEST_F(VideoEventStoreTest, ReplacesTheVideosEventsInBatchesOf64) {
  std::vector<EnrichedEvent> events;
  for (int i = 0; i < 130; ++i) events.push_back(event(i, i + 1, 0.5, "e" + std::to_string(i)));
  // This row must be gone after the next store; if it stayed, the count would be 131.
  ZARVO_ASSERT_OK(persist_events_with_pool(*pool_, "v1", {event(0, 1, 0.1, "old")}));
  // The pool has one connection: trace it, then hand it back for the store.
  std::unique_ptr<testing::StatementTrace> trace;
  {
    ZARVO_ASSERT_OK_AND_ASSIGN(auto lease, pool_->acquire());
    trace = std::make_unique<testing::StatementTrace>(lease.connection());
  }
  ZARVO_ASSERT_OK(persist_events_with_pool(*pool_, "v1", events));
  // 130 rows split into two full batches of 64 and a remainder of 2.
  EXPECT_EQ(trace->rows_per_statement("INSERT INTO video_events"), (std::vector<std::size_t>{64, 64, 2}));
  EXPECT_EQ(rows("v1"), 130);
  auto row = library_.pool().fetch_one(
      "SELECT source, keywords_json, created_at, id FROM video_events WHERE video_id = ? AND title = 'e7'", "v1");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->get<std::string>("source"), "long_video_enrichment");
  EXPECT_TRUE(row->get<std::string>("created_at")->ends_with("+00:00"));
  // 36 characters is the length of a UUID in its text form with hyphens.
  EXPECT_EQ(row->get<std::string>("id")->size(), 36u);
  trace.reset();

  // An empty list leaves the video without events.
  ZARVO_ASSERT_OK(persist_events_with_pool(*pool_, "v1", {}));
  EXPECT_EQ(rows("v1"), 0);
}

TEST_F(VideoEventStoreTest, AFailedBatchKeepsTheOldRows) {
  ZARVO_ASSERT_OK(persist_events_with_pool(*pool_, "v1", {event(0, 1, 0.1, "old")}));
  library_.run(
      "CREATE TRIGGER refuse_event BEFORE INSERT ON video_events WHEN NEW.title = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<EnrichedEvent> events;
  // Row 66 falls in the second batch, so 64 new rows are already inserted when the trigger aborts.
  // The single remaining row shows that both these inserts and the deletion of "old" were rolled
  // back.
  for (int i = 0; i < 70; ++i) events.push_back(event(i, i + 1, 0.5, i == 66 ? "bad" : "ok"));
  const Status stored = persist_events_with_pool(*pool_, "v1", events);
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().message().starts_with("failed to persist video events: ")) << stored.error().message();
  EXPECT_EQ(rows("v1"), 1);
}

}  // namespace
}  // namespace zarvo::ingestion::persist
