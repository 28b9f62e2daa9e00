/*
 * Checks long-video enrichment first in its separate steps and then as whole runs against a
 * scratch database. The step tests cover how scenes are grouped into chunks, what prompt, summary,
 * keywords and images a chunk yields, and what reply stands in when no usable one arrives. The run
 * tests pass in a scripted describer instead of a vision model, then compare the stored events,
 * the shared outputs and the progress events. Scene indices count from 0 in chunks and outputs,
 * but scene ordinals in prompts and replies count from 1.
 */
#include "ingestion/persist/long_video_enrichment.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "platform/shell/recording_event_sink.h"
#include "support/files.h"
#include "support/scratch_library.h"
#include "support/status_macros.h"

namespace zarvo::ingestion::persist {
namespace {

using records::Scene;
using records::TranscriptionSegment;

Scene scene(double start, double end, std::optional<std::string> title = std::nullopt,
            std::optional<std::string> summary = std::nullopt) {
  Scene s;
  s.start_time = start;
  s.end_time = end;
  s.title = std::move(title);
  s.summary = std::move(summary);
  return s;
}

// Scenes lie end to end from 0, so scene i starts at i * length: with a length of 5, scene 6
// starts at 30.
std::vector<Scene> even_scenes(int count, double length) {
  std::vector<Scene> scenes;
  for (int i = 0; i < count; ++i) scenes.push_back(scene(i * length, (i + 1) * length));
  return scenes;
}

std::vector<std::vector<std::uint64_t>> scene_groups(const std::vector<PlannedChunk>& chunks) {
  std::vector<std::vector<std::uint64_t>> groups;
  for (const auto& c : chunks) groups.push_back(c.scene_indices);
  return groups;
}

// Expected groups for both modes. A chunk holds at most eight scenes here, and long scenes end it
// sooner: two of 30 s fit together, while scenes of 60 s stay apart.
TEST(LongVideoPlanTest, PlansChunksOfNeighbouringScenes) {
  using Groups = std::vector<std::vector<std::uint64_t>>;
  struct Case {
    std::string name;
    std::vector<Scene> scenes;
    bool compact;
    Groups groups;
  };
  // Without compact, chunks of short scenes overlap by two: after 0 to 7 the next one starts at 6,
  // and the one after 6 to 9 starts at 8. Compact drops the overlap, so ten scenes make two chunks
  // instead of three. Where stepping back two would land on the same start again, as with pairs of
  // 30 s scenes, the next chunk starts after the last one's end.
  const std::vector<Case> cases = {
      {"three 5 s scenes overlap", even_scenes(3, 5), false, {{0, 1, 2}, {1, 2}}},
      {"three 5 s scenes compact", even_scenes(3, 5), true, {{0, 1, 2}}},
      {"30 s scenes pair up", even_scenes(4, 30), false, {{0, 1}, {2, 3}}},
      {"60 s scenes stand alone", even_scenes(3, 60), false, {{0}, {1}, {2}}},
      {"5 s scenes fill eight", even_scenes(10, 5), false, {{0, 1, 2, 3, 4, 5, 6, 7}, {6, 7, 8, 9}, {8, 9}}},
      {"5 s scenes compact", even_scenes(10, 5), true, {{0, 1, 2, 3, 4, 5, 6, 7}, {8, 9}}},
      {"a long first scene", {scene(0, 100), scene(100, 105), scene(105, 110)}, false, {{0}, {1, 2}}},
  };
  for (const Case& c : cases) {
    const auto chunks = plan_chunks(c.scenes, c.compact, 0);
    EXPECT_EQ(scene_groups(chunks), c.groups) << c.name;
    for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].chunk_index, i) << c.name;
  }
  // A chunk's times come from its first and last scene: scenes 0 to 7 of 5 s each end at 40, and
  // the second chunk starts with scene 6 at 30, inside the first.
  const auto first = plan_chunks(even_scenes(10, 5), false, 0);
  EXPECT_DOUBLE_EQ(first[0].start_seconds, 0);
  EXPECT_DOUBLE_EQ(first[0].end_seconds, 40);
  EXPECT_DOUBLE_EQ(first[1].start_seconds, 30);

  // Without scenes the duration decides: 300 s gives one chunk with no scenes that spans the whole
  // video, and 0 gives no chunk at all.
  const auto bare = plan_chunks({}, false, 300);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0], (PlannedChunk{{}, 0, 0.0, 300.0}));
  EXPECT_TRUE(plan_chunks({}, true, 0).empty());
}

// With no max_memory_mb set, the second argument decides, and 16 is the last compact value. A set
// limit takes over from it: 4096 is compact even beside 64, and 4097 is not even beside 8.
TEST(LongVideoPlanTest, CompactWhenMemoryIsTight) {
  records::IngestionOptions options;
  EXPECT_TRUE(long_video_compact_chunks(options, 16));
  EXPECT_FALSE(long_video_compact_chunks(options, 17));
  options.max_memory_mb = 4096;
  EXPECT_TRUE(long_video_compact_chunks(options, 64));
  options.max_memory_mb = 4097;
  EXPECT_FALSE(long_video_compact_chunks(options, 8));
}

TEST(LongVideoPromptTest, WritesScenesAndTranscriptOfTheChunk) {
  // Each scene takes another route to its text: the first has a vision description, the second has
  // neither title nor description and gets the fixed wording, the third falls back to its summary.
  // The end of 10.125 lies exactly between two roundings and prints as 10.12.
  std::vector<Scene> scenes = {scene(0, 5, "Intro"), scene(5, 10.125), scene(10, 15, "End", "sum")};
  scenes[0].vision_description = "A beach";
  // One segment of the three reaches the prompt: "hello" is trimmed, the blank one is dropped, and
  // "late" starts at 20, past the chunk's end at 15.
  const std::vector<TranscriptionSegment> transcript = {
      {" hello ", std::nullopt, 1, 2}, {"   ", std::nullopt, 2, 3}, {"late", std::nullopt, 20, 21}};
  const PlannedChunk chunk{{0, 1, 2}, 0, 0, 15};
  EXPECT_EQ(build_chunk_prompt(chunk, scenes, transcript, 60),
            "You are grouping a long video into a timeline chunk.\n"
            "Return strict JSON with keys: chapterTitle, chunkSummary, keywords, eventCandidates.\n"
            "eventCandidates must be an array of objects with startSceneOrdinal, endSceneOrdinal, title, summary, "
            "confidence.\n"
            "Keep the JSON compact and valid. Do not wrap it in markdown.\n"
            "Chunk range: 0.00s to 15.00s of 60.00s total.\n"
            "Scenes:\n"
            "1. Intro [0.00s-5.00s]: A beach\n"
            "2. Untitled [5.00s-10.12s]: No description available\n"
            "3. End [10.00s-15.00s]: sum\n"
            "Transcript excerpt:\n"
            "hello\n");
  EXPECT_EQ(build_summary(chunk, scenes, transcript), "A beach sum hello");
  // Scene 1 has no text and there is no transcript, so the summary is made from the time range
  // alone.
  EXPECT_EQ(build_summary(PlannedChunk{{1}, 0, 5, 10.125}, scenes, {}), "Timeline chunk covering 5.00s to 10.12s.");
}

TEST(LongVideoPromptTest, RecoveryReplyAndKeywords) {
  // Words are lower-cased, split at punctuation and ordered by count, with ties in alphabetical
  // order: "café" and "wave" appear three times each, "ocean" and "surf" twice. The three-letter
  // "big" is left out, while "café" with its accent is kept whole.
  EXPECT_EQ(collect_keywords("Wave wave WAVE surf, surf; big ocean-ocean café café café x123 abcd"),
            (std::vector<std::string>{"café", "wave", "ocean", "surf", "abcd", "x123"}));
  const std::vector<Scene> scenes = {scene(0, 5, std::nullopt, "Summary first"), scene(5, 9)};
  // The scenes have no titles, so the first summary serves as chapter title. The single event runs
  // from the chunk's first scene to its last, and its title shows the chunk index plus one: index
  // 4 becomes "Chunk 5".
  const auto reply = recovery_chunk_response(PlannedChunk{{0, 1}, 4, 0, 9}, scenes, {});
  EXPECT_EQ(reply.chapter_title, "Summary first");
  EXPECT_EQ(reply.chunk_summary, "Summary first");
  ASSERT_EQ(reply.event_candidates.size(), 1u);
  EXPECT_EQ(reply.event_candidates[0].title, "Chunk 5");
  EXPECT_EQ(reply.event_candidates[0].end_scene_ordinal, 2u);
  EXPECT_DOUBLE_EQ(reply.event_candidates[0].confidence, 0.55);
  // With no scenes the chapter title is made from the chunk number, and the end ordinal is 1
  // rather than 0, so it stays a valid count from 1.
  const auto bare = recovery_chunk_response(PlannedChunk{{}, 0, 0, 30}, {}, {});
  EXPECT_EQ(bare.chapter_title, "Timeline chunk 1");
  EXPECT_EQ(bare.event_candidates[0].end_scene_ordinal, 1u);
}

// Five scenes yield two images, in scene order. A missing file, undecodable base64 and an absent
// thumbnail are each passed over without failing the chunk.
TEST(LongVideoPromptTest, CollectsThumbnailsAsStored) {
  testing::TempDir dir("zarvo-long-video");
  const auto file = dir / "thumb.jpg";
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the images are collected.
  std::ofstream(file, std::ios::binary) << "JPEGBYTES";
  std::vector<Scene> scenes = {scene(0, 1), scene(1, 2), scene(2, 3), scene(3, 4), scene(4, 5)};
  // The leading spaces check that a data URL is still recognised when the stored text is padded.
  scenes[0].thumbnail_path = "  data:image/png;base64," + base::base64_encode(std::string_view("PNG"));
  scenes[1].thumbnail_path = (dir / "missing.jpg").string();
  scenes[2].thumbnail_path = file.string();
  scenes[3].thumbnail_path = "data:image/png;base64,@@@";
  const auto images = collect_chunk_images(PlannedChunk{{0, 1, 2, 3, 4}, 0, 0, 5}, scenes);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(std::string(images[0].begin(), images[0].end()), "PNG");
  EXPECT_EQ(std::string(images[1].begin(), images[1].end()), "JPEGBYTES");
}

// Runs the whole enrichment on a direct pool. The fixture and the app handle share one sink, so a
// test can read the events the run emitted.
class LongVideoRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.ok());
    library_.add_video("v1");
    platform::shell::AppHandle::Options options;
    options.events = sink_;
    app_ = platform::shell::AppHandle(options);
  }

  // Copies app_ as it stands at the call, so a test that wants a run without a handle must reset
  // app_ first.
  LongVideoEnrichmentRequest request(ChunkDescriber describe) {
    return LongVideoEnrichmentRequest{"v1", "/videos/holiday.mp4", ImportDbRoute::direct(library_.pool()),
                                      outputs_, app_, std::move(describe), false};
  }

  // Keeps the order in which the events were sent and skips those whose payload has no progress
  // value.
  std::vector<double> progress_values() const {
    std::vector<double> values;
    for (const auto& e : sink_->events_named("processing-progress")) {
      if (e.payload.contains("progress")) values.push_back(e.payload["progress"].get<double>());
    }
    return values;
  }

  std::int64_t stored_events() {
    return *library_.pool().fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM video_events WHERE video_id = 'v1'");
  }

  testing::ScratchLibrary library_;
  std::shared_ptr<platform::shell::RecordingEventSink> sink_ = std::make_shared<platform::shell::RecordingEventSink>();
  std::optional<platform::shell::AppHandle> app_;
  std::shared_ptr<records::IngestionOutputs> outputs_ = records::IngestionOutputs::create();
};

// A describer that fails each time must not fail the run: each chunk gets the recovery reply
// instead, and its event is stored.
TEST_F(LongVideoRunTest, VisionUnavailableStillStoresRecoveryEvents) {
  int calls = 0;
  auto unavailable = [&](std::vector<std::vector<std::uint8_t>>, std::string_view,
                         const llm::VisionRequestOptions&) -> Result<std::vector<std::string>> {
    ++calls;
    return make_error("vision model is not loaded", ErrorKind::kUnavailable);
  };
  LongVideoSnapshots snapshots;
  // Three scenes of 30 s make the chunks {0, 1} and {2}, which is where the two calls, two events
  // and two summaries below come from. Two calls also show that an error neither ends the run nor
  // leads to a second try.
  snapshots.scenes = {scene(0, 30, "Arrival"), scene(30, 60, "Beach"), scene(60, 90, "Sunset")};
  ZARVO_ASSERT_OK(run_long_video_enrichment_with_snapshots(request(unavailable), snapshots));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(stored_events(), 2);
  const auto summaries = outputs_->long_video_chunk_summaries.snapshot();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].chapter_title, "Arrival");
  EXPECT_EQ(summaries[1].scene_indices, (std::vector<std::uint64_t>{2}));
  const auto anchors = outputs_->long_video_event_anchors.snapshot();
  ASSERT_EQ(anchors.size(), 2u);
  EXPECT_EQ(anchors[0].scene_numbers, (std::vector<std::uint64_t>{0, 1}));
  const auto last = sink_->events_named("processing-progress").back();
  EXPECT_EQ(last.payload["phase"], "auxiliary-long-video-finalize");
  EXPECT_EQ(last.payload["log"],
            "Long-video enrichment complete: 2 event(s) persisted from 2 chunk(s) for holiday.mp4");
}

TEST_F(LongVideoRunTest, ReadsRepliesAndReportsProgressPerChunk) {
  std::vector<std::string> prompts;
  auto scripted = [&](std::vector<std::vector<std::uint8_t>>, std::string_view prompt,
                      const llm::VisionRequestOptions& options) -> Result<std::vector<std::string>> {
    EXPECT_EQ(options.max_tokens, 320u);
    EXPECT_EQ(options.max_image_side, 480u);
    prompts.emplace_back(prompt);
    // The prompt has already been added, so size 2 means the second chunk. Its JSON is cut off and
    // cannot be parsed.
    if (prompts.size() == 2) return std::vector<std::string>{R"({"chapterTitle":"cut off")"};
    // The JSON comes as the second string, after a line of prose, so the reader has to get past
    // text that is not JSON.
    return std::vector<std::string>{"Here you go:",
                                    R"({"chapterTitle":"Walk","chunkSummary":"People walk.","keywords":["Walk"],)"
                                    R"("eventCandidates":[{"title":"Walk","summary":"s","startSceneOrdinal":1,)"
                                    R"("endSceneOrdinal":1,"confidence":0.9}]})"};
  };
  LongVideoSnapshots snapshots;
  snapshots.scenes = even_scenes(10, 60);  // one scene per chunk: ten chunks
  ZARVO_ASSERT_OK(run_long_video_enrichment_with_snapshots(request(scripted), snapshots));
  // Ten prompts for ten chunks: the unreadable reply is replaced and not asked for again.
  EXPECT_EQ(prompts.size(), 10u);
  // Between the opening 0 and 10 and the closing 82 and 100 there are ten values, one for each
  // chunk, in steps of 6: 10 + 6 * 0 = 10 up to 10 + 6 * 9 = 64.
  EXPECT_EQ(progress_values(),
            (std::vector<double>{0, 10, 10, 16, 22, 28, 34, 40, 46, 52, 58, 64, 82, 100}));
  const auto summaries = outputs_->long_video_chunk_summaries.snapshot();
  ASSERT_EQ(summaries.size(), 10u);
  EXPECT_EQ(summaries[0].chapter_title, "Walk");
  // The reply says "Walk"; keywords are stored in lower case, while the chapter title keeps its
  // capital.
  EXPECT_EQ(summaries[0].keywords, (std::vector<std::string>{"walk"}));
  EXPECT_EQ(summaries[1].chapter_title, "Timeline chunk 2");  // the cut-off reply was replaced
  EXPECT_EQ(stored_events(), 10);
}

// Both runs pass no describer, so they must succeed without needing one.
TEST_F(LongVideoRunTest, NothingToDoForAnEmptyVideo) {
  ZARVO_ASSERT_OK(run_long_video_enrichment_with_snapshots(request(nullptr), {}));
  EXPECT_TRUE(sink_->events().empty());

  // With a transcript there is a plan to make, but no chunk to describe.
  LongVideoSnapshots snapshots;
  snapshots.transcript = {{"words", std::nullopt, 0, 1}};
  // An event from an earlier run. It must survive, because a run that plans no chunks has nothing
  // to put in its place.
  library_.run("INSERT INTO video_events (id, video_id, start_time, end_time, title, created_at, updated_at) "
               "VALUES ('old', 'v1', 0, 1, 'kept', 'x', 'x')");
  ZARVO_ASSERT_OK(run_long_video_enrichment_with_snapshots(request(nullptr), snapshots));
  EXPECT_EQ(progress_values(), (std::vector<double>{0}));
  EXPECT_EQ(stored_events(), 1);
}

// The duration in the metadata is the sole source for the chunk's range, since there are no scenes
// to take it from.
TEST_F(LongVideoRunTest, AVideoWithoutScenesGetsOneChunkEvent) {
  LongVideoSnapshots snapshots;
  snapshots.metadata = records::VideoMetadata{};
  snapshots.metadata->duration = 300;
  // Starts at a value the run would not produce, so the 0 checked later proves that the describer
  // was called, and called without images.
  std::size_t images = 99;
  auto scripted = [&](std::vector<std::vector<std::uint8_t>> in, std::string_view prompt,
                      const llm::VisionRequestOptions&) -> Result<std::vector<std::string>> {
    images = in.size();
    // An empty scene list still leaves its heading and a blank line in the prompt.
    EXPECT_NE(prompt.find("Chunk range: 0.00s to 300.00s of 300.00s total.\nScenes:\n\nTranscript"),
              std::string_view::npos);
    return make_error("boom");
  };
  app_.reset();  // no handle: same run, no events
  ZARVO_ASSERT_OK(run_long_video_enrichment_with_snapshots(request(scripted), snapshots));
  EXPECT_EQ(images, 0u);
  EXPECT_TRUE(sink_->events().empty());
  // The describer failed, so this row comes from the recovery reply. It names no source scenes and
  // ends at the full 300 s.
  auto row = library_.pool().fetch_one("SELECT source_scene_ids_json, end_time FROM video_events WHERE video_id = 'v1'");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->get<std::string>("source_scene_ids_json"), "[]");
  EXPECT_DOUBLE_EQ(*row->get<double>("end_time"), 300);
}

}  // namespace
}  // namespace zarvo::ingestion::persist
