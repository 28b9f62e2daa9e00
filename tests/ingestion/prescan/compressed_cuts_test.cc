// Compressed-domain cuts: the packet score table, GOP changes, the linear
// forms against the per-packet reference, the analysis with a scripted probe
// and with the real ffprobe on a clip with known cuts.
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "ingestion/prescan/compressed_cuts.h"
#include "prescan_test_support.h"

namespace zarvo::ingestion::prescan {
namespace {

using ::testing::HasSubstr;

PacketMetadata packet(std::uint64_t size, bool key, std::optional<std::string> pict = std::nullopt,
                      std::uint64_t motion = 0, std::vector<std::string> side = {}) {
  PacketMetadata p;
  p.size_bytes = size;
  p.is_keyframe = key;
  p.pict_type = std::move(pict);
  p.motion_vector_entries = motion;
  p.side_data_types = std::move(side);
  return p;
}

struct CutCase {
  const char* name;
  PacketMetadata prev;
  PacketMetadata cur;
  float threshold;
  bool cut;
  float type_weight = 0;
  float size_change = 0;
  double window = 0;
  float confidence = 0;
};

TEST(CompressedCutsTest, PacketScores) {
  const CutCase cases[] = {
      {"keyframe after non-keyframe", packet(100, false), packet(100, true), 0.35f, true, 1.0f, 0.0f,
       0.8, 0.58f * 0.4f + 0.2f},
      {"non-keyframe after keyframe, 300 % jump", packet(100, true), packet(400, false), 0.3f, true,
       1.0f, 1.0f, 1.0, 0.58f * 0.3f + 0.22f + 0.2f},
      {"size bonus alone is below 0.35", packet(100, true), packet(400, false), 0.35f, false},
      {"exactly 50 % earns nothing", packet(100, false), packet(150, false), 0.0001f, false},
      {"previous size 0", packet(0, false), packet(5000, false, "P", 8), 0.15f, true, 0.45f, 0.0f, 1.0,
       0.58f * 0.15f + 0.2f * 0.45f},
      {"eight motion entries", packet(100, false), packet(100, false, "B", 8, {"Motion vectors"}), 0.15f,
       true, 0.62f, 0.0f, 1.0, 0.58f * 0.15f + 0.2f * 0.62f},
      {"one motion entry", packet(100, false), packet(100, false, std::nullopt, 1), 0.01875f, true, 0.35f,
       0.0f, 1.0, 0.58f * 0.01875f + 0.2f * 0.35f},
      {"P picture", packet(100, false), packet(1000, false, "p"), 0.3f, true, 0.45f, 1.0f, 1.0,
       0.58f * 0.3f + 0.22f + 0.2f * 0.45f},
      {"two-letter picture type", packet(100, false), packet(1000, false, "PB"), 0.3f, true, 0.35f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicEngine engine(false, c.threshold, 0.85f);
    const std::vector<PacketMetadata> packets = {c.prev, c.cur};
    EXPECT_FALSE(engine.detect_packet_cut(0, packets)) << "the first packet is never a cut";
    const auto cut = engine.detect_packet_cut(1, packets);
    ASSERT_EQ(cut.has_value(), c.cut);
    if (!cut || c.confidence == 0) continue;
    EXPECT_EQ(cut->packet_index, 1u);
    EXPECT_FLOAT_EQ(cut->type_weight, c.type_weight);
    EXPECT_FLOAT_EQ(cut->size_change, c.size_change);
    EXPECT_DOUBLE_EQ(cut->window_seconds, c.window);
    EXPECT_NEAR(cut->confidence, c.confidence, 1e-6);
  }
}

// Keyframes at the given positions of a list of `count` packets.
std::vector<PacketMetadata> keyframes_at(std::vector<std::uint64_t> positions, std::uint64_t count) {
  std::vector<PacketMetadata> packets(count, packet(100, false));
  for (auto p : positions) packets[p].is_keyframe = true;
  return packets;
}

TEST(CompressedCutsTest, KeyframeCadence) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> keys;
    std::uint64_t count;
    std::optional<std::uint64_t> cadence;
  };
  const Case cases[] = {
      {"fixed 25-packet cadence", {0, 25, 50, 75, 100}, 110, 25},
      {"three repeats within one packet", {0, 25, 50, 76, 101}, 110, 26},
      {"a noise cadence with one stray GOP", {0, 24, 48, 72, 98, 122}, 130, 24},
      {"x264's near-limit GOPs", {0, 238, 477, 715, 954}, 960, 239},
      {"three near-limit GOPs two packets apart", {0, 241, 479, 717}, 730, std::nullopt},
      {"edited shots of alike lengths", {0, 32, 58, 92, 122}, 150, std::nullopt},
      {"a minority of equal GOPs", {0, 60, 120, 180, 290, 420, 590, 780, 990}, 1000, std::nullopt},
      {"one GOP at the proxy encoder's limit", {0, 249}, 480, std::nullopt},
      {"limit GOPs between scene-cut GOPs", {0, 101, 351, 600, 700}, 720, std::nullopt},
      {"scene-cut GOPs only", {0, 101, 211, 398, 514}, 600, std::nullopt},
      {"two equal GOPs are no cadence yet", {0, 20, 40}, 60, std::nullopt},
      {"one keyframe", {0}, 60, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyframeCadence::measure(keyframes_at(c.keys, c.count)).length(), c.cadence);
  }
  const auto cadence = KeyframeCadence::of_length(25);
  EXPECT_TRUE(cadence.on_cadence(23));
  EXPECT_TRUE(cadence.on_cadence(27));
  EXPECT_FALSE(cadence.on_cadence(22));
  EXPECT_FALSE(cadence.on_cadence(28));
  EXPECT_TRUE(KeyframeCadence::of_length(250).on_cadence(240)) << "4 % either side";
  EXPECT_FALSE(KeyframeCadence::of_length(250).on_cadence(239));
  EXPECT_FALSE(KeyframeCadence::of_length(std::nullopt).on_cadence(25));
}

TEST(CompressedCutsTest, KeyframesOnTheCadenceAreNoCuts) {
  // Keyframes every 12 packets, one placed early at 54 by a scene change
  // after which the pictures cost three times as much.
  auto packets = keyframes_at({0, 12, 24, 36, 48, 54, 66}, 80);
  for (std::uint64_t i = 55; i < 66; ++i) packets[i].size_bytes = 300;
  PolicEngine engine(false, 0.35f, 0.85f);
  for (std::uint64_t key : {12u, 24u, 36u, 48u}) {
    EXPECT_FALSE(PolicEngine::detect_gop_change(key, packets)) << key;
    EXPECT_FALSE(engine.detect_packet_cut(key, packets)) << key;
  }
  EXPECT_TRUE(PolicEngine::detect_gop_change(54, packets));
  EXPECT_FALSE(PolicEngine::detect_gop_change(55, packets)) << "only the keyframe that broke the cadence";
  const auto cut = engine.detect_packet_cut(54, packets);
  ASSERT_TRUE(cut);
  EXPECT_DOUBLE_EQ(cut->window_seconds, 0.8);
  EXPECT_FLOAT_EQ(cut->confidence, std::min(1.0f, 0.58f * 0.7f + 0.2f * 1.0f + 0.08f));
  EXPECT_FALSE(engine.detect_packet_cut(66, packets)) << "the cadence resumes from the early keyframe";

  // By the packets alone the early keyframe is the encoder's scene
  // decision whatever it codes: only the pictures can say it coded the
  // same picture again (see DecodedPicturesDecide).
  auto same = keyframes_at({0, 12, 24, 36, 48, 54, 66}, 80);
  for (auto& p : same) {
    if (p.is_keyframe) p.size_bytes = 5000;
  }
  EXPECT_TRUE(PolicEngine::detect_gop_change(54, same));
  EXPECT_TRUE(engine.detect_packet_cut(54, same));
}

// One packet list per case: `gops` closed GOPs of `gop_length` packets
// (keyframe 50000 bytes, non-key `gop_fill` bytes), then a keyframe, the
// non-key sizes `before` and the tested packet.
struct JumpCase {
  const char* name;
  std::size_t gops;
  std::uint64_t gop_length;
  std::uint64_t gop_fill;
  std::vector<std::uint64_t> before;
  std::uint64_t size;
  bool cut;
  std::vector<std::uint64_t> after = {};  // non-key sizes after the tested packet
};

std::vector<PacketMetadata> jump_packets(const JumpCase& c) {
  std::vector<PacketMetadata> packets;
  for (std::size_t g = 0; g < c.gops; ++g) {
    packets.push_back(packet(50000, true));
    for (std::uint64_t i = 1; i < c.gop_length; ++i) packets.push_back(packet(c.gop_fill, false));
  }
  packets.push_back(packet(50000, true));
  for (auto size : c.before) packets.push_back(packet(size, false));
  packets.push_back(packet(c.size, false));
  for (auto size : c.after) packets.push_back(packet(size, false));
  return packets;
}

TEST(CompressedCutsTest, PicturesCodedWithoutReferenceInsideAGop) {
  const std::vector<std::uint64_t> thirty(30, 1000);
  const std::vector<std::uint64_t> big_then_eight = {90000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000};
  const std::vector<std::uint64_t> late(230, 1000);
  const JumpCase cases[] = {
      // Against the largest non-key picture of the GOP and of the previous
      // one, wherever in the GOP.
      {"four times the largest of the GOP", 0, 0, 0, {900, 1000, 800, 700}, 4000, true},
      {"just below four times", 0, 0, 0, {900, 1000, 800, 700}, 3999, false},
      {"three packets are too few to judge", 0, 0, 0, {1000, 800, 700}, 40000, false},
      {"the whole GOP counts", 0, 0, 0, big_then_eight, 4000, false},
      {"the previous GOP counts", 1, 40, 2000, {900, 1000, 800, 700}, 7999, false},
      {"above the previous GOP too", 1, 40, 2000, {900, 1000, 800, 700}, 8000, true},
      {"far into the GOP", 0, 0, 0, thirty, 40000, true},
      {"late in a long GOP", 0, 0, 0, late, 40000, true},
      {"in a fixed-cadence GOP", 3, 50, 1000, thirty, 4000, true},
      {"below four times in a fixed-cadence GOP", 3, 50, 1000, thirty, 3999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto packets = jump_packets(c);
    PolicEngine engine(false, 0.35f, 0.85f);
    const auto cut = engine.detect_packet_cut(packets.size() - 1 - c.after.size(), packets);
    ASSERT_EQ(cut.has_value(), c.cut);
    if (cut) {
      EXPECT_DOUBLE_EQ(cut->window_seconds, 1.0);
    }
  }
}

// A probe whose frames carry picture grids: `pictures[i]` is the luma level
// of picture i (25 per second, one packet each, keyframes at `keys`).
media::CompressedStreamProbe probe_with_pictures(const std::vector<std::uint8_t>& pictures,
                                                 const std::vector<std::size_t>& keys) {
  media::CompressedStreamProbe probe;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    media::CompressedPacketSignal p;
    p.pts_time = static_cast<double>(i) / 25;
    p.is_keyframe = std::find(keys.begin(), keys.end(), i) != keys.end();
    p.size = p.is_keyframe ? 20000 : 800;
    probe.packets.push_back(p);
    media::CompressedFrameSignal f;
    f.timestamp = p.pts_time;
    f.key_frame = p.is_keyframe;
    f.pict_type = p.is_keyframe ? "I" : "P";
    media::PictureGrid grid;
    // A little texture of the level's own, so that the level is no flat
    // colour and another level another picture (one texture under two
    // lights is one view).
    for (std::size_t c = 0; c < media::kGridCells; ++c) {
      grid.luma.cells[c] = static_cast<std::uint8_t>(pictures[i] + (c * (pictures[i] / 50 + 1)) % 7);
    }
    grid.blue.cells.fill(128);
    grid.red.cells.fill(128);
    f.picture_grid = grid;
    probe.frames.push_back(f);
  }
  return probe;
}

// With decoded pictures the pictures decide: a keyframe off the cadence that
// codes the same picture again is no cut, a change of picture without a
// keyframe is one, and a cut's packet evidence still sets its fields.
TEST(CompressedCutsTest, DecodedPicturesDecide) {
  std::vector<std::uint8_t> levels(200, 60);
  for (std::size_t i = 120; i < levels.size(); ++i) levels[i] = 160;  // a cut at 4.8 s
  // Keyframes every 50 pictures, one off the cadence at 75 (the same
  // picture) and one at the cut.
  const auto probe = probe_with_pictures(levels, {0, 50, 75, 100, 120, 150});
  PolicEngine engine(false, 0.35f, 0.85f, [&](std::string_view) -> Result<media::CompressedStreamProbe> { return probe; });
  auto cuts = engine.analyze_compressed_domain("/pictures.mp4");
  ASSERT_TRUE(cuts) << cuts.error().message();
  ASSERT_EQ(cuts->size(), 1u);
  const auto& cut = cuts->front();
  EXPECT_EQ(cut.packet_index, 120u);
  EXPECT_DOUBLE_EQ(cut.timestamp_seconds, 4.8);
  EXPECT_DOUBLE_EQ(cut.window_seconds, 0.8) << "a keyframe starts the new shot";
  EXPECT_FLOAT_EQ(cut.type_weight, 1.0f);
  EXPECT_FLOAT_EQ(cut.size_change, 1.0f);
  // Size jump 0.3, keyframe start 0.4, off the cadence 0.3, the pictures 0.4.
  EXPECT_FLOAT_EQ(cut.confidence, 1.0f);

  // The same change coded without a keyframe is still the cut; with no
  // change of picture no keyframe makes one.
  const auto unkeyed = probe_with_pictures(levels, {0, 50, 75, 100, 150});
  PolicEngine second(false, 0.35f, 0.85f, [&](std::string_view) -> Result<media::CompressedStreamProbe> { return unkeyed; });
  cuts = second.analyze_compressed_domain("/pictures.mp4");
  ASSERT_TRUE(cuts);
  ASSERT_EQ(cuts->size(), 1u);
  EXPECT_EQ(cuts->front().packet_index, 120u);
  EXPECT_DOUBLE_EQ(cuts->front().window_seconds, 1.0);
  EXPECT_FLOAT_EQ(cuts->front().confidence, std::min(1.0f, 0.58f * 0.4f + 0.2f * 0.45f));

  const auto still = probe_with_pictures(std::vector<std::uint8_t>(200, 60), {0, 50, 75, 100, 120, 150});
  PolicEngine third(false, 0.35f, 0.85f, [&](std::string_view) -> Result<media::CompressedStreamProbe> { return still; });
  cuts = third.analyze_compressed_domain("/pictures.mp4");
  ASSERT_TRUE(cuts);
  EXPECT_THAT(*cuts, ::testing::IsEmpty());
}

TEST(CompressedCutsTest, RepeatedSightingsOfOneCutMerge) {
  auto at = [](double t) {
    CompressedDomainCut cut;
    cut.timestamp_seconds = t;
    return cut;
  };
  std::vector<double> kept;
  for (const auto& cut : PolicEngine::merge_repeated_cuts({at(4.2), at(8.8), at(8.88), at(9.25), at(9.3)})) {
    kept.push_back(cut.timestamp_seconds);
  }
  EXPECT_THAT(kept, ::testing::ElementsAre(4.2, 8.8, 9.3));
}

TEST(CompressedCutsTest, LinearPassMatchesThePerPacketReference) {
  std::mt19937 rng(7);
  std::vector<PacketMetadata> packets;
  for (int i = 0; i < 3000; ++i) {
    packets.push_back(packet(1 + rng() % 5000, rng() % 9 == 0, rng() % 2 ? "P" : "B", rng() % 3));
  }
  PolicEngine engine(false, 0.35f, 0.85f);
  std::vector<CompressedDomainCut> reference;
  for (std::uint64_t i = 0; i < packets.size(); ++i) {
    if (auto cut = engine.detect_packet_cut(i, packets)) reference.push_back(*cut);
  }
  auto linear = engine.detect_cuts(packets);
  ASSERT_TRUE(linear);
  EXPECT_EQ(*linear, reference);
  EXPECT_GT(reference.size(), 100u);
}

TEST(CompressedCutsTest, SurplusPacketsTakeTheNearestFrame) {
  std::mt19937 rng(11);
  std::vector<media::CompressedFrameSignal> frames;
  for (int i = 0; i < 40; ++i) {
    media::CompressedFrameSignal f;
    f.timestamp = static_cast<double>(rng() % 20) * 0.25;  // many equal times
    f.pict_type = std::to_string(i);
    frames.push_back(f);
  }
  const FrameTimeIndex index(frames);
  for (int i = 0; i < 400; ++i) {
    media::CompressedPacketSignal p;
    p.pts_time = static_cast<double>(rng() % 60) * 0.125 - 1;
    const std::uint64_t position = 40 + static_cast<std::uint64_t>(i);
    EXPECT_EQ(PolicEngine::parse_packet_metadata(position, p, frames, index),
              PolicEngine::parse_packet_metadata(position, p, frames))
        << p.pts_time;
  }
  // Ties go to the first frame in the list, whichever side it lies on.
  std::vector<media::CompressedFrameSignal> two(2);
  two[0].timestamp = 2.0;
  two[0].pict_type = "late";
  two[1].timestamp = 1.0;
  two[1].pict_type = "early";
  media::CompressedPacketSignal mid;
  mid.pts_time = 1.5;
  EXPECT_EQ(PolicEngine::parse_packet_metadata(5, mid, two, FrameTimeIndex(two)).pict_type, "late");
  EXPECT_EQ(PolicEngine::parse_packet_metadata(1, mid, two, FrameTimeIndex(two)).pict_type, "early")
      << "a packet with a frame of its position takes it";
  EXPECT_FALSE(PolicEngine::parse_packet_metadata(0, mid, {}).pict_type);
}

media::CompressedStreamProbe probe_of(const std::vector<bool>& keys) {
  media::CompressedStreamProbe probe;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    media::CompressedPacketSignal p;
    p.pts_time = static_cast<double>(i) * 0.25;
    p.size = 1000;
    p.is_keyframe = keys[i];
    probe.packets.push_back(p);
  }
  return probe;
}

TEST(CompressedCutsTest, AnalysisWithAScriptedProbe) {
  base::ScopedLogCapture logs;
  PolicEngine engine(false, 0.35f, 0.85f, [](std::string_view) -> Result<media::CompressedStreamProbe> {
    return probe_of({true, false, false, true, false, true});
  });
  EXPECT_TRUE(logs.sink().contains("Initializing POLC engine - GPU: false, quality_threshold: 0.350, recall_target: 0.850"));
  auto cuts = engine.analyze_compressed_domain("/videos/a.mp4");
  ASSERT_TRUE(cuts) << cuts.error().message();
  ASSERT_EQ(cuts->size(), 2u);
  EXPECT_EQ((*cuts)[0].packet_index, 3u);
  EXPECT_DOUBLE_EQ((*cuts)[1].timestamp_seconds, 1.25);
  EXPECT_EQ(engine.packets_processed(), 6u);
  EXPECT_TRUE(logs.sink().contains("Starting compressed domain analysis for: \"/videos/a.mp4\""));
  EXPECT_TRUE(logs.sink().contains("Compressed domain analysis found 2 potential cuts in 6 frames"));

  PolicEngine failing(false, 0.35f, 0.85f, [](std::string_view) -> Result<media::CompressedStreamProbe> {
    return make_error("no video stream");
  });
  auto failed = failing.analyze_compressed_domain("/videos/a.mp4");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ffprobe compressed probe failed: no video stream");
  EXPECT_EQ(failing.packets_processed(), 0u);

  PolicEngine throwing(false, 0.35f, 0.85f, [](std::string_view) -> Result<media::CompressedStreamProbe> {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(throwing.analyze_compressed_domain("/a.mp4").error().message(),
            "ffprobe compressed probe task failed: boom");
  EXPECT_EQ(engine.analyze_compressed_domain("/bad\xff.mp4").error().message(), "Invalid path");
  EXPECT_EQ(engine.packets_processed(), 6u) << "a failed analysis keeps the statistics";

  PolicEngine empty(false, 0.35f, 0.85f, [](std::string_view) -> Result<media::CompressedStreamProbe> {
    return media::CompressedStreamProbe{};
  });
  EXPECT_TRUE(empty.analyze_compressed_domain("/a.mp4")->empty());

  concurrency::CancelToken cancel;
  cancel.cancel();
  EXPECT_EQ(engine.analyze_compressed_domain("/a.mp4", &cancel).error().message(), "Canceled by user");
}

// Red, green and blue for two seconds each, keyframes at the changes: the
// pictures show both cuts (red and green differ in colour only), and so do
// the encoder's keyframes read without pictures.
TEST(CompressedCutsTest, RealClipHasCutsAtItsColourChanges) {
  testing::BundleTools tools;
  struct Case {
    const char* name;
    PolicEngine::Probe probe;
    std::vector<double> cuts;
  };
  const Case cases[] = {
      {"decoded pictures", media::probe_compressed_stream_signals, {2.0, 4.0}},
      {"packets only", media::probe_compressed_stream_signals_without_grids, {2.0, 4.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicEngine engine(false, 0.35f, 0.85f, c.probe);
    auto cuts = engine.analyze_compressed_domain(testing::three_colour_clip().string());
    ASSERT_TRUE(cuts) << cuts.error().message();
    EXPECT_EQ(engine.packets_processed(), 60u);
    std::vector<::testing::Matcher<double>> expected;
    for (double t : c.cuts) expected.push_back(::testing::DoubleNear(t, 0.15));
    std::vector<double> times;
    for (const auto& cut : *cuts) times.push_back(cut.timestamp_seconds);
    EXPECT_THAT(times, ::testing::ElementsAreArray(expected));
  }
}

}  // namespace
}  // namespace zarvo::ingestion::prescan
