// The job context's reporting on a migrated library database: the job
// registry, the events sent and the segment row mirror.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/dump.h"
#include "platform/shell/recording_event_sink.h"
#include "scheduler_test_support.h"
#include "support/held_write_lock.h"

namespace zarvo::ingestion::scheduler {
namespace {

using records::IngestionPhase;
using platform::shell::RecordingEventSink;

// Checks where the job context's reports go: the in-memory job registry, the event sink and the
// segment's database row. The fixture builds a context around a migrated database and a recording
// sink, and each test calls the context and then reads those places back. SegmentRow is a snapshot
// of the status columns that can be compared whole, update time included, so a test can show that
// nothing was written. Most of the event checks need register_job first, because status events are
// sent for registered videos.
struct SegmentRow {
  std::optional<std::string> phase;
  std::optional<std::int64_t> progress;
  std::optional<std::string> message;
  std::optional<std::string> log;
  std::string updated_at;
  friend bool operator==(const SegmentRow&, const SegmentRow&) = default;
};

class ContextTest : public ::testing::Test {
 protected:
  // The segment starts with its status columns unset and an update time far in the past, so even a
  // write that changes no status value shows up in updated_at.
  void SetUp() override {
    db_.run(
        "INSERT INTO videos (id, file_path, file_name) VALUES ('video-1', '/library/video-1.mp4', "
        "'video-1.mp4');"
        "INSERT INTO video_index_segments (id, video_id, start_ms, end_ms, source_kind, "
        "updated_at) VALUES ('seg-1', 'video-1', 0, 1000, 'user', '2000-01-01 00:00:00');");
    context_ = testing::make_context();
    context_->db_pool = db_.pool();
    context_->app_handle = platform::shell::AppHandle::for_test({}, sink_);
    // This id turns the mirroring to the segment row on; one test clears it to show the
    // difference.
    context_->options.source_segment_id = "seg-1";
  }

  // Columns are read by position, so the order of the SELECT list must match the fields of
  // SegmentRow. The four status columns may be NULL and are read as optionals.
  SegmentRow segment() {
    auto row = testing::expect_ok(db_.pool().fetch_one(
        "SELECT status_phase, progress_percent, status_message, status_log, updated_at "
        "FROM video_index_segments WHERE id = 'seg-1'"));
    return SegmentRow{*row.get<std::optional<std::string>>(std::size_t{0}),
                      *row.get<std::optional<std::int64_t>>(std::size_t{1}),
                      *row.get<std::optional<std::string>>(std::size_t{2}),
                      *row.get<std::optional<std::string>>(std::size_t{3}),
                      *row.get<std::string>(std::size_t{4})};
  }

  // The job starts as pending without progress or message, so the first report in a test counts as
  // a change.
  void register_job() {
    records::IngestionJobStatus status;
    status.video_id = "video-1";
    status.phase = IngestionPhase::kPending;
    context_->job_registry->insert_or_assign("video-1", status);
  }

  // Gives the names in the order of sending, which lets tests check the sequence as well as the
  // count.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) out.push_back(e.name);
    return out;
  }

  // Members are destroyed in reverse order, so the context, which holds the pool and the sink,
  // goes before the database and the sink.
  testing::MigratedDb db_;
  std::shared_ptr<RecordingEventSink> sink_ = std::make_shared<RecordingEventSink>();
  std::shared_ptr<IngestionContext> context_;
};

TEST_F(ContextTest, SegmentPercentNeverDrops) {
  context_->spawn_segment_runtime_update("vision", 55, "Analyzing", std::nullopt);
  EXPECT_EQ(segment().progress, 55) << "the first value on a NULL column is stored";
  // The lower percent is ignored but the rest of the update still applies: 30 after 55 leaves 55,
  // while phase and log are replaced.
  context_->spawn_segment_runtime_update("embedding", 30, std::nullopt, "line");
  SegmentRow row = segment();
  EXPECT_EQ(row.progress, 55);
  EXPECT_EQ(row.phase, "embedding");
  EXPECT_EQ(row.message, "Analyzing") << "an absent message keeps the stored one";
  EXPECT_EQ(row.log, "line");
  EXPECT_NE(row.updated_at, "2000-01-01 00:00:00");
  // An update with nothing in it must not reset the percent to NULL.
  context_->spawn_segment_runtime_update(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(segment().progress, 55);
  // A higher value still gets through, so the column keeps the largest percent seen.
  context_->spawn_segment_runtime_update(std::nullopt, 70, std::nullopt, std::nullopt);
  EXPECT_EQ(segment().progress, 70);
}

TEST_F(ContextTest, SegmentUpdatesRunOnTheSharedRuntime) {
  concurrency::ThreadPoolOptions shared;
  shared.name = "shared";
  shared.threads = 2;
  // With a shared runtime the row is written by a pool thread, so reading it straight after the
  // call could come too early.
  context_->shared_runtime = testing::expect_ok(concurrency::ThreadPool::create(std::move(shared)));
  context_->update_status(IngestionPhase::kVision, 40, "Looking");
  context_->shared_runtime->shutdown();  // runs what is queued
  EXPECT_EQ(segment().phase, "vision");
  EXPECT_EQ(segment().progress, 40);
}

TEST_F(ContextTest, WithoutSegmentTheSegmentTableIsNeverTouched) {
  context_->options.source_segment_id.reset();
  register_job();
  const SegmentRow before = segment();
  // Four different reporting calls are made, since each could reach the segment table in its own
  // way. The registry check at the end shows that the updates themselves were not dropped.
  context_->update_status(IngestionPhase::kVision, 40, "Looking");
  context_->sync_runtime_status(IngestionPhase::kEmbedding, 50, "Embedding");
  context_->emit_log("vision", "a line");
  context_->spawn_segment_runtime_update("vision", 99, "x", "y");
  EXPECT_EQ(segment(), before);
  EXPECT_EQ(context_->job_registry->get("video-1")->phase, IngestionPhase::kEmbedding);
}

TEST_F(ContextTest, UpdateStatusSendsEvenWhenUnchanged) {
  register_job();
  context_->update_status(IngestionPhase::kVision, 40, "Looking");
  context_->update_status(IngestionPhase::kVision, 40, "Looking");
  // Each call sends the status first and the progress second, even when nothing changed. The
  // leading colons pick GoogleTest's namespace, as plain testing here is the one with the context
  // builders.
  EXPECT_THAT(events(), ::testing::ElementsAre("ingestion-status-update", "processing-progress",
                                               "ingestion-status-update", "processing-progress"));
  const auto progress = sink_->events_named("processing-progress").front().payload;
  // Comparing the dumped text fixes the key order and shows that no log key is sent.
  EXPECT_EQ(json::dump(progress),
            R"({"videoId":"video-1","phase":"vision","message":"Looking","progress":40})");
  const auto status = context_->job_registry->get("video-1");
  EXPECT_EQ(status->progress, 40);
  EXPECT_EQ(status->message, "Looking");
}

TEST_F(ContextTest, UnchangedSyncSendsAndWritesNothing) {
  register_job();
  // Unlike update_status, a sync sends the status event without a progress event.
  context_->sync_runtime_status(IngestionPhase::kVision, 40, "Looking");
  EXPECT_THAT(events(), ::testing::ElementsAre("ingestion-status-update"));
  // Make the row differ from what an update would write, to see a write.
  db_.run("UPDATE video_index_segments SET status_phase = 'other', "
          "updated_at = '2000-01-01 00:00:00' WHERE id = 'seg-1'");
  const SegmentRow before = segment();
  context_->sync_runtime_status(IngestionPhase::kVision, 40, "Looking");
  // Missing progress and message mean no news, not a reset to empty, so this call also counts as
  // unchanged.
  context_->sync_runtime_status(IngestionPhase::kVision, std::nullopt, std::nullopt);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(segment(), before);
}

TEST_F(ContextTest, UnregisteredVideoStillMirrorsToTheSegment) {
  // No job was registered, so there is nothing to send a status for, but the segment row does not
  // depend on the registry.
  context_->update_status(IngestionPhase::kProxy, 12, "Generating proxy video...");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(segment().phase, "proxy");
  // False reports that the video has no entry in the registry; the update does not create one.
  EXPECT_FALSE(apply_runtime_status_update(*context_->job_registry, *context_->phase_timings,
                                           "video-1", IngestionPhase::kProxy, 1, std::nullopt));
}

TEST_F(ContextTest, NoAppHandleStillUpdatesRegistryAndRow) {
  // Without a handle there is nowhere to send events, and both reporting calls must cope with that
  // while the registry and the row go on being updated.
  context_->app_handle.reset();
  register_job();
  context_->update_status(IngestionPhase::kTranscription, 5, "Listening");
  context_->emit_progress("transcription", "Listening", 5);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(context_->job_registry->get("video-1")->phase, IngestionPhase::kTranscription);
  EXPECT_EQ(segment().phase, "transcription");
}

TEST_F(ContextTest, ProgressCarriesKnownDurationAndThumbnail) {
  // Sent before the duration or the thumbnail is known. Missing values, the progress included, are
  // left out of the payload instead of being sent as null.
  context_->emit_progress("prescan-frames", "Sampling", std::nullopt);
  records::VideoMetadata metadata;
  metadata.duration = 12.5;
  context_->outputs->metadata.set(metadata);
  context_->outputs->thumbnail_path.set("/thumbs/a.jpg");
  context_->emit_progress("prescan-frames", "Sampling", 3);
  const auto sent = sink_->events_named("ingestion-progress");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::dump(sent[0].payload),
            R"({"videoId":"video-1","phase":"prescan-frames","message":"Sampling"})");
  EXPECT_EQ(json::dump(sent[1].payload),
            R"({"videoId":"video-1","phase":"prescan-frames","message":"Sampling","progress":3,"videoDuration":12.5,"thumbnail":"/thumbs/a.jpg"})");
}

TEST_F(ContextTest, ProgressNeverWaitsBehindAWriter) {
  records::VideoMetadata metadata;
  metadata.duration = 12.5;
  // Both values are set before the locks are taken, so a key missing from the payload is due to
  // the busy slot and not to an empty one.
  context_->outputs->metadata.set(metadata);
  context_->outputs->thumbnail_path.set("/thumbs/a.jpg");
  {
    zarvo::testing::HeldWriteLock held_metadata(context_->outputs->metadata);
    zarvo::testing::HeldWriteLock held_thumbnail(context_->outputs->thumbnail_path);
    // The call has to return while both write locks are held, so it may only try for the values
    // and must go on without those it cannot read. The second callback lets go of the locks.
    EXPECT_TRUE(zarvo::testing::finishes_while(
        [&] { context_->emit_progress("vision", "Looking", 7); },
        [&] {
          held_metadata.release();
          held_thumbnail.release();
        }));
  }
  {  // one busy slot leaves only its own key out
    // The metadata slot is free this time, so the duration returns to the payload and the
    // thumbnail alone is missing.
    zarvo::testing::HeldWriteLock held_thumbnail(context_->outputs->thumbnail_path);
    EXPECT_TRUE(zarvo::testing::finishes_while([&] { context_->emit_progress("vision", "Looking", 8); },
                                               [&] { held_thumbnail.release(); }));
  }
  const auto sent = sink_->events_named("ingestion-progress");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::dump(sent[0].payload),
            R"({"videoId":"video-1","phase":"vision","message":"Looking","progress":7})");
  EXPECT_EQ(json::dump(sent[1].payload),
            R"({"videoId":"video-1","phase":"vision","message":"Looking","progress":8,"videoDuration":12.5})");
}

TEST_F(ContextTest, LogLinesGoOutAtOnceThroughTheCoalescer) {
  // The coalescer is put in the path to show that it does not hold log lines back: the event is
  // looked up right after the call, without a flush.
  context_->coalescer = std::make_shared<ProgressCoalescer>(context_->app_handle);
  context_->emit_log("vision", "decoded 10 frames");
  EXPECT_EQ(json::dump(sink_->events_named("processing-progress").at(0).payload),
            R"({"videoId":"video-1","phase":"vision","log":"decoded 10 frames"})");
  // The same line also reaches the segment row.
  EXPECT_EQ(segment().log, "decoded 10 frames");
}

TEST_F(ContextTest, PhaseChangesAreTimed) {
  register_job();
  context_->update_status(IngestionPhase::kVision, 1, "a");
  context_->update_status(IngestionPhase::kVision, 2, "b");
  auto timing = context_->phase_timings->get("video-1");
  ASSERT_TRUE(timing);
  // A second update in the same phase keeps the timing entry on that phase.
  EXPECT_EQ(timing->current_phase, "vision");
}

TEST_F(ContextTest, ClearingThePrescanEmptiesItsSlots) {
  // The slots are filled first, since finding them empty after the clear would otherwise prove
  // nothing.
  context_->set_visual_moment_prescan_state({});
  context_->set_visual_moment_candidates({records::VisualMomentCandidate{}});
  context_->set_rare_event_summary(records::VideoRareEventSummary{});
  context_->set_rare_events({records::VideoRareEvent{}});
  // The scene boundaries are stored together with the atlas and have to go with it, or later steps
  // would read cuts that belong to a prescan already cleared.
  context_->set_visual_moment_atlas({}, {4.0, 9.5});
  EXPECT_EQ(context_->moment_scene_boundaries(), (std::vector<double>{4.0, 9.5}));
  context_->set_scene_map_artifact({});
  context_->set_prefilter_summary({});
  context_->clear_visual_moment_prescan();
  EXPECT_FALSE(context_->outputs->visual_moment_prescan.get());
  EXPECT_TRUE(context_->visual_moment_candidates().empty());
  EXPECT_FALSE(context_->outputs->rare_event_summary.get());
  EXPECT_TRUE(context_->outputs->rare_events.snapshot().empty());
  EXPECT_FALSE(context_->visual_moment_atlas());
  EXPECT_TRUE(context_->moment_scene_boundaries().empty());
  EXPECT_FALSE(context_->outputs->scene_map.get());
  EXPECT_TRUE(context_->outputs->visual_prefilter_summary.get()) << "not part of the prescan";
  // The prefilter summary has a clear of its own, so redoing the prescan does not throw it away.
  context_->clear_prefilter_summary();
  EXPECT_FALSE(context_->outputs->visual_prefilter_summary.get());
}

}  // namespace
}  // namespace zarvo::ingestion::scheduler
