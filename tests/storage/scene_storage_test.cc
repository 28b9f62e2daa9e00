/*
 * Checks the stored form of a scene list, which is compact JSON text inside zstd data, in both
 * directions. Inputs for the reader are made by calling zstd directly in frame(), and the writer's
 * output is opened by inflate(), so each side can be tested without relying on the other; round
 * trips then join the two. Failures come back as error values whose prefix tells a write refusal
 * from a read refusal. Both directions take a limit on the length of the uncompressed text.
 */
#include "storage/scene_storage.h"

#include <cmath>
#include <limits>

#include <zstd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/zstd_frames.h"

namespace zarvo::storage {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ZSTD_compressBound gives the worst-case size, so the buffer cannot be too small, and it is then
// cut to the bytes written. The one-shot call also records the text length in the frame header,
// which makes this the source of frames that declare their size.
std::vector<uint8_t> frame(std::string_view json) {
  std::vector<uint8_t> out(ZSTD_compressBound(json.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), json.data(), json.size(), 3);
  out.resize(n);
  return out;
}

std::string inflate(const std::vector<uint8_t>& bytes) {
  unsigned long long size = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  std::string out;
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) {
    // Without a declared size the buffer is a fixed 1 MiB, so this branch serves only texts up to
    // that length.
    out.resize(1 << 20);
  } else {
    out.resize(size);
  }
  size_t n = ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size());
  // An EXPECT is needed here, since the ASSERT macros of gtest work only in functions that return
  // void.
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// The end is derived from the start, so a NaN or infinite start makes both times non-finite. A
// test that wants only a bad end has to set it afterwards.
Scene scene(std::string id, double start) {
  Scene s;
  s.id = std::move(id);
  s.video_id = "v";
  s.start_time = start;
  s.end_time = start + 1;
  return s;
}

TEST(SceneStorageTest, OneSceneIsOneCompactObjectInOneFrame) {
  CompressedSceneList list{{scene("s1", 0)}, 1};
  auto bytes = list.compress();
  ASSERT_TRUE(bytes) << bytes.error().message();
  // The first frame must span the whole output, which rules out a second frame or stray bytes
  // behind it.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(bytes->data(), bytes->size()), bytes->size());
  EXPECT_EQ(inflate(*bytes), "{\"scenes\":[" + scene_to_json(list.scenes[0]) + "],\"version\":1}");
}

// A default-made list has no scenes and version 1, and it is written with an empty array instead
// of leaving the key out.
TEST(SceneStorageTest, EmptyListRoundTrips) {
  auto bytes = CompressedSceneList{}.compress();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(inflate(*bytes), R"({"scenes":[],"version":1})");
  auto back = CompressedSceneList::decompress(*bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->scenes.empty());
  EXPECT_EQ(back->version, 1);
}

TEST(SceneStorageTest, LargeListRoundTripsInOrder) {
  CompressedSceneList list;
  for (int i = 0; i < 3000; ++i) {
    // Ids count down while start times go up, from "scene-2999" at 0 to "scene-0" at about 299.9,
    // so a reader or writer that sorted by id would fail the comparison.
    Scene s = scene("scene-" + std::to_string(2999 - i), i * 0.1);
    s.summary = std::string(40, static_cast<char>('a' + i % 26));
    s.tags = std::vector<std::string>{"t" + std::to_string(i % 7)};
    s.people = {{"p", "Name", std::nullopt, "auto", 0.5, std::nullopt}};
    list.scenes.push_back(std::move(s));
  }
  auto bytes = list.compress();
  ASSERT_TRUE(bytes);
  auto back = CompressedSceneList::decompress(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, list);
}

// The version must be present and in range: 256 and -1 are refused, while 0 and 9 come back
// unchanged, so a caller has to judge unfamiliar versions itself. White space may follow the JSON
// value, but a second value may not.
TEST(SceneStorageTest, DecodingTable) {
  const std::string s1 = R"({"id":"s","videoId":"v","startTime":0,"endTime":1})";
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    std::optional<std::pair<size_t, int>> expected;  // scene count, version; none: refused
  };
  std::vector<uint8_t> truncated = frame(R"({"scenes":[],"version":1})");
  // Losing the last three bytes leaves the frame incomplete, although its header is still intact.
  truncated.resize(truncated.size() - 3);
  // Neither half is valid JSON alone. The row passes only if the reader joins the output of all
  // frames before it parses.
  std::vector<uint8_t> two_frames = frame(R"({"scenes":[],)");
  std::vector<uint8_t> tail = frame(R"("version":4})");
  two_frames.insert(two_frames.end(), tail.begin(), tail.end());
  const Case cases[] = {
      {"plain JSON, not zstd", {'{', '}'}, std::nullopt},
      {"no bytes", {}, std::nullopt},
      {"frame cut short", truncated, std::nullopt},
      {"key order free, unknown key skipped",
       frame(R"({"version":1,"extra":{"x":[1]},"scenes":[)" + s1 + "]}"), {{1, 1}}},
      {"version missing", frame(R"({"scenes":[]})"), std::nullopt},
      {"version 256", frame(R"({"scenes":[],"version":256})"), std::nullopt},
      {"version -1", frame(R"({"scenes":[],"version":-1})"), std::nullopt},
      {"version 0 kept", frame(R"({"scenes":[],"version":0})"), {{0, 0}}},
      {"future version returned as read", frame(R"({"scenes":[],"version":9})"), {{0, 9}}},
      {"array form", frame(R"([[],2])"), {{0, 2}}},
      {"array of three", frame(R"([[],2,3])"), std::nullopt},
      {"second value after the object", frame(R"({"scenes":[],"version":1} {})"), std::nullopt},
      {"white space after the object", frame("{\"scenes\":[],\"version\":1} \r\n\t"), {{0, 1}}},
      {"scenes twice", frame(R"({"scenes":[],"scenes":[],"version":1})"), std::nullopt},
      {"bad scene inside", frame(R"({"scenes":[{"id":"s"}],"version":1})"), std::nullopt},
      {"text split over two frames", two_frames, {{0, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto list = CompressedSceneList::decompress(c.bytes);
    if (c.expected) {
      ASSERT_TRUE(list) << list.error().message();
      EXPECT_EQ(list->scenes.size(), c.expected->first);
      EXPECT_EQ(list->version, c.expected->second);
    } else {
      ASSERT_FALSE(list);
      EXPECT_THAT(list.error().message(), StartsWith("Failed to decompress/deserialize scenes"));
    }
  }
}

// scene_to_json() writes a non-finite time as null, which the scene reader refuses. Compressing
// such a list would therefore store data that can never be loaded, so one bad scene refuses the
// whole list, even behind a good one.
TEST(SceneStorageTest, NonFiniteTimesAreRefusedBeforeAnythingIsStored) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    CompressedSceneList start{{scene("ok", 0), scene("bad", bad)}, 1};
    auto refused = start.compress();
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), StartsWith("Failed to serialize scenes"));
    EXPECT_THAT(refused.error().message(), HasSubstr("startTime"));

    CompressedSceneList end{{scene("bad", 0)}, 1};
    end.scenes[0].end_time = bad;
    auto refused_end = end.compress();
    ASSERT_FALSE(refused_end);
    EXPECT_THAT(refused_end.error().message(), StartsWith("Failed to serialize scenes"));
  }
}

// A small blob that inflates to far more than any scene list is refused with
// the reader's error once the cap is passed, whether or not the frame
// declares its size; a list at the cap still reads, and the writer refuses
// a list that no reader would accept.
TEST(SceneStorageTest, InflationStopsAtTheCap) {
  // The cap is inclusive: this text has 25 bytes and is read with a cap of 25.
  const std::string text = R"({"scenes":[],"version":1})";
  auto exact = CompressedSceneList::decompress(frame(text), text.size());
  ASSERT_TRUE(exact) << exact.error().message();

  const std::uint64_t cap = 1 << 20;
  // The zeros are not JSON, yet the expected error speaks of length, so the cap has to take effect
  // before any parse error is reported.
  const std::vector<uint8_t> declared = frame(std::string(cap + 1, '\0'));
  const std::vector<uint8_t> undeclared = zarvo::testing::zeros_frame(cap + 1);
  for (const auto* bytes : {&declared, &undeclared}) {
    auto refused = CompressedSceneList::decompress(*bytes, cap);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Failed to decompress/deserialize scenes: scene list text is longer than 1048576 bytes");
  }

  // The default cap, on a 0.3 MB frame that inflates past it (the reader
  // would otherwise grow its text until memory runs out).
  const std::vector<uint8_t> bomb = zarvo::testing::zeros_frame(kMaxSceneListTextBytes + (1 << 20));
  EXPECT_LT(bomb.size(), 100'000u);
  auto refused = CompressedSceneList::decompress(bomb);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("scene list text is longer than 268435456 bytes"));

  CompressedSceneList list{{scene("s1", 0), scene("s2", 1)}, 1};
  // The limit counts JSON text before compression, so the exact length is rebuilt here from its
  // parts. With that limit both writer and reader accept the list, and with one byte less the
  // writer refuses it.
  const std::size_t length = ("{\"scenes\":[" + scene_to_json(list.scenes[0]) + "," + scene_to_json(list.scenes[1]) +
                              "],\"version\":1}").size();
  auto at_cap = list.compress(length);
  ASSERT_TRUE(at_cap) << at_cap.error().message();
  EXPECT_TRUE(CompressedSceneList::decompress(*at_cap, length));
  auto over = list.compress(length - 1);
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().message(), StartsWith("Failed to serialize scenes: scene list text is longer than"));
}

// Unlike the required times, an optional number may be null, so a NaN here does not refuse the
// list. The value itself is lost and reads back as absent.
TEST(SceneStorageTest, NonFiniteOptionalValuesStayReadable) {
  CompressedSceneList list{{scene("s", 0)}, 1};
  list.scenes[0].thumbnail_timestamp = std::nan("");
  auto bytes = list.compress();
  ASSERT_TRUE(bytes);
  auto back = CompressedSceneList::decompress(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->scenes[0].thumbnail_timestamp, std::nullopt);
}

}  // namespace
}  // namespace zarvo::storage
