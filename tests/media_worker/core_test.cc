// The core handler: keyframe selection, probe reading, thumbnails, frame
// sets and cache inspection, on canned tool output and on a real clip.
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hash.h"
#include "media_worker/core/frame_set.h"
#include "media_worker/core/handler.h"
#include "media_worker/core/probe.h"
#include "media_worker/core/scene_candidates.h"
#include "media_worker/core/thumbnail.h"
#include "media_worker/ffmpeg_tools.h"
#include "worker_test_support.h"

namespace zarvo::media_worker::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
namespace rq = media::worker_request;
namespace rs = media::worker_response;
namespace fs = std::filesystem;

// The tool paths are set through free functions and outlive a single test, so this fixture points
// them at the bundled binaries before each test and undoes that afterwards. Tests that run the
// real tools build on it.
class BundledTools : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ffmpeg_path(testing::bundled_ffmpeg().string());
    set_ffprobe_path(testing::bundled_ffprobe().string());
  }
  void TearDown() override {
    // Clears both paths, and the next line the output root that a test may have set, so that a
    // later test in the same process does not inherit them.
    reset_ffmpeg_tool_paths();
    ::unsetenv("QUORREL_OUTPUT_ROOT");
  }
};

TEST(SceneTimes, WindowGapAndLimit) {
  struct Case {
    std::vector<double> times;
    double start;
    std::optional<double> end;
    double gap;
    std::uint64_t max;
    std::vector<double> expected;
  };
  const std::vector<double> keys = {0, 0.5, 3, 3.2, 7};
  // With a gap of 2, 0 is kept, 0.5 is too close to it, 3 is kept, 3.2 is too close to 3, and 7 is
  // kept. A limit of 0 still gives one time. When no keyframe lies in the window, the start stands
  // in, raised to 0 if negative. Both window ends are inclusive, a distance equal to the gap is
  // enough, and a gap of 0 lets duplicates through.
  const std::vector<Case> cases = {
      {keys, 0, std::nullopt, 2, 10, {0, 3, 7}},
      {keys, 0, std::nullopt, 2, 2, {0, 3}},
      {keys, 0, std::nullopt, 2, 0, {0}},
      {{}, 4.5, std::nullopt, 1, 5, {4.5}},
      {{}, -3, std::nullopt, 1, 5, {0}},
      {{0, 5, 25}, 10, 20.0, 1, 5, {10}},
      {{1, 1, 2}, 0, 2.0, 0, 5, {1, 1, 2}},
      {{1, 2, 3}, 1, 3.0, 1, 5, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_scene_times(c.times, c.start, c.end, c.gap, c.max), c.expected);
  }
}

TEST(SceneTimes, KeyframeListing) {
  // The first time field that holds a string decides alone: "N/A" drops its frame although
  // pkt_pts_time is 1.0, while the number 7 is passed over and 0.5 is used. Negative and infinite
  // times are dropped, as is a frame without any time, and the rest come back sorted.
  auto times = keyframe_times_from_json(R"({"frames":[
      {"best_effort_timestamp_time":"3.0"},
      {"best_effort_timestamp_time":"N/A","pkt_pts_time":"1.0"},
      {"pkt_dts_time":"1.5"},
      {"best_effort_timestamp_time":7,"pkt_pts_time":"0.5"},
      {"best_effort_timestamp_time":"-1"},
      {"best_effort_timestamp_time":"inf"},
      {"best_effort_timestamp_time":"-0"},
      {}]})");
  ASSERT_TRUE(times);
  ASSERT_EQ(times->size(), 4u);
  // The "-0" entry survives because negative zero compares equal to 0. For the same reason this
  // matcher would accept either zero.
  EXPECT_THAT(*times, ElementsAre(-0.0, 0.5, 1.5, 3.0));
  // A frames value of the wrong type counts as no keyframes, whereas text that is not JSON is an
  // error.
  EXPECT_TRUE(keyframe_times_from_json(R"({"frames":{}})")->empty());
  auto bad = keyframe_times_from_json("{");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("invalid ffprobe keyframe json output: EOF while parsing"));
  // Five digits is the least width, not a limit. A larger index lengthens the name instead of
  // being cut, so names stay distinct but no longer sort as text.
  EXPECT_EQ(scene_file_name(0), "scene_00000.jpg");
  EXPECT_EQ(scene_file_name(100000), "scene_100000.jpg");
}

TEST(ProbeReading, FieldsAndFailures) {
  // The audio entry comes first, so the reader has to search for the video stream rather than take
  // index 0. A missing codec name becomes "unknown" instead of an error, and the duration comes
  // from the format when the stream has none.
  auto meta = video_metadata_from_ffprobe_json(R"({"streams":[
      {"codec_type":"audio","codec_name":"aac"},
      {"codec_type":"video","width":640,"height":360}],
      "format":{"duration":"12.5"}})");
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->width, 640u);
  EXPECT_EQ(meta->height, 360u);
  EXPECT_EQ(meta->codec, "unknown");
  EXPECT_TRUE(meta->has_audio);
  EXPECT_EQ(meta->duration_seconds, 12.5);

  // The stream's own duration wins over the format's even when it is negative: -1.0 becomes 0, and
  // the 9 is not used.
  auto negative = video_metadata_from_ffprobe_json(
      R"({"streams":[{"codec_type":"video","codec_name":"h264","width":1,"height":1,"duration":"-1.0"}],"format":{"duration":"9"}})");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->duration_seconds, 0.0);
  EXPECT_FALSE(negative->has_audio);

  struct Bad {
    std::string json;
    std::string message;
  };
  // The codec type is matched with case, so "Video" is no video stream. A dimension must be a
  // non-negative JSON integer: 1920.0 is a floating-point number and -2 is negative, and both are
  // reported as if the field were absent.
  const std::vector<Bad> bad = {
      {R"({"format":{}})", "missing streams in ffprobe output"},
      {R"({"streams":[]})", "no video stream found"},
      {R"({"streams":[{"codec_type":"Video","width":1,"height":1}]})", "no video stream found"},
      {R"({"streams":[{"codec_type":"video","width":1920.0,"height":1}]})", "missing width"},
      {R"({"streams":[{"codec_type":"video","width":1,"height":-2}]})", "missing height"},
      {"[1", "invalid ffprobe json output: EOF while parsing a list at line 1 column 2"},
  };
  for (const Bad& b : bad) {
    auto read = video_metadata_from_ffprobe_json(b.json);
    ASSERT_FALSE(read) << b.json;
    EXPECT_EQ(read.error().message(), b.message);
  }
}

TEST(Thumbnail, SeekAndArguments) {
  EXPECT_EQ(thumbnail_seek_position(12.5), "12.500000");
  EXPECT_EQ(thumbnail_seek_position(-2.5), "0.000000");
  EXPECT_EQ(thumbnail_seek_position(61), "61.000000");
  EXPECT_EQ(thumbnail_seek_position(std::numeric_limits<double>::infinity()), "0.000000");
  // ffmpeg applies options to the next file named, so order matters: those before -i act on the
  // input, the later ones on the output. The first scale makes the pixels square and the width
  // even; for example, a width of 853 with a sar of 1 gives 2*trunc(426.5) = 852. The second sets
  // the requested width of 320 and lets the height follow.
  EXPECT_THAT(thumbnail_arguments("file:/v.mp4", "file:/o.jpg", 1, 320, true, 2),
              ElementsAre("-v", "error", "-an", "-max_pixels", "67108864", "-threads", "2", "-ss", "1.000000", "-i",
                          "file:/v.mp4", "-vf",
                          "scale=2*trunc(iw*sar/2):ih,setsar=1,scale=320:-1", "-vframes", "1", "-q:v", "31", "-f",
                          "image2", "-update", "1", "-y", "file:/o.jpg"));
}

TEST(Thumbnail, RetriesWithoutAudioOnlyWhenAudioIsBlamed) {
  TempDir dir;
  // A shell script plays ffmpeg. It logs one line per call, and with -an it takes the last
  // argument, less its file: prefix, as the output. WORD and NOFILE reach it through the inherited
  // environment, so each step changes its behaviour without rewriting it.
  const fs::path fake = dir.path() / "ffmpeg";
  const fs::path log = dir.path() / "calls";
  // Fails while audio is on, naming `$WORD`; writes the output file with -an.
  testing::write_file(fake, "#!/bin/sh\necho \"$*\" >> " + log.string() +
                                "\ncase \"$*\" in *-an*) for a; do out=${a#file:}; done; [ -n \"$NOFILE\" ] || echo x > \"$out\"; "
                                "exit 0;; esac\necho \"$WORD trouble\" >&2; exit 1\n");
  fs::permissions(fake, fs::perms::owner_all);
  set_ffmpeg_path(fake.string());
  const std::string out = (dir.path() / "t.jpg").string();

  ::setenv("WORD", "audio", 1);
  // The first call has audio on and fails with "audio trouble"; that word earns a second call with
  // -an, which succeeds.
  EXPECT_TRUE(generate_thumbnail("/v.mp4", out, 1, 64));
  ::setenv("WORD", "video", 1);
  auto no_retry = generate_thumbnail("/v.mp4", out, 1, 64);
  ASSERT_FALSE(no_retry);
  // No second call was made, so the message holds the first call's diagnostics, line end included.
  EXPECT_EQ(no_retry.error().message(), "ffmpeg thumbnail generation failed: video trouble\n");
  ::setenv("WORD", "decoder", 1);
  ::setenv("NOFILE", "1", 1);
  // The first step left a file here. It has to go, or a check that the thumbnail exists could be
  // satisfied by the old one.
  fs::remove(out);
  auto missing = generate_thumbnail("/v.mp4", out, 1, 64);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "ffmpeg finished but thumbnail file was not created");
  ::unsetenv("WORD");
  ::unsetenv("NOFILE");
  const std::string calls = testing::read_file(log);
  // One log line per call: 2 for "audio", 1 for "video" and 2 for "decoder", whose retry exits
  // with 0 but writes no file.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 5);  // two retries, one without

  set_ffmpeg_path("");
  EXPECT_EQ(generate_thumbnail("/v.mp4", out, 1, 64).error().message(), "ffmpeg sidecar path is empty");
  // This test does not use the fixture, so it restores the paths itself.
  reset_ffmpeg_tool_paths();
}

TEST(FrameSetIdentity, TextAndIdentifier) {
  // The output directory is the one field that does not show up in the identity text, so the same
  // frames built in another place get the same identifier.
  FrameSetRequest r{"/v/a.mp4", "/out", {0, 1.5}, 448, "fp1", "uniform", "d1"};
  EXPECT_EQ(frame_set_identity(r), "/v/a.mp4:fp1:uniform:d1:448:0.000000,1.500000");
  EXPECT_EQ(frame_set_id(r), "qfs_" + base::sha256_hex("/v/a.mp4:fp1:uniform:d1:448:0.000000,1.500000"));
  // The times are not sorted first: the order of the frames is part of the identity.
  FrameSetRequest swapped = r;
  swapped.timestamps_seconds = {1.5, 0};
  EXPECT_NE(frame_set_id(swapped), frame_set_id(r));
  // Times enter the text with six decimals, so 0.0000004 becomes 0.000000 and cannot be told from
  // 0.
  FrameSetRequest tiny = r;
  tiny.timestamps_seconds = {0.0000004, 1.5};
  EXPECT_EQ(frame_set_id(tiny), frame_set_id(r));
  // Unlike the seek position, a negative time is not raised to 0 here, so -2 and 0 give different
  // identifiers.
  FrameSetRequest negative = r;
  negative.timestamps_seconds = {-2};
  EXPECT_EQ(frame_set_identity(negative), "/v/a.mp4:fp1:uniform:d1:448:-2.000000");
  negative.timestamps_seconds = {};
  EXPECT_EQ(frame_set_identity(negative), "/v/a.mp4:fp1:uniform:d1:448:");
}

TEST(CacheInspection, CountsEntriesAndChecksTheIdentifier) {
  TempDir dir;
  const fs::path manifest = dir.path() / "manifest.json";
  struct Case {
    std::string content;
    std::string code;  // empty: success with `count`
    std::uint64_t count;
  };
  // The identifier is compared only if it is a string; an absent one, or the number 7, passes.
  // Entries are counted but not examined, so [1] is one frame. Bytes that are not valid UTF-8 get
  // the same code as an absent file, not the code for bad JSON.
  const std::vector<Case> cases = {
      {R"({"frameSetId":"qfs_a","frames":[{},{},{}]})", "", 3},
      {R"({"frames":[1]})", "", 1},
      {R"({"frameSetId":7,"frames":[]})", "", 0},
      {R"({"frameSetId":"qfs_b","frames":[]})", "cache_manifest_mismatch", 0},
      {R"({"frameSetId":"qfs_a","frames":{}})", "cache_manifest_invalid", 0},
      {"[1,2]", "cache_manifest_invalid", 0},
      {"{", "cache_manifest_invalid", 0},
      {"\xff", "cache_manifest_missing", 0},
  };
  for (const Case& c : cases) {
    testing::write_file(manifest, c.content);
    auto count = inspect_cache_manifest("qfs_a", manifest.string());
    if (c.code.empty()) {
      ASSERT_TRUE(count) << c.content;
      EXPECT_EQ(*count, c.count);
    } else {
      ASSERT_FALSE(count) << c.content;
      EXPECT_EQ(count.error().code, c.code) << c.content;
    }
  }
  testing::write_file(manifest, R"({"frameSetId":"qfs_b","frames":[]})");
  EXPECT_EQ(inspect_cache_manifest("qfs_a", manifest.string()).error().message,
            "cache manifest frame_set_id mismatch: expected qfs_a, found qfs_b");
  testing::write_file(manifest, R"({"frames":{}})");
  EXPECT_EQ(inspect_cache_manifest("qfs_a", manifest.string()).error().message,
            "cache manifest missing frames array at " + manifest.string());
  EXPECT_EQ(inspect_cache_manifest("qfs_a", (dir.path() / "none.json").string()).error().message,
            "cache manifest not found at " + (dir.path() / "none.json").string() +
                ": No such file or directory (os error 2)");
}

using CoreOnClip = BundledTools;

TEST_F(CoreOnClip, ProbeSceneCandidatesAndThumbnail) {
  const std::string clip = testing::test_clip().string();
  auto meta = probe_video_metadata(clip);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->width, 320u);
  EXPECT_EQ(meta->height, 240u);
  EXPECT_EQ(meta->codec, "mpeg4");
  EXPECT_TRUE(meta->has_audio);
  EXPECT_NEAR(meta->duration_seconds, 4.0, 0.1);
  // The path reaches the tool with a file: prefix, which keeps a name from being read as another
  // protocol or as an option.
  EXPECT_THAT(probe_video_metadata("/nowhere.mp4").error().message(),
              StartsWith("ffprobe strict probe failed: file:/nowhere.mp4: No such file or directory"));

  TempDir scratch;
  ::setenv("QUORREL_SCRATCH_ROOT", (scratch.path() / "made" / "here").c_str(), 1);
  auto frames = extract_scene_candidates(clip, 0.5, std::nullopt, 1.5, 10, 96);
  ASSERT_TRUE(frames) << frames.error().message();
  ASSERT_EQ(frames->size(), 2u);  // keyframes 0,1,2,3: from 0.5 on, 1.5 apart
  EXPECT_DOUBLE_EQ((*frames)[0].timestamp, 1.0);
  EXPECT_DOUBLE_EQ((*frames)[1].timestamp, 3.0);
  const fs::path first((*frames)[0].path);
  EXPECT_EQ(first.filename(), "scene_00000.jpg");
  EXPECT_THAT(first.parent_path().filename().string(), StartsWith("scene-extraction-"));
  // JPEG data starts with the bytes FF D8, so this shows an image was written without depending on
  // the exact encoder output.
  EXPECT_EQ(testing::read_file(first).substr(0, 2), "\xff\xd8");
  // A second run with the same arguments needs a directory of its own, or it would overwrite the
  // files whose paths the first run handed out.
  auto again = extract_scene_candidates(clip, 0.5, std::nullopt, 1.5, 10, 96);
  ASSERT_TRUE(again);
  EXPECT_NE(fs::path((*again)[0].path).parent_path(), first.parent_path());

  ::setenv("QUORREL_SCRATCH_ROOT", "", 1);
  // An empty variable and an unset one are refused with different messages, and neither falls back
  // to a default directory.
  EXPECT_EQ(extract_scene_candidates(clip, 0, std::nullopt, 1, 1, 96).error().message(),
            "QUORREL_SCRATCH_ROOT must not be empty");
  ::unsetenv("QUORREL_SCRATCH_ROOT");
  EXPECT_EQ(extract_scene_candidates(clip, 0, std::nullopt, 1, 1, 96).error().message(),
            "QUORREL_SCRATCH_ROOT must be set by the launcher");

  const std::string thumb = (scratch.path() / "thumb.jpg").string();
  ASSERT_TRUE(generate_thumbnail(clip, thumb, 2.0, 64));
  EXPECT_EQ(testing::read_file(thumb).substr(0, 2), "\xff\xd8");
  EXPECT_THAT(generate_thumbnail("/nowhere.mp4", thumb, 0, 64).error().message(),
              StartsWith("ffmpeg thumbnail generation failed: "));
}

TEST_F(CoreOnClip, FrameSetManifestAndInspectionThroughTheHandler) {
  TempDir dir;
  ::setenv("QUORREL_OUTPUT_ROOT", dir.path().c_str(), 1);
  // Neither level of this directory exists yet, so the build has to create both.
  const std::string out = (dir.path() / "sets" / "one").string();
  rq::BuildFrameSet build{testing::test_clip().string(), out, {2.5, -1}, 80, "uniform", "d1", "fp"};
  auto reply = handle_request({1, "b", build});
  ASSERT_TRUE(reply);
  ASSERT_TRUE(std::holds_alternative<rs::FrameSetBuilt>(reply->response))
      << media::worker_response_debug_text(reply->response);
  const auto& built = std::get<rs::FrameSetBuilt>(reply->response);
  EXPECT_EQ(built.frame_count, 2u);
  EXPECT_EQ(built.manifest_path, out + "/manifest.json");
  // FrameSetRequest takes the fingerprint before the profile and decoder version, while
  // BuildFrameSet takes it after them. All three are strings, so a mix-up would compile and only
  // change the identifier.
  EXPECT_EQ(built.frame_set_id,
            frame_set_id({build.video_path, out, build.timestamps_seconds, 80, "fp", "uniform", "d1"}));
  // The manifest is compared byte for byte: keys in alphabetical order, two-space indent and no
  // final newline. The requested time of -1 is recorded as -1.0, not raised to 0.
  EXPECT_EQ(testing::read_file(built.manifest_path),
            "{\n  \"decoderVersion\": \"d1\",\n  \"frameCount\": 2,\n  \"frameSetId\": \"" + built.frame_set_id +
                "\",\n  \"frames\": [\n    {\n      \"path\": \"" + out +
                "/frame_00000.jpg\",\n      \"timestamp\": 2.5\n    },\n    {\n      \"path\": \"" + out +
                "/frame_00001.jpg\",\n      \"timestamp\": -1.0\n    }\n  ],\n  \"samplingProfile\": \"uniform\",\n"
                "  \"sourceFingerprint\": \"fp\",\n  \"videoPath\": \"" + build.video_path +
                "\",\n  \"width\": 80\n}");
  EXPECT_EQ(testing::read_file(out + "/frame_00001.jpg").substr(0, 2), "\xff\xd8");
  // Only the manifest itself is left: its temporary sibling was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 3);

  auto inspected = handle_request({1, "i", rq::InspectCache{built.frame_set_id, built.manifest_path}});
  ASSERT_TRUE(inspected);
  const auto& cache = std::get<rs::CacheInspected>(inspected->response);
  EXPECT_EQ(cache.frame_count, 2u);
  EXPECT_EQ(cache.manifest_path, built.manifest_path);

  // A request without times is valid: it succeeds with zero frames and still writes a manifest.
  rq::BuildFrameSet empty{testing::test_clip().string(), (dir.path() / "empty").string(), {}, 80, "u", "d", "f"};
  auto none = handle_request({1, "e", empty});
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<rs::FrameSetBuilt>(none->response).frame_count, 0u);
  EXPECT_THAT(testing::read_file(dir.path() / "empty" / "manifest.json"), HasSubstr("\"frames\": [],"));

  // A regular file where a parent directory is needed makes the creation fail. That comes back as
  // an Error response inside a normal reply, still tied to the request.
  testing::write_file(dir.path() / "file", "x");
  rq::BuildFrameSet blocked{testing::test_clip().string(), (dir.path() / "file" / "sub").string(), {1}, 80, "u", "d", "f"};
  auto refused = handle_request({1, "x", blocked});
  const auto& error = std::get<rs::Error>(refused->response);
  EXPECT_EQ(error.code, "frame_set_build_failed");
  EXPECT_EQ(error.message, "failed to create frame set dir " + blocked.output_dir + ": Not a directory (os error 20)");
}

TEST(CoreHandler, VersionPingAndArtifactKinds) {
  auto pong = handle_request({1, "a", rq::Ping{}});
  ASSERT_TRUE(pong);
  EXPECT_EQ(std::get<rs::Pong>(pong->response).worker_version, "0.1.0");
  EXPECT_EQ(pong->request_id, "a");
  // The version is checked before the kind: with protocol 2 this request gets an Error reply,
  // while the same kind with protocol 1 gets no reply below. The reply carries the worker's own
  // version.
  auto mismatch = handle_request({2, "b", rq::EncodeQwenInput{}});
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->protocol_version, 1u);
  EXPECT_EQ(std::get<rs::Error>(mismatch->response).message, "worker protocol is 1, request protocol is 2");
  // The core handler returns an empty result for these kinds, which a caller can tell apart from a
  // request that was handled and failed.
  EXPECT_FALSE(handle_request({1, "c", rq::EncodeQwenInput{}}));
  EXPECT_FALSE(handle_request({1, "c", rq::DescribeFrameSet{}}));
  EXPECT_FALSE(handle_request({1, "c", rq::RerankFrameSet{}}));
}

}  // namespace
}  // namespace zarvo::media_worker::core
