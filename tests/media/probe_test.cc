#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/rotation.h"
#include "media/stream_signals.h"
#include "media/tool_runner.h"
#include "media_test_support.h"

namespace zarvo::media {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;

TEST(RotationValue, ParsesAndNormalises) {
  struct Case {
    json value;
    std::int32_t degrees;
  };
  for (const Case& c : std::vector<Case>{{"90", 90},
                                         {"-90", 270},
                                         {"90.4", 90},
                                         {"90.5", 0},  // rounds to 91
                                         {-90, 270},
                                         {450, 90},
                                         {360, 0},
                                         {45, 0},
                                         {0, 0},
                                         {-180.0, 180}}) {
    auto parsed = parse_rotation_value(c.value);
    ASSERT_TRUE(parsed) << c.value.dump();
    EXPECT_EQ(normalize_rotation(*parsed), c.degrees) << c.value.dump();
  }
  EXPECT_EQ(parse_rotation_value("abc"), std::nullopt);
  EXPECT_EQ(parse_rotation_value(json(true)), std::nullopt);
  EXPECT_EQ(parse_rotation_value("1e12"), std::numeric_limits<std::int32_t>::max());
}

class FakeProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { bundle_.use_fakes(); }
  std::string unique_path(std::string_view name) {
    return (bundle_.scratch() / name).string();
  }
  testing::ToolBundle bundle_;
};

TEST_F(FakeProbeTest, RotationPrefersTagThenStreamThenDisplayMatrix) {
  struct Case {
    std::string stream;
    std::int32_t degrees;
  };
  const std::vector<Case> cases = {
      {R"({"tags":{"rotate":"90"},"rotation":180})", 90},
      {R"({"tags":{"rotate":"abc"},"rotation":180})", 180},
      {R"({"side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}]})", 270},
      {R"({"side_data_list":[{"side_data_type":"Display Matrix"},
                             {"side_data_type":"Display Matrix","rotation":180}]})", 180},
      {R"({"side_data_list":[{"side_data_type":"display matrix","rotation":90}]})", 0},
      {R"({})", 0},
  };
  int call = 0;
  for (const Case& c : cases) {
    bundle_.ffprobe().answer(++call, R"({"streams":[)" + c.stream + "]}");
    EXPECT_EQ(get_video_rotation_degrees(unique_path("r" + std::to_string(call) + ".mp4")), c.degrees)
        << c.stream;
  }
}

TEST_F(FakeProbeTest, RotationIsRememberedPerPathText) {
  bundle_.ffprobe().answer(0, "", "no such file", 1);
  std::string path = unique_path("gone.mp4");
  EXPECT_EQ(get_video_rotation_degrees(path), 0);
  EXPECT_EQ(get_video_rotation_degrees(path), 0);
  EXPECT_EQ(bundle_.ffprobe().calls(), 1);
  std::string doubled = bundle_.scratch().string() + "//gone.mp4";
  EXPECT_EQ(get_video_rotation_degrees(doubled), 0);
  EXPECT_EQ(bundle_.ffprobe().calls(), 2);
  EXPECT_THAT(bundle_.ffprobe().args(1),
              ElementsAre("-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=tags,side_data_list:stream_tags:stream_side_data_list", "-of",
                          "json", "file:" + path));
}

TEST(RealRotation, ReadsTheDisplayMatrixOfRealFiles) {
  testing::ToolBundle bundle;
  bundle.use_system_tools();
  const auto& media = testing::media_fixtures();
  EXPECT_EQ(get_video_rotation_degrees(media.rotated.string()), 90);
  EXPECT_EQ(get_video_rotation_degrees(media.video_only.string()), 0);
  for (const auto& bad : {media.missing, media.empty_file, media.text_file}) {
    EXPECT_EQ(get_video_rotation_degrees(bad.string()), 0) << bad;
  }
}

TEST(PacketSignals, ReadsFfprobeFieldsLeniently) {
  auto packets = parse_packet_signals_from_json(R"({"packets":[
      {"pts_time":"N/A","size":"1"},
      {"pts_time":"0.000000","dts_time":"-0.2","duration_time":"N/A","size":"12345","flags":"K_","stream_index":0},
      {"pts_time":0.5,"size":"-5","flags":"k_"},
      {"pts_time":"1.0","size":"abc"},
      {"pts_time":"1.5","size":4096,"stream_index":"7"}]})");
  ASSERT_TRUE(packets) << packets.error().message();
  ASSERT_EQ(packets->size(), 4u);
  const auto& p = *packets;
  EXPECT_EQ(p[0].pts_time, 0.0);
  EXPECT_EQ(p[0].dts_time, -0.2);
  EXPECT_EQ(p[0].duration_time, std::nullopt);
  EXPECT_EQ(p[0].size, 12345u);
  EXPECT_TRUE(p[0].is_keyframe);
  EXPECT_EQ(p[0].stream_index, 0);
  EXPECT_EQ(p[1].size, 0u);
  EXPECT_FALSE(p[1].is_keyframe);
  EXPECT_EQ(p[2].size, 0u);
  EXPECT_EQ(p[2].flags, "");
  EXPECT_FALSE(p[2].is_keyframe);
  EXPECT_EQ(p[3].size, 4096u);
  EXPECT_EQ(p[3].stream_index, 7);
  auto none = parse_packet_signals_from_json("{}");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = parse_packet_signals_from_json("{");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("failed to parse packet probe json: "));
}

TEST(FrameSignals, TimesSideDataAndMotionVectors) {
  auto frames = parse_frame_signals_from_json(R"({"frames":[
      {"best_effort_timestamp_time":"0.1","pkt_pts_time":"0.2","key_frame":1,"pict_type":"I",
       "side_data_list":[{"side_data_type":"Motion vectors"},{"side_data_type":"   "},{"side_data_type":"SEI"}]},
      {"pkt_pts_time":"0.3","key_frame":1.0,"coded_picture_number":"4"},
      {"pts_time":"0.4","key_frame":"1"},
      {"pkt_dts_time":"N/A"}]})");
  ASSERT_TRUE(frames) << frames.error().message();
  ASSERT_EQ(frames->size(), 4u);
  const auto& f = *frames;
  EXPECT_EQ(f[0].timestamp, 0.1);
  EXPECT_TRUE(f[0].key_frame);
  EXPECT_EQ(f[0].pict_type, "I");
  EXPECT_THAT(f[0].side_data_types, ElementsAre("Motion vectors", "SEI"));
  EXPECT_EQ(f[0].motion_vector_side_data_count, 1u);
  EXPECT_EQ(f[1].timestamp, 0.3);
  EXPECT_FALSE(f[1].key_frame);
  EXPECT_EQ(f[1].coded_picture_number, 4);
  // ffprobe 5 names the presentation time "pts_time".
  EXPECT_EQ(f[2].timestamp, 0.4);
  EXPECT_EQ(f[2].pkt_pts_time, 0.4);
  EXPECT_FALSE(f[2].key_frame);
  EXPECT_EQ(f[3].timestamp, 0.0);
  auto bad = parse_frame_signals_from_json("[1,");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("failed to parse frame probe json: "));
}

TEST_F(FakeProbeTest, FrameProbeFallbacksAndNotes) {
  const auto& tool = bundle_.ffprobe();
  tool.answer(1, R"({"packets":[{"pts_time":"0.0","flags":"K_"}]})");
  tool.answer(2, "", "mvs unsupported", 1);
  tool.answer(3, "", "frames unsupported", 1);
  auto both_failed = probe_compressed_stream_signals("/v/a.mp4");
  ASSERT_TRUE(both_failed) << both_failed.error().message();
  EXPECT_EQ(both_failed->packets.size(), 1u);
  EXPECT_TRUE(both_failed->frames.empty());
  EXPECT_TRUE(both_failed->motion_unavailable);
  EXPECT_EQ(both_failed->frame_probe_note,
            "frame probe unavailable: ffprobe strict probe failed: mvs unsupported; ffprobe strict "
            "probe failed: frames unsupported");
  EXPECT_THAT(tool.args(2), ElementsAre("-v", "error", "-select_streams", "v:0", "-show_frames",
                                        "-export_side_data", "+mvs", "-show_entries",
                                        "frame=best_effort_timestamp_time,pkt_pts_time,pkt_dts_time,"
                                        "pkt_duration_time,key_frame,pict_type,coded_picture_number,"
                                        "display_picture_number,side_data_list",
                                        "-of", "json", "file:/v/a.mp4"));
  EXPECT_EQ(tool.args(3).size(), 10u);

  tool.answer(4, "{}");
  tool.answer(5, "", "mvs unsupported", 1);
  tool.answer(6, R"({"frames":[{"key_frame":1}]})");
  auto plain = probe_compressed_stream_signals("/v/a.mp4");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->frames.size(), 1u);
  EXPECT_EQ(plain->frame_probe_note, "motion side-data unavailable: ffprobe strict probe failed: mvs unsupported");

  tool.answer(7, "{}");
  tool.answer(8, R"({"frames":[{"key_frame":1}]})");
  auto no_motion = probe_compressed_stream_signals("/v/a.mp4");
  ASSERT_TRUE(no_motion);
  EXPECT_EQ(no_motion->frame_probe_note, "motion side-data unavailable");
  EXPECT_TRUE(no_motion->motion_unavailable);

  tool.answer(9, "{}");
  tool.answer(10, "not json");
  auto unreadable = probe_compressed_stream_signals("/v/a.mp4");
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message(), StartsWith("failed to parse frame probe json: "));
}

// A long video's probe writes for minutes: each run goes on for as long as
// ffprobe keeps writing, and only a run that stops writing is killed, named
// in the error.
TEST_F(FakeProbeTest, RunsGoOnWhileFfprobeWritesAndAStallIsNamed) {
  const ToolTimeLimits saved = tool_time_limits();
  set_tool_time_limits(
      {.ffprobe = std::chrono::seconds(1), .frame_attempt = saved.frame_attempt, .whole_file_audio = saved.whole_file_audio});
  const auto& tool = bundle_.ffprobe();
  // Thirteen lines a fifth of a second apart: well over the limit in all,
  // never near it between two lines.
  std::string packets = "{\"packets\":[\n";
  for (int i = 0; i < 11; ++i) packets += fmt::format("{{\"pts_time\":\"{}.0\",\"flags\":\"K_\"}},\n", i);
  packets += "{\"pts_time\":\"11.0\"}]}\n";
  tool.answer_slowly(1, packets, "0.2");
  tool.hang_on(2);  // the frame probe with motion vectors writes nothing
  tool.answer(3, R"({"frames":[{"key_frame":1}]})");
  auto probe = probe_compressed_stream_signals("/v/a.mp4");
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->packets.size(), 12u);
  EXPECT_EQ(probe->frames.size(), 1u);
  EXPECT_EQ(probe->frame_probe_note,
            "motion side-data unavailable: ffprobe strict probe failed: frame probe with motion vectors stalled: "
            "no output for 1s");

  tool.hang_on(4);
  auto stalled = probe_compressed_stream_signals("/v/a.mp4");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "ffprobe strict probe failed: packet probe stalled: no output for 1s");
  EXPECT_TRUE(stalled.error().is(ErrorKind::kTimeout));
  EXPECT_EQ(tool.calls(), 4);
  set_tool_time_limits(saved);
}

TEST(RealStreamSignals, RealClipCarriesMotionVectors) {
  testing::ToolBundle bundle;
  bundle.use_system_tools();
  const auto& media = testing::media_fixtures();
  auto probe = probe_compressed_stream_signals(media.clip.string());
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->packets.size(), 30u);
  EXPECT_TRUE(probe->packets[0].is_keyframe);
  EXPECT_GT(probe->packets[0].size, 0u);
  ASSERT_EQ(probe->frames.size(), 30u);
  EXPECT_NEAR(probe->frames[29].timestamp, 2.9, 1e-6);
  EXPECT_FALSE(probe->motion_unavailable);
  EXPECT_EQ(probe->frame_probe_note, std::nullopt);

  for (const auto& bad : {media.missing, media.empty_file, media.text_file}) {
    auto failed = probe_compressed_stream_signals(bad.string());
    ASSERT_FALSE(failed) << bad;
    EXPECT_THAT(failed.error().message(), StartsWith("ffprobe strict probe failed: ")) << bad;
  }
}

}  // namespace
}  // namespace zarvo::media
