/*
 * Checks how a video's rotation and its compressed packet and frame signals are read, first on
 * hand-written JSON and then on real clips. The rotation tests go from parsing a single value,
 * through a faked ffprobe whose calls are counted, to system tools; results are remembered by
 * path, so the tests need fresh path names. The signal tests first pin the JSON readers, then use
 * those readers on ffprobe's listings as the reference for the in-process read. Later tests
 * generate clips whose luma is known for each picture, so that grids, picture order and observer
 * calls can be checked against arithmetic.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/av_handles.h"
#include "media/av_input.h"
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
namespace fs = std::filesystem;

// Parsing and normalising are checked as a pair: parsing yields whole degrees, and normalising
// folds them into a right angle from 0 to 270. So 450 becomes 90 and -90 becomes 270, while an
// angle off the quarter turns, such as 45, becomes 0.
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
    // Stops the test on a failed parse, because the next line dereferences the optional.
    ASSERT_TRUE(parsed) << c.value.dump();
    EXPECT_EQ(normalize_rotation(*parsed), c.degrees) << c.value.dump();
  }
  // Text that is no number and a JSON boolean give no value, which differs from 0 degrees: a
  // caller can then try the next source, as the "abc" tag case below does.
  EXPECT_EQ(parse_rotation_value("abc"), std::nullopt);
  EXPECT_EQ(parse_rotation_value(json(true)), std::nullopt);
  // A number beyond 32 bits saturates at the largest value; it is neither wrapped nor rejected.
  EXPECT_EQ(parse_rotation_value("1e12"), std::numeric_limits<std::int32_t>::max());
}

class FakeProbeTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one starts with its own bundle
  // and its own count of fake calls.
  void SetUp() override { bundle_.use_fakes(); }
  // Only builds a path under the scratch folder and creates nothing there. The caller has to vary
  // the name, since a path seen before would be answered from memory.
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
  // The first two rows set a usable tag above the stream's own field, and let an unreadable tag
  // fall through to it. The matrix rows show that an entry without a rotation is passed over for
  // the next one, and that the type name is matched with its capitals: "display matrix" leaves 0.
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
    // One counter numbers both the fake's answer and the file name, so case 3 pairs answer 3 with
    // r3.mp4. A repeated name would skip its probe and leave the later answers out of step.
    bundle_.ffprobe().answer(++call, R"({"streams":[)" + c.stream + "]}");
    EXPECT_EQ(get_video_rotation_degrees(unique_path("r" + std::to_string(call) + ".mp4")), c.degrees)
        << c.stream;
  }
}

TEST_F(FakeProbeTest, RotationIsRememberedPerPathText) {
  // The fake is set to fail. The rotation then reads as 0, and that 0 is remembered too: the
  // second query of the same path leaves the call count at 1.
  bundle_.ffprobe().answer(0, "", "no such file", 1);
  std::string path = unique_path("gone.mp4");
  EXPECT_EQ(get_video_rotation_degrees(path), 0);
  EXPECT_EQ(get_video_rotation_degrees(path), 0);
  EXPECT_EQ(bundle_.ffprobe().calls(), 1);
  // The doubled slash names the same file on disk but is different text, so it misses the
  // remembered entry and costs a second probe. Paths are not brought to one form before the
  // lookup.
  std::string doubled = bundle_.scratch().string() + "//gone.mp4";
  EXPECT_EQ(get_video_rotation_degrees(doubled), 0);
  EXPECT_EQ(bundle_.ffprobe().calls(), 2);
  // Pins the first call's arguments, with the path given behind "file:". The entries asked for
  // cover the three sources of a rotation: stream tags, the stream's own field and side data.
  EXPECT_THAT(bundle_.ffprobe().args(1),
              ::testing::ElementsAreArray(testing::probe_args({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                    "stream=tags,side_data_list:stream_tags:stream_side_data_list",
                                                    "-of", "json", "file:" + path})));
}

TEST(RealRotation, ReadsTheDisplayMatrixOfRealFiles) {
  testing::ToolBundle bundle;
  bundle.use_system_tools();
  const auto& media = testing::media_fixtures();
  EXPECT_EQ(get_video_rotation_degrees(media.rotated.string()), 90);
  EXPECT_EQ(get_video_rotation_degrees(media.video_only.string()), 0);
  // A missing, an empty and a non-video file all read as 0, the same as an upright video; the
  // returned number carries no sign of the failure.
  for (const auto& bad : {media.missing, media.empty_file, media.text_file}) {
    EXPECT_EQ(get_video_rotation_degrees(bad.string()), 0) << bad;
  }
}

// The metadata step's stream listing (every video stream, all fields) gives
// the rotation the rotation probe reads; once remembered, no probe runs.
TEST_F(FakeProbeTest, AStreamListingAlreadyAtHandIsRememberedWithoutAProbe) {
  const auto& media = testing::media_fixtures();
  for (const auto& [file, degrees] : {std::pair{media.rotated, 90}, std::pair{media.video_only, 0}}) {
    // Runs the system's ffprobe directly. The fixture's fake does not see this run, so the count
    // at the end of the test can still be zero.
    platform::process::Command command(testing::system_tool("ffprobe"));
    command.args({"-v", "error", "-select_streams", "v", "-show_streams", "-of", "json", file.string()});
    auto listed = command.run();
    ASSERT_TRUE(listed && listed->status.success()) << file;
    auto doc = nlohmann::json::parse(listed->stdout_data);
    EXPECT_EQ(rotation_of_stream_probe(doc), degrees) << file;
    // Nothing is created at this path, so the degrees read back below come from what was
    // remembered and not from the file.
    const std::string path = unique_path("listed-" + file.filename().string());
    remember_video_rotation(path, doc);
    EXPECT_EQ(get_video_rotation_degrees(path), degrees) << file;
  }
  // Needed for the upright clip above all: a failed probe would also give 0 degrees, so the equal
  // value alone would not show that the listing was used.
  EXPECT_EQ(bundle_.ffprobe().calls(), 0);
}

TEST(PacketSignals, ReadsFfprobeFieldsLeniently) {
  auto packets = parse_packet_signals_from_json(R"({"packets":[
      {"pts_time":"N/A","size":"1"},
      {"pts_time":"0.000000","dts_time":"-0.2","duration_time":"N/A","size":"12345","flags":"K_","stream_index":0},
      {"pts_time":0.5,"size":"-5","flags":"k_"},
      {"pts_time":"1.0","size":"abc"},
      {"pts_time":"1.5","size":4096,"stream_index":"7"}]})");
  ASSERT_TRUE(packets) << packets.error().message();
  // Five packets go in and four come out: the one whose pts_time is "N/A" is dropped. The indexes
  // below are therefore one less than the positions in the JSON.
  ASSERT_EQ(packets->size(), 4u);
  const auto& p = *packets;
  EXPECT_EQ(p[0].pts_time, 0.0);
  EXPECT_EQ(p[0].dts_time, -0.2);
  EXPECT_EQ(p[0].duration_time, std::nullopt);
  EXPECT_EQ(p[0].size, 12345u);
  EXPECT_TRUE(p[0].is_keyframe);
  EXPECT_EQ(p[0].stream_index, 0);
  // The size is unsigned, so "-5" reads as 0 and does not wrap to a huge number. The unreadable
  // "abc" in the next packet gives 0 too, and neither packet is dropped.
  EXPECT_EQ(p[1].size, 0u);
  // The keyframe flag is a capital K; "k_" does not count.
  EXPECT_FALSE(p[1].is_keyframe);
  EXPECT_EQ(p[2].size, 0u);
  EXPECT_EQ(p[2].flags, "");
  EXPECT_FALSE(p[2].is_keyframe);
  EXPECT_EQ(p[3].size, 4096u);
  EXPECT_EQ(p[3].stream_index, 7);
  // Valid JSON without a packet list is a success with no packets, while broken JSON is an error.
  // A caller can tell the two apart.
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
  // Unlike packets, frames are kept without a usable time: the last one has nothing but an "N/A"
  // and stays in the list at 0.0.
  ASSERT_EQ(frames->size(), 4u);
  const auto& f = *frames;
  // The best-effort time wins over pkt_pts_time, 0.1 over 0.2; the second frame has no best-effort
  // time and falls back to its pkt_pts_time of 0.3.
  EXPECT_EQ(f[0].timestamp, 0.1);
  EXPECT_TRUE(f[0].key_frame);
  EXPECT_EQ(f[0].pict_type, "I");
  // The entry whose type is all spaces is left out of the list, and the motion vector count takes
  // in just the matching one of the three entries.
  EXPECT_THAT(f[0].side_data_types, ElementsAre("Motion vectors", "SEI"));
  EXPECT_EQ(f[0].motion_vector_side_data_count, 1u);
  EXPECT_EQ(f[1].timestamp, 0.3);
  // Only the integer 1 marks a key frame here. The number 1.0 and the string "1" in the next frame
  // do not, though picture numbers may be strings.
  EXPECT_FALSE(f[1].key_frame);
  EXPECT_EQ(f[1].coded_picture_number, 4);
  // ffprobe 5 names the presentation time "pts_time".
  EXPECT_EQ(f[2].timestamp, 0.4);
  // The newer name fills the older field as well, so code that reads pkt_pts_time sees 0.4 with
  // either spelling.
  EXPECT_EQ(f[2].pkt_pts_time, 0.4);
  EXPECT_FALSE(f[2].key_frame);
  EXPECT_EQ(f[3].timestamp, 0.0);
  auto bad = parse_frame_signals_from_json("[1,");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("failed to parse frame probe json: "));
}

// What ffprobe's listings print for `video`, read by the JSON readers.
struct Listed {
  std::vector<CompressedPacketSignal> packets;
  std::vector<CompressedFrameSignal> frames;
};

// Runs ffprobe twice on the first video stream, once for packets and once for frames. GoogleTest's
// ASSERT macros cannot be used in a function that returns a value, so failures are recorded with
// EXPECT and the lists stay empty; the caller has to check for that before comparing.
Listed ffprobe_listing(const fs::path& video) {
  auto run = [&](std::vector<std::string> args) {
    platform::process::Command command(testing::system_tool("ffprobe"));
    command.args({"-v", "error", "-select_streams", "v:0"});
    command.args(args);
    command.arg(video.string());
    auto out = command.run();
    EXPECT_TRUE(out && out->status.success()) << video;
    return out ? out->stdout_data : std::string();
  };
  Listed listed;
  auto packets = parse_packet_signals_from_json(
      run({"-show_packets", "-show_entries", "packet=pts_time,dts_time,duration_time,size,flags,stream_index", "-of",
           "json"}));
  // The "+mvs" flag makes the decoder export motion vectors as side data. Without it the listing
  // would lack them, and the side data types and counts could not be compared with the in-process
  // read.
  auto frames = parse_frame_signals_from_json(
      run({"-show_frames", "-export_side_data", "+mvs", "-show_entries",
           "frame=best_effort_timestamp_time,pkt_pts_time,pkt_dts_time,pkt_duration_time,key_frame,pict_type,"
           "coded_picture_number,display_picture_number,side_data_list",
           "-of", "json"}));
  EXPECT_TRUE(packets && frames) << video;
  if (packets) listed.packets = *packets;
  if (frames) listed.frames = *frames;
  return listed;
}

// The in-process read gives, packet for packet and frame for frame, what
// ffprobe's listings say, on the encodes the prescan meets: the proxy's own
// x264 settings over a cut (B pictures, scene-change keyframes), a plain
// fixed-cadence encode behind an audio stream, MPEG-4 Part 2 and an
// intra-only codec without motion vectors, and a file cut short (both
// readers list what comes before the cut).
TEST(RealStreamSignals, MatchesWhatFfprobeListsPacketForPacketAndFrameForFrame) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Whether the codec yields motion vectors; it decides the expected motion_unavailable flag and
    // note at the end of the loop.
    bool motion;
    bool cut_short = false;
  };
  // The proxy clip joins 3 s of each source at 24 pictures a second, so its cut falls at picture
  // 72. In audio_first.mkv the audio is mapped first, which makes the video stream 1 and catches a
  // read that takes the stream index for 0.
  const std::vector<Case> cases = {
      {"proxy.mp4",
       {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=24:duration=3", "-f", "lavfi", "-i",
        "mandelbrot=size=320x180:rate=24", "-filter_complex", "[1]trim=duration=3[m];[0][m]concat=n=2:v=1:a=0",
        "-c:v", "libx264", "-crf", "28", "-preset", "veryfast", "-tune", "fastdecode", "-pix_fmt", "yuv420p"},
       true},
      {"audio_first.mkv",
       {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-f", "lavfi", "-i",
        "testsrc=size=160x120:rate=30:duration=2", "-map", "0", "-map", "1", "-c:a", "aac", "-c:v", "libx264",
        "-g", "15", "-bf", "0", "-pix_fmt", "yuv420p"},
       true},
      {"part2.avi", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-c:v", "mpeg4", "-bf", "2"},
       true},
      {"intra.mkv", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-c:v", "mjpeg"}, false},
      {"cut_short.mkv",
       {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=24:duration=4", "-c:v", "libx264", "-preset", "veryfast",
        "-pix_fmt", "yuv420p"},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path video = dir.path() / c.name;
    std::vector<std::string> args = c.args;
    args.push_back(video.string());
    testing::make_fixture(args);
    // Multiplies before dividing: in integer arithmetic 3 / 5 on its own would be 0 and empty the
    // file. Matroska can be read from front to back, so the shortened file still opens.
    if (c.cut_short) fs::resize_file(video, fs::file_size(video) * 3 / 5);
    const Listed listed = ffprobe_listing(video);
    auto probe = probe_compressed_stream_signals(video.string());
    ASSERT_TRUE(probe) << probe.error().message();
    // Two empty lists would compare equal, so a failed listing has to stop the case here.
    ASSERT_FALSE(listed.packets.empty());
    ASSERT_EQ(probe->packets.size(), listed.packets.size());
    for (std::size_t i = 0; i < listed.packets.size(); ++i) {
      const auto& mine = probe->packets[i];
      const auto& theirs = listed.packets[i];
      // The time is an ASSERT and the other fields are EXPECTs: once one packet is out of step,
      // those after it would fail as well and bury the first difference. The frame loop below does
      // the same.
      ASSERT_EQ(mine.pts_time, theirs.pts_time) << "packet " << i;
      EXPECT_EQ(mine.dts_time, theirs.dts_time) << "packet " << i;
      EXPECT_EQ(mine.duration_time, theirs.duration_time) << "packet " << i;
      EXPECT_EQ(mine.size, theirs.size) << "packet " << i;
      EXPECT_EQ(mine.flags, theirs.flags) << "packet " << i;
      EXPECT_EQ(mine.is_keyframe, theirs.is_keyframe) << "packet " << i;
      EXPECT_EQ(mine.stream_index, theirs.stream_index) << "packet " << i;
    }
    ASSERT_EQ(probe->frames.size(), listed.frames.size());
    for (std::size_t i = 0; i < listed.frames.size(); ++i) {
      const auto& mine = probe->frames[i];
      const auto& theirs = listed.frames[i];
      ASSERT_EQ(mine.timestamp, theirs.timestamp) << "frame " << i;
      EXPECT_EQ(mine.pkt_dts_time, theirs.pkt_dts_time) << "frame " << i;
      EXPECT_EQ(mine.pkt_duration_time, theirs.pkt_duration_time) << "frame " << i;
      EXPECT_EQ(mine.key_frame, theirs.key_frame) << "frame " << i;
      EXPECT_EQ(mine.pict_type, theirs.pict_type) << "frame " << i;
      EXPECT_EQ(mine.coded_picture_number, theirs.coded_picture_number) << "frame " << i;
      EXPECT_EQ(mine.side_data_types, theirs.side_data_types) << "frame " << i;
      EXPECT_EQ(mine.motion_vector_side_data_count, theirs.motion_vector_side_data_count) << "frame " << i;
    }
    EXPECT_EQ(probe->motion_unavailable, !c.motion);
    EXPECT_EQ(probe->frame_probe_note,
              c.motion ? std::nullopt : std::optional<std::string>("motion side-data unavailable"));
  }
}

// Records what a stream read shows it: "b" for begin, "p" for each picture
// (with its time and its first luma sample), "E" or "e" for an end that
// reached the end of the file or not.
struct Observer final : DecodedPictureObserver {
  std::string calls;
  double time_base = 0;
  std::vector<std::int64_t> pts;
  std::vector<int> lumas;
  void begin(int num, int den, std::int64_t) override {
    calls += 'b';
    // The cast comes before the division; as integers, 1/1000 would be 0 and each time computed
    // from it would be 0 too.
    time_base = static_cast<double>(num) / den;
  }
  void picture(const AVFrame& frame, std::int64_t at) override {
    calls += 'p';
    pts.push_back(at);
    // Copies the sample out at once, so the observer keeps no pointer into a frame that the
    // decoder may reuse.
    lumas.push_back(frame.data[0][0]);
  }
  void end(bool reached_end_of_file) override { calls += reached_end_of_file ? 'E' : 'e'; }
};

// The read makes the fine luma grids of the two pictures either side of a
// step that draws a part of the picture anew, each that picture's, and of
// no other: a still grey page whose right half turns black at 1 s.
TEST(RealStreamSignals, FineGridsOnlyEitherSideOfAPartDrawnAnew) {
  testing::TempDir dir;
  const fs::path video = dir.path() / "part_drawn.mkv";
  // At 25 pictures a second the 2 s clip has 50 pictures, and the box appears at t=1, on picture
  // 25. The step therefore lies between pictures 24 and 25. Coding with qp 0 is lossless, so no
  // coding noise disturbs the flat areas.
  testing::make_fixture({"-f", "lavfi", "-i", "color=c=0x808080:size=640x360:rate=25:duration=2",
                         "-vf", "drawbox=x=320:y=0:w=320:h=360:c=black:t=fill:enable='gte(t,1)',format=yuv420p",
                         "-c:v", "libx264", "-qp", "0", "-bf", "3", "-g", "30", video.string()});
  auto probe = probe_compressed_stream_signals(video.string());
  ASSERT_TRUE(probe) << probe.error().message();
  ASSERT_EQ(probe->frames.size(), 50u);
  for (std::size_t i = 0; i < probe->frames.size(); ++i) {
    const auto& fine = probe->frames[i].fine_luma;
    // Checks both ways at once: the grid must be present on pictures 24 and 25 and absent on the
    // other 48.
    ASSERT_EQ(fine != nullptr, i == 24 || i == 25) << "picture " << i;
    if (!fine) continue;
    // Left half grey, right half black once drawn.
    for (int y = 0; y < kFineGridHeight; ++y) {
      for (int x = 0; x < kFineGridWidth; ++x) {
        const int cell = fine->cells[static_cast<std::size_t>(y * kFineGridWidth + x)];
        // The grey level is taken from the first picture's ordinary grid, so the test does not
        // depend on how ffmpeg converts 0x808080 to luma.
        const int grey = probe->frames[0].picture_grid->luma.cells[0];
        // Picture 24 is still grey all over; picture 25 is 16, black in limited-range video, from
        // the middle column on. The box starts at pixel 320 of 640, so its edge falls between two
        // cells.
        EXPECT_EQ(cell, i == 25 && x >= kFineGridWidth / 2 ? 16 : grey) << "picture " << i << " cell " << x << "," << y;
      }
    }
  }
}

// Each picture's grid is the grid of that picture, in presentation order
// past B pictures, with the decoder on one thread (a small picture) and on
// frame threads (1080 lines); a read without grids keeps none. Every
// picture of the clip is one flat grey, a level brighter than the one
// before (losslessly coded, so each cell holds exactly that level).
TEST(RealStreamSignals, EachPictureKeepsItsOwnGrid) {
  testing::TempDir dir;
  // 3 s at 25 pictures a second. The levels run from 20 to 20 + 2*74 = 168, which fits in 8 bits,
  // and no two pictures share a level, so a grid stored with the wrong picture is noticed.
  constexpr int kPictures = 75;
  for (const char* size : {"64x36", "1920x1080"}) {
    SCOPED_TRACE(size);
    const fs::path video = dir.path() / fmt::format("levels_{}.mkv", size);
    testing::make_fixture({"-f", "lavfi", "-i",
                           fmt::format("color=c=black:size={}:rate=25:duration=3,format=yuv420p,"
                                       "geq=lum='20+2*N':cb=128:cr=128",
                                       size),
                           "-c:v", "libx264", "-qp", "0", "-bf", "3", "-g", "30", video.string()});
    auto probe = probe_compressed_stream_signals(video.string());
    ASSERT_TRUE(probe) << probe.error().message();
    ASSERT_EQ(probe->frames.size(), static_cast<std::size_t>(kPictures));
    for (int i = 0; i < kPictures; ++i) {
      const auto& grid = probe->frames[static_cast<std::size_t>(i)].picture_grid;
      ASSERT_TRUE(grid) << "picture " << i;
      PlaneGrid level;
      level.cells.fill(static_cast<std::uint8_t>(20 + 2 * i));
      PlaneGrid neutral;
      neutral.cells.fill(128);
      EXPECT_EQ(grid->luma, level) << "picture " << i;
      EXPECT_EQ(grid->blue, neutral) << "picture " << i;
      EXPECT_EQ(grid->red, neutral) << "picture " << i;
      // A step of a level or two over every cell, as a fade's, leaves no
      // part of the picture in doubt.
      EXPECT_FALSE(probe->frames[static_cast<std::size_t>(i)].fine_luma) << "picture " << i;
    }
    // The same pictures must be listed when no grids are made; leaving them out must not drop
    // frames.
    auto without = probe_compressed_stream_signals_without_grids(video.string());
    ASSERT_TRUE(without) << without.error().message();
    ASSERT_EQ(without->frames.size(), static_cast<std::size_t>(kPictures));
    for (const auto& f : without->frames) EXPECT_FALSE(f.picture_grid);

    // An observer of either read sees the same pictures, in the same order,
    // with their times, between one begin and one end at the end of the file.
    for (bool grids : {true, false}) {
      SCOPED_TRACE(grids ? "with grids" : "without grids");
      Observer observer;
      auto observed = read_compressed_stream(video.string(), {.grids = grids, .observer = &observer});
      ASSERT_TRUE(observed) << observed.error().message();
      // The whole call string is compared, which catches a second begin, a picture after the end,
      // a missing picture, and an end that did not reach the end of the file.
      EXPECT_EQ(observer.calls, "b" + std::string(kPictures, 'p') + "E");
      ASSERT_EQ(observer.lumas.size(), static_cast<std::size_t>(kPictures));
      for (int i = 0; i < kPictures; ++i) {
        // The level gives away the picture's place: picture 10 must show 40. A picture delivered
        // in decoding order would break this, as the clip has B pictures.
        EXPECT_EQ(observer.lumas[static_cast<std::size_t>(i)], 20 + 2 * i) << "picture " << i;
        // The raw timestamp counts time base units, so it is multiplied into seconds before the
        // comparison: picture 10 belongs at 0.4 s.
        EXPECT_NEAR(static_cast<double>(observer.pts[static_cast<std::size_t>(i)]) * observer.time_base,
                    probe->frames[static_cast<std::size_t>(i)].timestamp, 1e-6)
            << "picture " << i;
      }
    }
  }
}

TEST(RealStreamSignals, FilesWithoutAReadableVideoStreamAreErrors) {
  const auto& media = testing::media_fixtures();
  // The good clip comes first, so the failures below cannot be put down to a probe that rejects
  // all input. Its 30 pictures end at 2.9 s, which is 29 steps of 0.1 s from 0.
  auto probe = probe_compressed_stream_signals(media.clip.string());
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->packets.size(), 30u);
  EXPECT_TRUE(probe->packets[0].is_keyframe);
  ASSERT_EQ(probe->frames.size(), 30u);
  EXPECT_NEAR(probe->frames[29].timestamp, 2.9, 1e-6);

  struct Case {
    fs::path path;
    std::string message;
    ErrorKind kind;
  };
  // Messages are compared as prefixes, because the reason after the colon is left open for the
  // empty and the text file. The audio file opens well enough but has no video, so it counts as
  // invalid input and not as a read error.
  for (const Case& c : std::vector<Case>{
           {media.missing, "compressed stream probe could not read the video: No such file or directory",
            ErrorKind::kNotFound},
           {media.empty_file, "compressed stream probe could not read the video: ", ErrorKind::kIo},
           {media.text_file, "compressed stream probe could not read the video: ", ErrorKind::kIo},
           {media.sine_wav, "compressed stream probe found no video stream", ErrorKind::kInvalidInput}}) {
    auto failed = probe_compressed_stream_signals(c.path.string());
    ASSERT_FALSE(failed) << c.path;
    EXPECT_THAT(failed.error().message(), StartsWith(c.message)) << c.path;
    EXPECT_TRUE(failed.error().is(c.kind)) << c.path << ": " << failed.error().message();
  }
}

}  // namespace
}  // namespace zarvo::media
