/*
 * Tests the audio search phase of the indexing step, from choosing windows to the CLAP records
 * left in the outputs. Most tests fill the context through with_audio_metadata, register a tone
 * under the path to be decoded, call run, and then compare records, events and the paths the fake
 * was asked to decode. Decoding and encoding go through FakeIndexingServices, so a path without a
 * registered tone acts as undecodable media. The later tests cover which audio is chosen (proxy,
 * staged artifact or source) and how its times map to the video's time line.
 */
#include "ingestion/steps/indexing_audio_search.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "indexing_step_test_support.h"
#include "support/files.h"
#include "support/scratch_library.h"
#include "support/status_macros.h"

namespace zarvo::ingestion::steps {
namespace {

using testing::FakeIndexingServices;
using testing::has_event;
using testing::percentages;
using testing::processing_events;
using testing::scene_at;
using testing::StepRig;
using testing::tone;

// The source path the step asks for in these tests; a tone must be registered under exactly this
// string to be found.
constexpr const char* kVideo = "/library/video-1.mp4";

// Also switches the audio search option on, so a test that skips this helper does not request the
// phase at all.
void with_audio_metadata(scheduler::IngestionContext& context, double duration, bool has_audio = true) {
  records::VideoMetadata metadata;
  metadata.duration = duration;
  metadata.has_audio = has_audio;
  context.outputs->metadata.set(metadata);
  context.options.audio_search = true;
}

// Without a package the step has no staged audio to choose and works from the proxy or the source.
Status run(StepRig& rig, FakeIndexingServices& fake,
           std::shared_ptr<const records::ResolvedDerivedIngestionPackage> package = nullptr) {
  return IndexingStep(fake.services(), std::move(package), true).process(*rig.context);
}

// Plain pairs of start and end in the order of the candidates, so they compare with a literal
// list.
std::vector<std::pair<double, double>> windows_of(const PreparedAudioSearch& prepared) {
  return {prepared.candidates.begin(), prepared.candidates.end()};
}

TEST(IndexingAudioSearch, CandidateWindowsOfShortClips) {
  auto five = prepare_audio_search_windows({tone(5), 16000}, 5.0, {});
  // The input is given at 16000 samples a second and comes back at 48000: 5 x 48000 = 240000.
  EXPECT_EQ(five.samples.size(), 240000u);
  EXPECT_EQ(five.min_window, 1.5);
  // One base window spans the clip and two short ones last two seconds each. The rest from 4 to 5
  // is one second, less than the 1.5 minimum, and gets no window. Order is by start, then by end.
  EXPECT_EQ(windows_of(five), (std::vector<std::pair<double, double>>{{0, 2}, {0, 5}, {2, 4}}));
  EXPECT_EQ(five.base_windows.size(), 1u);
  EXPECT_EQ(five.short_windows.size(), 2u);

  // A duration of 0 stands for unknown here; the length is then taken from the samples.
  auto short_clip = prepare_audio_search_windows({tone(0.8), 16000}, 0, {});
  EXPECT_NEAR(short_clip.duration, 0.8, 1e-9);
  // The base and the short window cover the same 0 to 0.8 s, so they merge into one candidate. A
  // clip below the minimum window still gets that one.
  EXPECT_EQ(short_clip.candidates.size(), 1u);
  EXPECT_EQ(short_clip.base_windows.size(), 1u);
  EXPECT_EQ(short_clip.short_windows.size(), 1u);
}

TEST(IndexingAudioSearch, FiveSecondClipGivesWindowAndSummaryRecords) {
  StepRig rig;
  FakeIndexingServices fake;
  with_audio_metadata(*rig.context, 5.0);
  fake.audio[kVideo] = tone(5);
  ASSERT_TRUE(run(rig, fake));
  EXPECT_TRUE(has_event(rig, "audio-search|Prepared 3 candidate audio windows (1 base + 2 short).@35"));
  EXPECT_EQ(percentages(rig, "Embedding audio windows...", "audio-search"), (std::vector<int>{40, 70}));
  auto records = rig.context->outputs->clap_embeddings.snapshot();
  // Three windows plus one summary for the whole video, which comes last.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].text, "Audio window 0.0s-2.0s");
  EXPECT_EQ(records[1].text, "Audio window 0.0s-5.0s");
  EXPECT_EQ(records[2].text, "Audio window 2.0s-4.0s");
  EXPECT_EQ(records[0].kind, "audio_clap_text");
  EXPECT_EQ(records[3].text, "Video audio summary");
  EXPECT_EQ(records[3].kind, "audio_clap_video");
  EXPECT_EQ(records[3].start_time, 0.0);
  // Two seconds are 96000 samples and five are 240000. There is no fourth length: the summary is
  // made without another call to the encoder.
  EXPECT_EQ(fake.encoded_lengths, (std::vector<std::size_t>{96000, 240000, 96000}));
  EXPECT_TRUE(has_event(rig, "audio-search|Generated 4 CLAP audio embeddings."));
  EXPECT_TRUE(has_event(rig, "audio-search|Audio windows ready. Saving vectors...@95"));
  EXPECT_TRUE(has_event(rig, "indexing|Indexing complete@100"));
}

TEST(IndexingAudioSearch, SkipsAndFailures) {
  struct Case {
    const char* name;
    bool has_audio = true;
    bool clap_ready = true;
    float amplitude = 0.3f;
    bool encode_fails = false;
    bool decodable = true;
    std::string expected_error;  // empty: success
    std::string expected_event;
  };
  // Missing audio, silence and the like end in success with an event at 100, while a model that is
  // not ready, failed encodes and failed decoding end in an error. For the errors, the event shown
  // is one sent before the failure, which tells how far the run got.
  const std::vector<Case> cases = {
      {"no audio", false, true, 0.3f, false, true, "", "audio-search|Skipping audio search indexing (no audio stream).@100"},
      {"clap not ready", true, false, 0.3f, false, true, "CLAP model is not ready for searchable ingest",
       "audio-search|Checking audio search model availability...@5"},
      {"silence", true, true, 0.0f, false, true, "", "audio-search|No usable audio windows found.@100"},
      {"every encode fails", true, true, 0.3f, true, true,
       "CLAP audio search produced no embeddings for searchable ingest", "audio-search|Filtering and embedding audio windows...@40"},
      {"undecodable", true, true, 0.3f, false, false,
       "failed to decode audio for searchable ingest: Failed to decode audio '/library/video-1.mp4': no audio",
       "audio-search|Decoding audio track...@15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepRig rig;
    FakeIndexingServices fake;
    fake.clap_ready = c.clap_ready;
    fake.encode_fails = c.encode_fails;
    with_audio_metadata(*rig.context, 5.0, c.has_audio);
    // With nothing registered the fake decoder fails; its own message then appears after the
    // step's prefix in the expected error.
    if (c.decodable) fake.audio[kVideo] = tone(5, c.amplitude);
    records::ClapEmbedding earlier{"earlier", {1}, "audio_clap_text", 0};
    // Seeds the slot so that a run that ends early can be told apart from one that replaces the
    // list with an empty one.
    rig.context->outputs->clap_embeddings.replace({earlier});
    auto status = run(rig, fake);
    if (c.expected_error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.expected_error);
      // A failure in this phase ends the whole indexing step, so the closing event must not
      // appear.
      EXPECT_FALSE(has_event(rig, "indexing|Indexing complete@100"));
    }
    EXPECT_TRUE(has_event(rig, c.expected_event));
    // Whatever ended the phase early left the earlier list alone.
    EXPECT_EQ(rig.context->outputs->clap_embeddings.snapshot(), (std::vector<records::ClapEmbedding>{earlier}));
  }
}

TEST(IndexingAudioSearch, UndecodableProxyFallsBackToTheSource) {
  zarvo::testing::TempDir dir;
  const auto proxy = dir / "proxy.mp4";
  zarvo::testing::write_file(proxy, "not media");
  StepRig rig;
  FakeIndexingServices fake;
  with_audio_metadata(*rig.context, 5.0);
  rig.context->options.analyze_from_proxy = true;
  rig.context->outputs->proxy_path.set(proxy.string());
  // Only the source has a tone. The proxy exists as a file but has none, so the first attempt
  // fails.
  fake.audio[kVideo] = tone(5);
  // Has to be in place before the run, since the warning is logged during it.
  base::ScopedLogCapture logs;
  ASSERT_TRUE(run(rig, fake));
  // The fake notes failed attempts as well, which makes the order visible: proxy first, then
  // source.
  EXPECT_EQ(fake.decoded, (std::vector<std::string>{proxy.string(), kVideo}));
  EXPECT_TRUE(has_event(rig, "audio-search|Primary source failed, retrying original media...@18"));
  EXPECT_TRUE(logs.sink().contains("[Indexing] Proxy CLAP decode failed for " + proxy.string()));
  EXPECT_EQ(rig.context->outputs->clap_embeddings.snapshot().size(), 4u);
}

// A package with one staged audio file for "soundSearch" that covers start to end in video time; a
// missing end leaves its reach open.
std::shared_ptr<records::ResolvedDerivedIngestionPackage> audio_package(const zarvo::testing::TempDir& dir, double start,
                                                                      std::optional<double> end) {
  auto package = std::make_shared<records::ResolvedDerivedIngestionPackage>();
  package->artifact_root = dir.path();
  records::DerivedArtifact artifact;
  artifact.artifact_id = "a1";
  artifact.role = "audio_segment";
  artifact.relative_path = "audio/a1.wav";
  artifact.task_families = {"soundSearch"};
  artifact.start_seconds = start;
  artifact.end_seconds = end;
  zarvo::testing::write_file(dir / "audio/a1.wav", "RIFFdata");
  // The length of "RIFFdata". The content is never real audio: the samples come from the tone
  // registered under this path.
  artifact.size_bytes = 8;
  package->manifest.artifacts.push_back(artifact);
  return package;
}

TEST(IndexingAudioSearch, StagedArtifactCoveringTheRangeIsUsedOnTheVideoTimeLine) {
  zarvo::testing::TempDir dir;
  StepRig rig;
  FakeIndexingServices fake;
  with_audio_metadata(*rig.context, 600.0);
  rig.context->options.time_range = records::TimeRange{30, 90};
  auto package = audio_package(dir, 30, 90);
  // The file holds 60 s and starts at its own zero, which is second 30 of the video. No tone is
  // registered for the source, so falling back to it would fail the run.
  fake.audio[(dir / "audio/a1.wav").string()] = tone(60);
  ASSERT_TRUE(run(rig, fake, package));
  EXPECT_EQ(fake.decoded, (std::vector<std::string>{(dir / "audio/a1.wav").string()}));
  auto records = rig.context->outputs->clap_embeddings.snapshot();
  ASSERT_FALSE(records.empty());
  // Clip time 0 to 2 plus the artifact's start of 30.
  EXPECT_EQ(records[0].text, "Audio window 30.0s-32.0s");  // the short window sorts first
  auto base = std::find_if(records.begin(), records.end(),
                           [](const auto& r) { return r.text == "Audio window 30.0s-38.0s"; });
  ASSERT_NE(base, records.end());
  EXPECT_EQ(base->start_time, 30.0);
  EXPECT_EQ(base->kind, "audio_clap_derived_staging");
  EXPECT_EQ(records.back().text, "Staged moment audio summary");
  EXPECT_EQ(records.back().kind, "audio_clap_derived_summary");
  // The summary also sits at the artifact's start, not at 0 as in a run over the whole video.
  EXPECT_EQ(records.back().start_time, 30.0);
  EXPECT_NE(rig.console.out().find("[Indexing] Using staged derived audio artifact"), std::string::npos);
}

TEST(IndexingAudioSearch, ArtifactsNotCoveringTheRunAreNotUsed) {
  struct Case {
    std::optional<records::TimeRange> range;
    double start;
    std::optional<double> end;
  };
  // The first artifact ends half a second before the range does. The second starts at 12 s
  // although the run covers the whole video.
  for (const Case& c : {Case{records::TimeRange{30, 90}, 30, 89.5}, Case{std::nullopt, 12.0, std::nullopt}}) {
    zarvo::testing::TempDir dir;
    StepRig rig;
    FakeIndexingServices fake;
    with_audio_metadata(*rig.context, 120.0);
    rig.context->options.time_range = c.range;
    fake.audio[kVideo] = tone(120);
    ASSERT_TRUE(run(rig, fake, audio_package(dir, c.start, c.end)));
    // The artifact is not even tried: the source is the sole path decoded.
    EXPECT_EQ(fake.decoded, (std::vector<std::string>{kVideo}));
    EXPECT_EQ(rig.context->outputs->clap_embeddings.snapshot().back().kind, "audio_clap_video");
  }
}

TEST(IndexingAudioSearch, RangeRunWithoutArtifactKeepsOnlyTheRangeOnTheVideoTimeLine) {
  StepRig rig;
  FakeIndexingServices fake;
  with_audio_metadata(*rig.context, 120.0);
  rig.context->options.time_range = records::TimeRange{60, 70};
  // Both scenes reach beyond the range; inside it they leave 60 to 65 and 65 to 70.
  rig.context->outputs->scenes.replace({scene_at(50, 65), scene_at(65, 100)});
  // The source is the full 120 s, so leaving out everything outside 60 to 70 is up to the step.
  fake.audio[kVideo] = tone(120);
  ASSERT_TRUE(run(rig, fake));
  auto records = rig.context->outputs->clap_embeddings.snapshot();
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    // The start of the range is included and its end is not. The summary is held to the same
    // bounds.
    EXPECT_GE(r.start_time, 60.0) << r.text;
    EXPECT_LT(r.start_time, 70.0) << r.text;
  }
  EXPECT_EQ(records.back().text, "Video audio summary");
  EXPECT_EQ(records.back().start_time, 60.0);
  // The scene boundary at 65 s cuts the base windows.
  auto has = [&](const std::string& text) {
    return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.text == text; });
  };
  EXPECT_TRUE(has("Audio window 60.0s-65.0s"));
  EXPECT_TRUE(has("Audio window 65.0s-70.0s"));
}

TEST(IndexingAudioSearch, PhotoStacksAreSkipped) {
  zarvo::testing::ScratchLibrary library;
  library.add_video("video-1");
  library.run("UPDATE videos SET media_type = 'photo_stack' WHERE id = 'video-1'");
  EXPECT_TRUE(is_photo_stack_video(library.pool(), "video-1"));
  // An id without a row counts as an ordinary video, not as an error.
  EXPECT_FALSE(is_photo_stack_video(library.pool(), "missing"));

  StepRig rig;
  FakeIndexingServices fake;
  // The step looks up the media type through this pool, so the library must hold a row for the
  // rig's video id.
  rig.context->db_pool = library.pool();
  with_audio_metadata(*rig.context, 5.0);
  // Audio is available and the metadata claims a stream, so only the media type can cause the
  // skip.
  fake.audio[kVideo] = tone(5);
  ASSERT_TRUE(run(rig, fake));
  EXPECT_TRUE(has_event(rig, "audio-search|Skipping audio search indexing for photo stack media.@100"));
  EXPECT_TRUE(fake.decoded.empty());
}

}  // namespace
}  // namespace zarvo::ingestion::steps
