// Search-vector persistence against a temporary workspace with the real
// vector store and a migrated library database: the allowance rules, the
// fingerprint and artifact state, the save order and its progress events,
// time-range runs, index upkeep and the artifact registry.
#include "ingestion/ai/indexing_integration.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "indexing_test_support.h"
#include "support/small_disk.h"
#include "vector/search/vector_search.h"

namespace zarvo::ingestion::ai {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using testing::Workspace;

using records::IngestionOptions;
using records::IngestionOutputs;

// Records every index call and answers with `policy` (or an error).
struct FakeIndex {
  // One record per call, with the table name copied out of the string_view because tests read it
  // after the call has returned. The directory argument is not recorded.
  struct Call {
    std::string table;
    vector::SearchVectorKind kind;
    vector::EmbeddingIndexType type;
    std::optional<vector::CompressionLevel> compression;
  };
  std::vector<Call> calls;
  // Read at the time of each call, so a test can change it between two calls. Build is the
  // default, the answer after which no deferral gets recorded.
  Result<vector::IndexBuildPolicy> answer = vector::IndexBuildPolicy::Build;

  // The callable holds a pointer to this object, not a copy of it. The FakeIndex must therefore
  // stay in place and outlive whatever was given the callable.
  EnsureVectorIndexFn fn() {
    return [this](const std::filesystem::path&, std::string_view table, vector::SearchVectorKind kind,
                  vector::EmbeddingIndexType type, std::optional<vector::CompressionLevel> compression) {
      calls.push_back({std::string(table), kind, type, compression});
      return answer;
    };
  }
};

// A segment lasts one second from `start`. Passing nullopt gives a transcript segment without a
// vector: it counts as transcribed text but adds no row to save.
records::TranscriptionSegment segment(std::string text, double start, std::optional<std::vector<float>> e) {
  records::TranscriptionSegment s;
  s.text = std::move(text);
  s.start = start;
  s.end = start + 1;
  s.embedding = std::move(e);
  return s;
}

// An empty vector is accepted here on purpose; the Indexing step test uses one to show that such a
// frame is skipped.
records::SiglipEmbedding frame(std::string text, double start, std::vector<float> e) {
  records::SiglipEmbedding f;
  f.text = std::move(text);
  f.start_time = start;
  f.embedding = std::move(e);
  f.embedding_generation = "gen-1";
  return f;
}

// The vector length is up to the caller. Tests mix lengths 2 and 3 in one batch to make the CLAP
// save fail.
records::ClapEmbedding window(std::string text, double start, std::vector<float> e) {
  records::ClapEmbedding w;
  w.text = std::move(text);
  w.start_time = start;
  w.embedding = std::move(e);
  w.kind = "clap";
  return w;
}

// Replaces the whole metadata value, so fields other than these two keep their defaults. Tests
// that skip this call run with no metadata at all.
void set_metadata(IngestionOutputs& outputs, bool has_audio, double duration) {
  records::VideoMetadata m;
  m.has_audio = has_audio;
  m.duration = duration;
  outputs.metadata.set(m);
}

// Index builds go to the fake, while rows go to the workspace's store. Tests therefore judge a
// save by the rows it leaves, the artifact columns, the emitted events and the console lines.
class IndexingIntegrationTest : public ::testing::Test {
 protected:
  // Uses ws_ and index_, which are built first because they are declared before integration_.
  // Moving integration_ above them would hand it objects that do not exist yet. The reverse order
  // on destruction also keeps the pointer inside index_.fn() valid as long as integration_ lives.
  IndexingIntegrationTest() : integration_(ws_.app(), ws_.write_pool(), index_.fn()) {}

  // Reads one column of the video's search-vector artifact. The column name is joined into the SQL
  // because a placeholder can stand for a value but not for a name. NULL comes back as "<null>",
  // so a cleared column can be compared like any other text.
  std::string artifact(const std::string& column, const std::string& video) {
    return ws_.scalar<std::optional<std::string>>(
               "SELECT " + column +
                   " FROM processing_artifacts WHERE owner_id = ? AND artifact_kind = 'search_vectors'",
               video)
        .value_or("<null>");
  }

  Workspace ws_;
  FakeIndex index_;
  IndexingIntegration integration_;
  base::ScopedConsoleCapture console_;
};

// Walks both sides of each limit that lets a run finish without vectors, then checks the console
// line that such a run prints.
TEST_F(IndexingIntegrationTest, AllowanceRulesDecideTheOutcome) {
  struct Case {
    std::string name;
    IngestionOptions options;
    bool has_audio;
    double duration;
    // nullopt leaves the speech summary unset, which is a different input from a ratio of 0.
    std::optional<double> speech_ratio;  // with 10 analysed seconds
    std::vector<records::TranscriptionSegment> segments;
    std::optional<std::string> siglip_reason;
    std::string expected_error;  // empty: success
  };
  IngestionOptions transcription_only;
  transcription_only.transcription = true;
  IngestionOptions chapters;
  chapters.transcription = true;
  chapters.chapters = true;
  IngestionOptions scenes;
  scenes.scene_description = true;
  IngestionOptions siglip;
  siglip.siglip = true;
  IngestionOptions chapters_and_siglip = chapters;
  chapters_and_siglip.siglip = true;
  // The {} is filled with the case's video id below, so one template serves every case that
  // expects this error.
  const std::string no_text = "searchable ingest for video {} produced no text vectors";
  const std::string no_siglip = "searchable ingest for video {} produced no SigLIP vectors";
  // Text limits exclude their bound: ratio 0.049 passes and 0.05 fails, 4.99 s passes and 5.0 s
  // fails. The black-frame limit includes it: 5.0 s passes and 5.01 s fails. Chapters or scene
  // description take the text allowance away, even for one silent second. "segments" passes
  // because a transcript exists, though it has no vector. "both" lacks both kinds, and the text
  // error is the one reported.
  const std::vector<Case> cases = {
      {"silent", transcription_only, false, 60, std::nullopt, {}, std::nullopt, ""},
      {"ratio0049", transcription_only, true, 60, 0.049, {}, std::nullopt, ""},
      {"ratio005", transcription_only, true, 60, 0.05, {}, std::nullopt, no_text},
      {"short499", transcription_only, true, 4.99, std::nullopt, {}, std::nullopt, ""},
      {"short500", transcription_only, true, 5.0, std::nullopt, {}, std::nullopt, no_text},
      {"segments", transcription_only, true, 60, std::nullopt, {segment("hi", 1, std::nullopt)}, std::nullopt, ""},
      {"chapters", chapters, false, 1, std::nullopt, {}, std::nullopt, no_text},
      {"scenes", scenes, false, 1, std::nullopt, {}, std::nullopt, no_text},
      {"nothing", IngestionOptions{}, true, 60, std::nullopt, {}, std::nullopt, ""},
      {"black500", siglip, false, 5.0, std::nullopt, {}, "black-frame", ""},
      {"black501", siglip, false, 5.01, std::nullopt, {}, "black-frame", no_siglip},
      {"other", siglip, false, 1.0, std::nullopt, {}, "decode-failed", no_siglip},
      {"both", chapters_and_siglip, false, 1.0, std::nullopt, {}, std::nullopt, no_text},
  };
  // The case name doubles as the video id, so each case has its own artifact row and no state
  // carries over from the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws_.add_video(c.name);
    IngestionOutputs outputs;
    set_metadata(outputs, c.has_audio, c.duration);
    // The summary is set only for the ratio cases; the others have to be decided by audio,
    // duration, segments and options.
    if (c.speech_ratio) {
      records::SpeechActivitySummary summary;
      summary.speech_ratio = *c.speech_ratio;
      summary.analyzed_seconds = 10;
      outputs.speech_activity.set(summary);
    }
    if (!c.segments.empty()) outputs.transcription.set(records::TranscriptionResult{"hi", c.segments});
    // Set in every case, also with nullopt, which stands for a run that gave no reason for its
    // missing frames.
    outputs.siglip_empty_reason.set(c.siglip_reason);
    console_.console().clear();
    auto done = integration_.persist_video_vectors(c.name, c.options, outputs);
    if (c.expected_error.empty()) {
      EXPECT_TRUE(done) << done.error().message();
      // An allowed empty run counts as complete: the artifact is ready and the video gets full
      // coverage, just as if vectors had been stored.
      EXPECT_EQ(artifact("lifecycle_state", c.name), "canonical_ready");
      EXPECT_EQ(ws_.scalar<std::optional<std::string>>("SELECT search_coverage FROM videos WHERE id = ?", c.name),
                "full");
    } else {
      ASSERT_FALSE(done);
      // fmt::runtime is needed because the template comes from a variable and cannot be checked at
      // compile time.
      const auto expected = fmt::format(fmt::runtime(c.expected_error), c.name);
      EXPECT_EQ(done.error().message(), expected);
      // The error goes two ways, back to the caller and into the artifact row, and both must carry
      // the same text.
      EXPECT_EQ(artifact("lifecycle_state", c.name), "failed");
      EXPECT_EQ(artifact("stale_reason", c.name), "vector_persistence_failed");
      EXPECT_EQ(artifact("error_message", c.name), expected);
    }
  }
  // The allowance lines of the cases that used them.
  console_.console().clear();
  // These outputs carry no metadata, speech summary or transcript at all, and the text allowance
  // still applies.
  ws_.add_video("silent2");
  IngestionOutputs outputs;
  ASSERT_TRUE(integration_.persist_video_vectors("silent2", transcription_only, outputs));
  EXPECT_EQ(console_.out(),
            "[Embeddings] Allowing empty text vectors for short/silent transcription ingest on video "
            "silent2\n");
  ws_.add_video("black2");
  // The same outputs object is used again, now with a 2 s duration and no audio, well inside the
  // black-frame limit.
  set_metadata(outputs, false, 2);
  outputs.siglip_empty_reason.set("black-frame");
  console_.console().clear();
  ASSERT_TRUE(integration_.persist_video_vectors("black2", siglip, outputs));
  EXPECT_EQ(console_.out(),
            "[Embeddings] Allowing empty SigLIP vectors for blank short visual ingest on video black2\n");
  // index_ lives through the whole test, so this covers the table's cases too. None of them had a
  // vector to store, not even "segments".
  EXPECT_TRUE(index_.calls.empty());  // no index after an empty save
}

TEST_F(IndexingIntegrationTest, FingerprintAndRangeStateAreExact) {
  ws_.add_video("v1");
  // Starts the video at full coverage, so the check further down can tell that a range run leaves
  // the column alone.
  ws_.exec("UPDATE videos SET search_coverage = 'full' WHERE id = 'v1'");
  IngestionOptions options;
  options.transcription = true;
  options.siglip = true;
  options.audio_search = true;
  options.time_range = records::TimeRange{12.5, 30.0};
  IngestionOutputs outputs;
  set_metadata(outputs, true, 60);
  // Both segments, at 13 s and 20 s, lie inside the range of 12.5 to 30 s, as do the frame at 14 s
  // and the window at 15 s. The counts in the fingerprint are thus 2, 1 and 1.
  outputs.transcription.set(records::TranscriptionResult{"a b", {segment("a", 13, std::vector<float>{1, 0}),
                                                              segment("b", 20, std::vector<float>{0, 1})}});
  outputs.siglip_embeddings.replace({frame("f", 14, {1, 0, 0})});
  outputs.clap_embeddings.replace({window("w", 15, {0, 1})});
  ASSERT_TRUE(integration_.persist_video_vectors("v1", options, outputs));
  // Compared as a whole string, because a changed key order or number format would give a
  // different fingerprint for the same input. Keys are in alphabetical order, and the range is
  // text with three decimals, so 12.5 becomes "12.500".
  EXPECT_EQ(artifact("input_fingerprint", "v1"),
            R"({"allow_empty_siglip_vectors":false,"clap_count":1,"clap_table":"video_embeddings_clap",)"
            R"("requires_clap":true,"requires_siglip":true,"requires_text":true,"siglip_count":1,)"
            R"("siglip_empty_reason":null,"siglip_table":"video_embeddings_siglip_hf_resize",)"
            R"("text_count":2,"text_table":"video_embeddings","time_range":"12.500-30.000",)"
            R"("version":1,"video_id":"v1"})");
  // Provenance holds the empty-text allowance and the source, which the fingerprint does not. The
  // allowance is true beside a text_count of 2, so it does not mean that the text set was empty.
  EXPECT_EQ(artifact("provenance_json", "v1"),
            R"({"allow_empty_siglip_vectors":false,"allow_empty_text_vectors":true,"clap_count":1,)"
            R"("clap_table":"video_embeddings_clap","siglip_count":1,"siglip_empty_reason":null,)"
            R"("siglip_table":"video_embeddings_siglip_hf_resize","source":"lancedb","text_count":2,)"
            R"("text_table":"video_embeddings"})");
  // A range run that succeeds still ends as stale, with a reason that marks it as a finished
  // partial refresh. Only the artifact's coverage is narrowed; the video row stays "full".
  EXPECT_EQ(artifact("lifecycle_state", "v1"), "stale");
  EXPECT_EQ(artifact("stale_reason", "v1"), "partial_vector_refresh_completed");
  EXPECT_EQ(artifact("search_coverage", "v1"), "selected_segments_only");
  EXPECT_EQ(ws_.scalar<std::string>("SELECT search_coverage FROM videos WHERE id = ?", "v1"), "full");

  // A range without an end is written as "end", which keeps it apart from any range with a numeric
  // end.
  options.time_range = records::TimeRange{12.5, std::nullopt};
  ASSERT_TRUE(integration_.persist_video_vectors("v1", options, outputs));
  EXPECT_THAT(artifact("input_fingerprint", "v1"), HasSubstr(R"("time_range":"12.500-end")"));
  // 1/3 has no exact decimal form; the label rounds it to 0.333.
  EXPECT_EQ(time_range_label({0, 1.0 / 3}), "0.000-0.333");
  // Every save of a range run goes to the ensure call with its table's settings.
  ASSERT_GE(index_.calls.size(), 3u);
  // The first three calls come from the first of the two runs, in save order: text, SigLIP, CLAP.
  // The size check before them is fatal because reading past the vector's end would be undefined.
  EXPECT_EQ(index_.calls[0].table, "video_embeddings");
  EXPECT_EQ(index_.calls[0].type, vector::EmbeddingIndexType::ScalarQuantization);
  EXPECT_EQ(index_.calls[1].kind, vector::SearchVectorKind::DotNarrow);
  EXPECT_EQ(index_.calls[2].type, vector::EmbeddingIndexType::ProductQuantization);
  EXPECT_EQ(index_.calls[2].compression, std::nullopt);
}

TEST_F(IndexingIntegrationTest, PhotoStacksDoNotRequireAudioButKeepTheirAudioRows) {
  // The second argument sets the media type, which is what turns the audio requirement off here;
  // audio_search itself stays on.
  ws_.add_video("p1", "photo_stack");
  IngestionOptions options;
  options.audio_search = true;
  IngestionOutputs outputs;
  set_metadata(outputs, true, 10);
  outputs.clap_embeddings.replace({window("w", 1, {0, 1})});
  ASSERT_TRUE(integration_.persist_video_vectors("p1", options, outputs));
  EXPECT_THAT(artifact("input_fingerprint", "p1"), HasSubstr(R"("requires_clap":false)"));
  // Not required does not mean ignored: the window that was supplied is still stored.
  EXPECT_THAT(ws_.rows("video_embeddings_clap", "p1"), ElementsAre(Pair("w", 1.0)));
}

// Text is saved first, so its failure has to leave the SigLIP and CLAP tables untouched although
// their vectors are valid.
TEST_F(IndexingIntegrationTest, AFailingTextSaveStopsTheLaterSaves) {
  ws_.add_video("v1");
  IngestionOptions options;
  options.transcription = true;
  options.siglip = true;
  options.audio_search = true;
  IngestionOutputs outputs;
  set_metadata(outputs, true, 60);
  // Two lengths in one batch: the text save cannot build its rows.
  outputs.transcription.set(records::TranscriptionResult{
      "a b", {segment("a", 1, std::vector<float>{1, 0}), segment("b", 2, std::vector<float>{1, 0, 0})}});
  outputs.siglip_embeddings.replace({frame("f", 1, {1, 0, 0})});
  outputs.clap_embeddings.replace({window("w", 1, {0, 1})});
  auto done = integration_.persist_video_vectors("v1", options, outputs);
  ASSERT_FALSE(done);
  EXPECT_EQ(artifact("lifecycle_state", "v1"), "failed");
  // The artifact keeps the store's own message, the same one the caller receives.
  EXPECT_EQ(artifact("error_message", "v1"), done.error().message());
  EXPECT_TRUE(ws_.rows("video_embeddings_siglip_hf_resize", "v1").empty());
  EXPECT_TRUE(ws_.rows("video_embeddings_clap", "v1").empty());
  // Audio progress is the kind that persist_video_vectors reports in a run without a range. Its
  // absence shows that the run never got to the audio save.
  EXPECT_TRUE(ws_.events().events_named("processing-progress").empty());
  EXPECT_TRUE(index_.calls.empty());
}

// A save that fails at its last table (here rows of two lengths; on a user's
// machine a full disk) keeps none of the run's rows in the tables before
// it: a video without the rows of an earlier run has none, one with them
// keeps exactly those.
TEST_F(IndexingIntegrationTest, AFailingLastSaveLeavesEveryTableAsItWas) {
  IngestionOptions options;
  options.transcription = true;
  options.siglip = true;
  options.audio_search = true;
  // One text labels the rows of a run, so "old" and "new" tell which run a row came from. Each
  // call gives one text row at 1 s and two image rows at 1 s and 2 s; only the audio windows
  // differ between callers.
  auto fill = [](IngestionOutputs& outputs, std::vector<records::ClapEmbedding> windows, const std::string& text) {
    set_metadata(outputs, true, 60);
    outputs.transcription.set(records::TranscriptionResult{text, {segment(text, 1, std::vector<float>{1, 0})}});
    outputs.siglip_embeddings.replace({frame(text, 1, {1, 0, 0}), frame(text, 2, {0, 1, 0})});
    outputs.clap_embeddings.replace(std::move(windows));
  };
  // This video gets a complete set first, so the failing run has rows to put back. "fresh" has
  // none, so there the failing run must leave nothing.
  ws_.add_video("earlier");
  IngestionOutputs first;
  fill(first, {window("old", 1, {0, 1})}, "old");
  ASSERT_TRUE(integration_.persist_video_vectors("earlier", options, first));
  ws_.add_video("fresh");

  for (const char* video : {"fresh", "earlier"}) {
    SCOPED_TRACE(video);
    IngestionOutputs failing;
    // Lengths 2 and 3 in one batch make the CLAP save fail after the text and SigLIP saves have
    // had valid input.
    fill(failing, {window("new", 1, {0, 1}), window("new", 2, {0, 1, 0})}, "new");
    auto done = integration_.persist_video_vectors(video, options, failing);
    ASSERT_FALSE(done);
    EXPECT_EQ(artifact("lifecycle_state", video), "failed");
    using Rows = std::vector<std::pair<std::string, double>>;
    // The string_view makes this compare characters; == on two const char* would compare
    // addresses.
    const bool earlier = std::string_view(video) == "earlier";
    // Text and CLAP had one earlier row each, at 1 s, and SigLIP had two, at 1 s and 2 s. Any
    // "new" row, or a missing "old" one, means the failed run was not fully undone.
    const Rows one = earlier ? Rows{{"old", 1}} : Rows{};
    const Rows two = earlier ? Rows{{"old", 1}, {"old", 2}} : Rows{};
    EXPECT_EQ(ws_.rows("video_embeddings", video), one);
    EXPECT_EQ(ws_.rows("video_embeddings_siglip_hf_resize", video), two);
    EXPECT_EQ(ws_.rows("video_embeddings_clap", video), one);
  }
}

// The same on a real disk that fills up at the image-text table: nothing of
// the run stays, also once there is room again.
TEST(IndexingFullDiskTest, ADiskThatFillsAtTheImageTableKeepsNoRowsOfTheRun) {
  // Declared first and so destroyed last: the integration, the fake and the disk inside the
  // workspace's store directory are gone before the workspace is.
  Workspace ws;
  zarvo::testing::SmallDisk disk(ws.lancedb(), 8 << 20);
  // Where such a disk cannot be mounted the test is skipped with the reason, because an ordinary
  // directory would not fill up.
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  FakeIndex index;
  IndexingIntegration integration(ws.app(), ws.write_pool(), index.fn());
  IngestionOptions options;
  options.transcription = true;
  options.siglip = true;
  auto fill = [](IngestionOutputs& outputs) {
    set_metadata(outputs, false, 600);
    std::vector<records::TranscriptionSegment> segments;
    // 24 vectors of 384 floats take 24 * 384 * 4 = 36,864 bytes, which fits easily in the space
    // left. The text save can therefore succeed before the image save runs out.
    for (int i = 0; i < 24; ++i) segments.push_back(segment("words", i, std::vector<float>(384, 0.5f)));
    outputs.transcription.set(records::TranscriptionResult{"words", std::move(segments)});
    // About 3 MB of image vectors where less than 2 MB is free.
    std::vector<records::SiglipEmbedding> frames;
    // 1000 vectors of 768 floats take 1000 * 768 * 4 = 3,072,000 bytes, more than the 2,097,152
    // bytes that fill_leaving is asked to leave. Fewer or shorter vectors could fit, and the run
    // would no longer fail.
    for (int i = 0; i < 1000; ++i) frames.push_back(frame("f", i * 0.5, std::vector<float>(768, 0.25f)));
    outputs.siglip_embeddings.replace(std::move(frames));
  };
  IngestionOutputs outputs;
  fill(outputs);
  ws.add_video("v1");
  {
    // The store and its tables exist before the disk fills, as in a library.
    IngestionOutputs warm;
    // The warm-up uses the same vector lengths as the real run, 384 and 768, so the tables it
    // creates suit the later rows. Its two rows also show whether another video's data survives
    // the failure.
    set_metadata(warm, false, 1);
    warm.transcription.set(records::TranscriptionResult{"w", {segment("w", 0, std::vector<float>(384, 1.0f))}});
    warm.siglip_embeddings.replace({frame("w", 0, std::vector<float>(768, 1.0f))});
    ws.add_video("warm");
    ASSERT_TRUE(integration.persist_video_vectors("warm", options, warm));
  }
  // A fatal assertion inside a helper ends only the helper. This wrapper stops the test as well,
  // which would otherwise go on with a disk that is not full.
  ASSERT_NO_FATAL_FAILURE(disk.fill_leaving(2 << 20));

  base::ScopedConsoleCapture console;
  auto done = integration.persist_video_vectors("v1", options, outputs);
  ASSERT_FALSE(done) << "the disk did not fill up";
  // Checks the cause and not just the failure, since another error would also leave the tables
  // without rows and prove nothing about a full disk.
  EXPECT_THAT(done.error().message(), HasSubstr("No space left on device"));
  EXPECT_TRUE(ws.rows("video_embeddings", "v1").empty());
  EXPECT_TRUE(ws.rows("video_embeddings_siglip_hf_resize", "v1").empty());
  // With room again, a fresh look at the store finds none either.
  for (const auto& entry : std::filesystem::directory_iterator(disk.path())) {
    // rfind with position 0 is a starts-with test. Only the files that took up the space are
    // removed; the store's own files have to stay for the checks below.
    if (entry.path().filename().string().rfind("filler-", 0) == 0) std::filesystem::remove(entry.path());
  }
  EXPECT_TRUE(ws.rows("video_embeddings", "v1").empty());
  EXPECT_TRUE(ws.rows("video_embeddings_siglip_hf_resize", "v1").empty());
  // Undoing the failed run must not take the rows of a video that was saved before it.
  EXPECT_EQ(ws.rows("video_embeddings", "warm").size(), 1u);
  // The next run, with room, stores the whole set.
  IngestionOutputs again;
  fill(again);
  auto redone = integration.persist_video_vectors("v1", options, again);
  ASSERT_TRUE(redone) << redone.error().message();
  // Exact counts show that the repeated run is complete and that nothing left by the failed one is
  // counted twice.
  EXPECT_EQ(ws.rows("video_embeddings", "v1").size(), 24u);
  EXPECT_EQ(ws.rows("video_embeddings_siglip_hf_resize", "v1").size(), 1000u);
  EXPECT_EQ(ws.rows("video_embeddings", "warm").size(), 1u);
}

TEST_F(IndexingIntegrationTest, AudioProgressOnlyWithoutARange) {
  ws_.add_video("v1");
  IngestionOptions options;
  options.audio_search = true;
  IngestionOutputs outputs;
  set_metadata(outputs, true, 60);
  // The window at 1 s also lies inside the later range of 0 to 10 s, so the second run has a row
  // to save and its silence is due to the range alone.
  outputs.clap_embeddings.replace({window("w", 1, {0, 1})});
  ASSERT_TRUE(integration_.persist_video_vectors("v1", options, outputs));
  std::vector<std::string> seen;
  for (const auto& e : ws_.events().events_named("processing-progress")) seen.push_back(e.payload.dump());
  // The payloads are compared as dumped JSON, so the order of the keys is checked along with their
  // values.
  EXPECT_THAT(seen,
              ElementsAre(R"({"videoId":"v1","phase":"audio-search","message":"Saving audio search vectors...","progress":96})",
                          R"({"videoId":"v1","phase":"audio-search","message":"Building audio search vector index...","progress":99})",
                          R"({"videoId":"v1","phase":"audio-search","message":"Audio search indexing complete.","progress":100})"));
  EXPECT_THAT(console_.out(), HasSubstr("[Embeddings] Successfully saved 1 CLAP embeddings for video v1\n"));
  ws_.events().clear();
  options.time_range = records::TimeRange{0, 10.0};
  ASSERT_TRUE(integration_.persist_video_vectors("v1", options, outputs));
  EXPECT_TRUE(ws_.events().events_named("processing-progress").empty());
}

// Saving is normally one step above the incoming progress: 50 gives 51. Low input is raised to 35
// for saving and 60 for building. Near the top the steps close up: 97 gives 98 and 99, 99 gives 99
// and 99, and 150 is capped at 100.
TEST(SiglipPersistenceProgress, Table) {
  struct Case {
    std::int32_t p, saving, building;
  };
  for (const Case& c : std::vector<Case>{{-5, 35, 60}, {0, 35, 60}, {50, 51, 60}, {59, 60, 61}, {97, 98, 99},
                                         {98, 98, 99}, {99, 99, 99}, {150, 100, 100}}) {
    SCOPED_TRACE(c.p);
    auto [saving, building, complete] = resolve_siglip_persistence_progress(c.p);
    EXPECT_EQ(saving, c.saving);
    EXPECT_EQ(building, c.building);
    EXPECT_EQ(complete, 100);
    // Holds for every row, so that the progress shown never runs backwards between saving and
    // building.
    EXPECT_LE(saving, building);
  }
}

TEST_F(IndexingIntegrationTest, RangeRunsKeepRowsOutsideTheRangeAndNeverDuplicate) {
  ws_.add_video("v1");
  IngestionOptions full;
  full.siglip = true;
  full.audio_search = true;
  IngestionOutputs outputs;
  set_metadata(outputs, true, 60);
  // One vector lies before the later range, one inside it and one after it, in both tables.
  outputs.siglip_embeddings.replace({frame("a", 5, {1, 0}), frame("b", 20, {0, 1}), frame("c", 40, {1, 1})});
  outputs.clap_embeddings.replace({window("x", 5, {1, 0}), window("y", 20, {0, 1}), window("z", 40, {1, 1})});
  ASSERT_TRUE(integration_.persist_video_vectors("v1", full, outputs));

  // A run over 10-30 s: new frame and window vectors cover the whole track
  // again, but only the range's rows are replaced.
  IngestionOptions range = full;
  range.time_range = records::TimeRange{10, 30.0};
  outputs.siglip_embeddings.replace({frame("a2", 5, {1, 0}), frame("b2", 20, {0, 1}), frame("c2", 40, {1, 1})});
  outputs.clap_embeddings.replace({window("x2", 5, {1, 0}), window("y2", 20, {0, 1}), window("z2", 40, {1, 1})});
  // The second pass repeats the same input. It must replace b2 and y2 by themselves; a save that
  // only appended would leave two rows at 20 s.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(integration_.persist_video_vectors("v1", range, outputs));
    // a2 and c2 were supplied but fall outside the range, so they are dropped and the old rows a
    // and c remain.
    EXPECT_THAT(ws_.rows("video_embeddings_siglip_hf_resize", "v1"),
                UnorderedElementsAre(Pair("a", 5.0), Pair("b2", 20.0), Pair("c", 40.0)));
    EXPECT_THAT(ws_.rows("video_embeddings_clap", "v1"),
                UnorderedElementsAre(Pair("x", 5.0), Pair("y2", 20.0), Pair("z", 40.0)));
  }
  // Three frames were handed in, but the count covers the one inside the range.
  EXPECT_THAT(artifact("input_fingerprint", "v1"), HasSubstr(R"("siglip_count":1)"));

  // The Indexing step's save with the run's range.
  ASSERT_TRUE(integration_.persist_siglip_embeddings_with_progress_and_compression(
      "v1", {frame("a3", 5, {1, 0}), frame("b3", 21, {0, 1})}, 50, vector::CompressionLevel::High,
      records::TimeRange{10, 30.0}));
  // b3 at 21 s takes the place of b2 at 20 s: the old rows are cleared by range, not by matching
  // start times. a3 at 5 s is outside and ignored.
  EXPECT_THAT(ws_.rows("video_embeddings_siglip_hf_resize", "v1"),
              UnorderedElementsAre(Pair("a", 5.0), Pair("b3", 21.0), Pair("c", 40.0)));
  EXPECT_EQ(index_.calls.back().compression, vector::CompressionLevel::High);

  // Removing what that save wrote takes the range's rows only.
  ASSERT_TRUE(integration_.remove_siglip_embeddings("v1", records::TimeRange{10, 30.0}));
  EXPECT_THAT(ws_.rows("video_embeddings_siglip_hf_resize", "v1"),
              UnorderedElementsAre(Pair("a", 5.0), Pair("c", 40.0)));
  // Without a range the removal covers the whole video, including the rows at 5 s and 40 s that
  // the range removal kept.
  ASSERT_TRUE(integration_.remove_siglip_embeddings("v1", std::nullopt));
  EXPECT_TRUE(ws_.rows("video_embeddings_siglip_hf_resize", "v1").empty());
  ASSERT_TRUE(integration_.remove_siglip_embeddings("v9", std::nullopt)) << "nothing to remove is no error";
}

TEST_F(IndexingIntegrationTest, IndexingStepSaveReportsProgressAndClears) {
  ws_.add_video("v1");
  ASSERT_TRUE(integration_.persist_siglip_embeddings_with_progress_and_compression(
      "v1", {frame("a", 5, {1, 0}), frame("empty", 6, {})}, 50, std::nullopt));
  // The frame with the empty vector is left out without failing the save, and the console line
  // below counts 1, not 2.
  EXPECT_THAT(ws_.rows("video_embeddings_siglip_hf_resize", "v1"), ElementsAre(Pair("a", 5.0)));
  std::vector<std::pair<std::string, int>> seen;
  for (const auto& e : ws_.events().events_named("processing-progress")) {
    EXPECT_EQ(e.payload["phase"], "finalizing");
    seen.emplace_back(e.payload["message"].get<std::string>(), e.payload["progress"].get<int>());
  }
  // An incoming 50 gives the steps 51, 60 and 100, as in the progress table above.
  EXPECT_THAT(seen, ElementsAre(Pair("Saving visual search vectors...", 51),
                                Pair("Building visual search index...", 60),
                                Pair("Visual search indexing complete.", 100)));
  EXPECT_THAT(console_.out(), HasSubstr("[Embeddings] Successfully saved 1 SigLIP embeddings for video v1\n"));
  ASSERT_EQ(index_.calls.size(), 1u);
  EXPECT_EQ(index_.calls[0].compression, std::nullopt);

  ws_.events().clear();
  console_.console().clear();
  // An empty list is a request to clear: the row stored by the first call goes, and the console
  // reports a clear instead of a save.
  ASSERT_TRUE(integration_.persist_siglip_embeddings_with_progress_and_compression("v1", {}, 98, std::nullopt));
  EXPECT_TRUE(ws_.rows("video_embeddings_siglip_hf_resize", "v1").empty());
  EXPECT_THAT(console_.out(), HasSubstr("[Embeddings] Cleared SigLIP embeddings for video v1\n"));
  seen.clear();
  for (const auto& e : ws_.events().events_named("processing-progress")) {
    seen.emplace_back(e.payload["message"].get<std::string>(), e.payload["progress"].get<int>());
  }
  // With 98 coming in, saving stays at 98. The building step is left out because no rows remain to
  // index, and the last event still brings the progress to 100.
  EXPECT_THAT(seen, ElementsAre(Pair("Saving visual search vectors...", 98),
                                Pair("Visual search indexing complete.", 100)));
  // Still the one call from the first save; clearing does not ask for an index.
  EXPECT_EQ(index_.calls.size(), 1u);
}

TEST_F(IndexingIntegrationTest, EnsureIndexRecordsDeferralsAndReportsErrors) {
  ws_.add_video("v1");
  using vector::IndexBuildPolicy;
  // Each answer other than Build is treated as a deferral: one info line and one row in
  // processing_steps, and no error.
  for (auto policy : {IndexBuildPolicy::RetryDeferred, IndexBuildPolicy::SkipTooFewRows, IndexBuildPolicy::SkipNoData}) {
    index_.answer = policy;
    console_.console().clear();
    // No result is checked here; what happened shows only in the console and in processing_steps.
    integration_.ensure_index("v1", ws_.lancedb(), "video_embeddings", kTextVectorKind, 0, std::nullopt);
    const std::string name(vector::debug_text(policy));
    EXPECT_EQ(console_.out(), "[Embeddings] INFO: ANN index for video_embeddings could not be ensured yet for v1: " +
                                  name + "\n");
    // The policy name is part of the message, so each pass finds exactly its own row although the
    // earlier ones are still there.
    EXPECT_EQ(ws_.scalar<std::int64_t>(
                  "SELECT COUNT(*) FROM processing_steps WHERE video_id = 'v1' AND phase = 'indexing' AND "
                  "progress = 100.0 AND length(id) = 36 AND message = ?",
                  "IndexDeferred(table=video_embeddings, policy=" + name + ")"),
              1);
  }
  // Counts the video's rows whatever their message. The loop left three, and the next two calls
  // must not add to them.
  const auto deferrals = [&] {
    return ws_.scalar<std::int64_t>("SELECT COUNT(*) FROM processing_steps WHERE video_id = ?", "v1");
  };
  index_.answer = IndexBuildPolicy::Build;
  console_.console().clear();
  integration_.ensure_index("v1", ws_.lancedb(), "video_embeddings", kTextVectorKind, 0, std::nullopt);
  EXPECT_EQ(deferrals(), 3);
  // A successful build is silent, which keeps a normal run's console free of index lines.
  EXPECT_TRUE(console_.console().lines().empty());

  // An error is handled apart from a deferral: it becomes a warning on the error stream, adds no
  // row, and does not stop the caller.
  index_.answer = make_error("disk full");
  integration_.ensure_index("v1", ws_.lancedb(), "video_embeddings_clap", kClapVectorKind, 1,
                            vector::CompressionLevel::Low);
  EXPECT_EQ(console_.err(), "[Embeddings] WARN: ANN index for video_embeddings_clap skipped for v1 (disk full)\n");
  EXPECT_EQ(console_.out(), "");
  EXPECT_EQ(deferrals(), 3);
  EXPECT_EQ(index_.calls.back().compression, vector::CompressionLevel::Low);

  // A deferral row that cannot be written (no such video) is dropped quietly.
  index_.answer = IndexBuildPolicy::RetryDeferred;
  // Clears the warning of the previous step, which would otherwise still be in err() and break the
  // last check.
  console_.console().clear();
  integration_.ensure_index("ghost", ws_.lancedb(), "video_embeddings", kTextVectorKind, 0, std::nullopt);
  EXPECT_EQ(ws_.scalar<std::int64_t>("SELECT COUNT(*) FROM processing_steps WHERE video_id = ?", "ghost"), 0);
  EXPECT_EQ(console_.err(), "");
}

TEST_F(IndexingIntegrationTest, ArtifactStateKeepsOneVersionPerFingerprint) {
  ws_.add_video("v1");
  // The video is the same in every call, so the calls differ only in state, fingerprint and
  // details. The provenance number tells which call wrote last.
  const auto record = [&](ArtifactLifecycleState state, const std::string& fp,
                          std::optional<std::string> stale, std::optional<std::string> error,
                          std::optional<std::string> coverage, int provenance) {
    auto done = integration_.record_search_vector_artifact_state("v1", state, fp, {{"p", provenance}}, stale,
                                                                 error, coverage);
    // A fatal assertion in a lambda leaves only the lambda, so the test body goes on after a
    // failed record and may report follow-up failures.
    ASSERT_TRUE(done) << done.error().message();
  };
  const auto versions = [&] {
    return ws_.scalar<std::int64_t>(
        "SELECT COUNT(*) FROM processing_artifact_versions v JOIN processing_artifacts a ON a.id = "
        "v.artifact_id WHERE a.owner_id = ?",
        "v1");
  };
  // Follows active_version_id instead of taking the newest version, so it also proves that the
  // artifact points at the right one.
  const auto active_fingerprint = [&] {
    return ws_.scalar<std::string>(
        "SELECT v.input_fingerprint FROM processing_artifacts a JOIN processing_artifact_versions v ON "
        "v.id = a.active_version_id WHERE a.owner_id = ?",
        "v1");
  };
  record(ArtifactLifecycleState::kRefining, "fp1", std::nullopt, std::nullopt, "full", 1);
  EXPECT_EQ(versions(), 1);
  EXPECT_EQ(artifact("lifecycle_state", "v1"), "refining");
  EXPECT_EQ(active_fingerprint(), "fp1");
  // Kept to show that the next call with the same fingerprint updates this version in place and
  // does not create a replacement.
  const auto first_version = artifact("active_version_id", "v1");
  // "full" was passed in, but a refining state must not announce coverage on the video row before
  // the vectors are ready.
  EXPECT_EQ(ws_.scalar<std::optional<std::string>>("SELECT search_coverage FROM videos WHERE id = ?", "v1"),
            std::nullopt);

  record(ArtifactLifecycleState::kFailed, "fp1", "vector_persistence_failed", "boom", "full", 2);
  EXPECT_EQ(versions(), 1);
  EXPECT_EQ(artifact("active_version_id", "v1"), first_version);
  // The version row now holds the second call's provenance: the same fingerprint overwrites it,
  // even when the new state is a failure.
  EXPECT_EQ(ws_.scalar<std::string>("SELECT provenance_json FROM processing_artifact_versions WHERE id = ?",
                                    first_version),
            R"({"p":2})");
  EXPECT_EQ(artifact("error_message", "v1"), "boom");

  record(ArtifactLifecycleState::kCanonicalReady, "fp2", std::nullopt, std::nullopt, "full", 3);
  // A new fingerprint adds a version and makes it active, and the one for fp1 stays in the table.
  EXPECT_EQ(versions(), 2);
  EXPECT_EQ(active_fingerprint(), "fp2");
  // The ready state passes no error and no stale reason, and that has to clear "boom" and the old
  // reason instead of leaving them beside a ready artifact.
  EXPECT_EQ(artifact("error_message", "v1"), "<null>");
  EXPECT_EQ(artifact("stale_reason", "v1"), "<null>");
  EXPECT_EQ(artifact("fidelity", "v1"), "canonical");
  EXPECT_EQ(ws_.scalar<std::string>("SELECT search_coverage FROM videos WHERE id = ?", "v1"), "full");

  record(ArtifactLifecycleState::kStale, "fp2", "partial_vector_refresh_completed", std::nullopt,
         "selected_segments_only", 4);
  // Going stale with narrower coverage leaves the video row at the "full" it got from the ready
  // state.
  EXPECT_EQ(ws_.scalar<std::string>("SELECT search_coverage FROM videos WHERE id = ?", "v1"), "full");
  // Four calls and two fingerprints still share one artifact row; only versions grow in number.
  EXPECT_EQ(ws_.scalar<std::int64_t>("SELECT COUNT(*) FROM processing_artifacts WHERE owner_id = ?", "v1"), 1);

  // Without the registry table nothing is written and nothing fails.
  ws_.exec("DROP TABLE processing_artifact_versions");
  // Dropped after the versions table, whose rows refer to it by artifact_id.
  ws_.exec("DROP TABLE processing_artifacts");
  record(ArtifactLifecycleState::kRefining, "fp3", std::nullopt, std::nullopt, "full", 5);

  // Without a managed database either.
  IndexingIntegration unmanaged(platform::shell::AppHandle::for_test({}), ws_.write_pool(), index_.fn());
  // Success is the expected result here, so a caller need not check for a database first.
  EXPECT_TRUE(unmanaged.record_search_vector_artifact_state("v1", ArtifactLifecycleState::kRefining, "fp", {},
                                                            std::nullopt, std::nullopt, std::nullopt));
}

TEST_F(IndexingIntegrationTest, UnresolvableWorkspaceAndDatabaseErrorsWriteNothing) {
  ws_.add_video("v1");
  IngestionOptions options;
  options.transcription = true;
  IngestionOutputs outputs;
  // The handle is set up to fail when the workspace is looked up, so the run ends before it
  // reaches the store.
  IndexingIntegration nowhere(platform::shell::AppHandle::for_test({.failure_message = "no home"}),
                              ws_.write_pool(), index_.fn());
  auto done = nowhere.persist_video_vectors("v1", options, outputs);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message(), HasSubstr("Failed to resolve workspace LanceDB directory: "));
  // Not even a failed state is recorded, unlike a run that fails while saving its vectors.
  EXPECT_EQ(ws_.scalar<std::int64_t>("SELECT COUNT(*) FROM processing_artifacts WHERE owner_id = ?", "v1"), 0);

  // Makes the lookup of the video's media type fail. The options and outputs alone would pass as
  // an empty short transcription, as "silent2" did, so the error can only come from the database.
  ws_.exec("ALTER TABLE videos RENAME COLUMN media_type TO kind_of_media");
  done = integration_.persist_video_vectors("v1", options, outputs);
  ASSERT_FALSE(done);
  // The database's message reaches the caller with the column name in it, and the run does not
  // fall back to a default media type.
  EXPECT_THAT(done.error().message(), HasSubstr("media_type"));
}

}  // namespace
}  // namespace zarvo::ingestion::ai
