/*
 * Checks how one video frame is fetched as JPEG bytes through ffmpeg, and how a batch of times is
 * served from such fetches. The fake-tool tests script the answer of a numbered ffmpeg run, call
 * the extraction, then compare the recorded arguments and the run count, which shows which retry
 * or fallback was taken. The real-tool tests run the system ffmpeg on generated clips and decode
 * what comes back. Small helpers rebuild the expected command line piece by piece, so a change to
 * the options in production code must be mirrored there.
 */
#include "media/frame_extract.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/av_input.h"
#include "media/tool_runner.h"
#include "media_test_support.h"
#include "support/tool_time_limits.h"

namespace zarvo::media {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The output half shared by the first attempt and the fallback: one video frame, encoded as MJPEG
// and written to standard output, which is where the extraction reads its bytes from.
std::vector<std::string> tail_args() {
  return {"-vf", "format=yuvj420p", "-vframes", "1", "-q:v", "2", "-f", "image2pipe",
          "-vcodec", "mjpeg", "-"};
}

// The paths of these tests name no file: the in-process read opens none,
// so the threads are those of an unknown picture size.
std::vector<std::string> bounded(const std::vector<std::string>& args) {
  // The bounds go in front of the whole list, ahead of any "-v" or "-ss", because ffmpeg applies
  // input options to the next "-i".
  return testing::after_source_bounds(args, decoder_threads_for(0, 0));
}

// Expected arguments of a first attempt. The "-ss" before "-i" seeks in the input, and the one
// after it drops decoded frames up to the exact time, so the two add up to the requested second:
// 10.0 is 9.000000 plus 1.000000. The "file:" prefix keeps ffmpeg from reading a path as another
// protocol.
std::vector<std::string> primary_args(const std::string& path, const std::string& coarse,
                                      const std::string& fine) {
  std::vector<std::string> a = {"-ss", coarse, "-i", "file:" + path, "-ss", fine};
  for (auto& t : tail_args()) a.push_back(t);
  return bounded(a);
}

struct JpegSize {
  int width = 0;
  int height = 0;
};

// Header decode plus a full decode, so a truncated image fails too.
std::optional<JpegSize> decode_jpeg(const std::string& bytes) {
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, sub = 0, cs = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::optional<JpegSize> out;
  // TurboJPEG returns 0 on success. The header must be read first, since the buffer below is sized
  // from it.
  if (tjDecompressHeader3(h, data, bytes.size(), &w, &ht, &sub, &cs) == 0) {
    // Three bytes per pixel for TJPF_RGB, with the pitch of 0 below meaning rows without padding.
    // The cast makes the product a size_t, so large dimensions do not overflow int.
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * ht * 3);
    if (tjDecompress2(h, data, bytes.size(), rgb.data(), w, 0, ht, TJPF_RGB, 0) == 0) {
      out = JpegSize{w, ht};
    }
  }
  // Reached on success and on failure alike, so the handle is released either way; a failed decode
  // leaves the result empty.
  tjDestroy(h);
  return out;
}

TEST(FrameHelpers, TimestampArgFilterAndSignature) {
  EXPECT_EQ(media_timestamp_arg(12.5), "12.500000");
  // Negative and non-finite times become zero, so no "nan" or "inf" text reaches the command line.
  EXPECT_EQ(media_timestamp_arg(-1), "0.000000");
  EXPECT_EQ(media_timestamp_arg(std::nan("")), "0.000000");
  EXPECT_EQ(media_timestamp_arg(std::numeric_limits<double>::infinity()), "0.000000");

  EXPECT_EQ(append_mjpeg_compat_filter(std::nullopt), "format=yuvj420p");
  // Outer blanks are trimmed before the pixel format is appended. In the next case the format is
  // already present in capitals, so the chain must come back unchanged rather than with a second
  // conversion.
  EXPECT_EQ(append_mjpeg_compat_filter("  scale=320:-1  "), "scale=320:-1,format=yuvj420p");
  EXPECT_EQ(append_mjpeg_compat_filter("scale=320:-1, FORMAT=YUVJ420P"),
            "scale=320:-1, FORMAT=YUVJ420P");

  EXPECT_EQ(frame_signature_preview(""), "len=0");
  // Head, middle and tail show up to eight bytes. An input of three bytes is shorter than that, so
  // all three parts repeat the whole of it.
  EXPECT_EQ(frame_signature_preview(std::string("\x01\x02\x03", 3)),
            "len=3 head=010203 mid=010203 tail=010203 checksum=0000000000004412");
  // With 16 bytes the middle part is centred: it starts at 16/2 - 4 = 4, giving the characters 4
  // to b, and overlaps both the head (0 to 7) and the tail (8 to f).
  EXPECT_THAT(frame_signature_preview("0123456789abcdef"),
              StartsWith("len=16 head=3031323334353637 mid=3435363738396162 "
                         "tail=3839616263646566 checksum="));
}

// The steps depend on their order, because a recorded path stays recorded. An unrelated failure
// must leave no entry; the first matching one returns true, and a repeat returns false. Recording
// and lookup use different letter case on purpose: paths are matched without regard to it.
TEST(NativeSkipCache, OnlyTheNullPointerFailureIsRecorded) {
  EXPECT_FALSE(record_native_extraction_failure("/Videos/A.MOV", "something else"));
  EXPECT_FALSE(should_skip_native_extraction("/videos/a.mov"));
  EXPECT_TRUE(record_native_extraction_failure("/Videos/A.MOV", kNativeNullPtrFailure));
  EXPECT_FALSE(record_native_extraction_failure("/Videos/A.MOV", kNativeNullPtrFailure));
  EXPECT_TRUE(should_skip_native_extraction("/videos/a.mov"));
}

// Gives a test its own scripted ffmpeg, whose run counter starts from nothing, so the call numbers
// below begin at 1 in every test.
class FakeFrameTest : public ::testing::Test {
 protected:
  void SetUp() override { bundle_.use_fakes(); }
  testing::ToolBundle bundle_;
  const testing::FakeTool& ffmpeg() { return bundle_.ffmpeg(); }
};

// The input seek stops one second short of the target, or at zero for earlier times, and the
// output seek covers the rest. Negative, NaN and infinite times fall back to the start of the
// file.
TEST_F(FakeFrameTest, SeeksInTwoStages) {
  struct Case {
    double t;
    std::string coarse, fine;
  };
  int call = 0;
  ffmpeg().answer(0, "JPEG");
  for (const Case& c : std::vector<Case>{{0.4, "0.000000", "0.400000"},
                                         {10.0, "9.000000", "1.000000"},
                                         {-3.0, "0.000000", "0.000000"},
                                         {std::nan(""), "0.000000", "0.000000"},
                                         {std::numeric_limits<double>::infinity(), "0.000000", "0.000000"}}) {
    auto bytes = extract_frame_bytes("/v/a.mp4", c.t);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, "JPEG");
    // Stepping the number by one per case also shows that a successful request takes a single run;
    // an extra run would shift the later arguments.
    EXPECT_THAT(ffmpeg().args(++call), ElementsAreArray(primary_args("/v/a.mp4", c.coarse, c.fine)))
        << c.t;
  }
}

TEST_F(FakeFrameTest, EmptyOutputFallsBackToBackSeek) {
  ffmpeg().answer(1, "");
  ffmpeg().answer(2, "JPEG2");
  auto bytes = extract_frame_bytes("/v/a.mp4", 0.2);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "JPEG2");
  std::vector<std::string> expected = {"-v", "error", "-i", "file:/v/a.mp4", "-ss", "0.000000"};
  for (auto& t : tail_args()) expected.push_back(t);
  EXPECT_THAT(ffmpeg().args(2), ElementsAreArray(bounded(expected)));
}

// Past one second the fallback seeks the input first, so that a request
// near the end of a long file does not decode it from the start.
TEST_F(FakeFrameTest, LateFallbackSeeksTheInputFirst) {
  struct Case {
    double t;
    std::vector<std::string> seek;
  };
  // The fallback time is the request less 0.35 s. Up to one second it is reached by the output
  // seek alone: 1.35 gives exactly 1.000000. Beyond that the input seek takes all but the last
  // second: 300 - 0.35 = 299.65, split into 298.65 and 1.
  const std::vector<Case> cases = {
      {1.2, {"-v", "error", "-i", "file:/v/a.mp4", "-ss", "0.850000"}},
      {1.35, {"-v", "error", "-i", "file:/v/a.mp4", "-ss", "1.000000"}},
      {1.5, {"-v", "error", "-ss", "0.150000", "-i", "file:/v/a.mp4", "-ss", "1.000000"}},
      {300.0, {"-v", "error", "-ss", "298.650000", "-i", "file:/v/a.mp4", "-ss", "1.000000"}},
  };
  int call = 0;
  for (const Case& c : cases) {
    // Two runs per case: the odd one returns nothing and so forces the fallback, the even one
    // delivers. After both lines, call is the number of the fallback run.
    ffmpeg().answer(++call, "");
    ffmpeg().answer(++call, "JPEG2");
    auto bytes = extract_frame_bytes("/v/a.mp4", c.t);
    ASSERT_TRUE(bytes) << c.t;
    std::vector<std::string> expected = c.seek;
    for (auto& t : tail_args()) expected.push_back(t);
    EXPECT_THAT(ffmpeg().args(call), ElementsAreArray(bounded(expected))) << c.t;
  }
}

// Both runs exit with 0, yet the request fails because neither wrote a frame. The text names the
// requested time and the fallback time, 2.000 - 0.350 = 1.650, and ends on the second run's
// standard error.
TEST_F(FakeFrameTest, FallbackWithoutFrameFails) {
  ffmpeg().answer(1, "");
  ffmpeg().answer(2, "", "nothing here", 0);
  auto bytes = extract_frame_bytes("/v/a.mp4", 2.0);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "FFmpeg produced no frame at 2.000s (fallback 1.650s): nothing here");
}

// A failed run whose standard error mentions audio is repeated with "-an". The count of 2 shows
// that an empty answer from this retry does not start the back-seek fallback as well.
TEST_F(FakeFrameTest, AudioComplaintRetriesWithoutAudio) {
  ffmpeg().answer(1, "", "Error while decoding stream: audio", 1);
  ffmpeg().answer(2, "");  // success without bytes is returned as it is
  auto bytes = extract_frame_bytes("/v/a.mp4", 0.4);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, "");
  // In the retry the new options stand in front of the bounds, unlike in the fallback, where the
  // bounds come first.
  std::vector<std::string> expected = {"-v", "error", "-an"};
  for (auto& a : primary_args("/v/a.mp4", "0.000000", "0.400000")) expected.push_back(a);
  EXPECT_THAT(ffmpeg().args(2), ElementsAreArray(expected));
  EXPECT_EQ(ffmpeg().calls(), 2);
}

TEST_F(FakeFrameTest, RetryFailureAndPlainFailureTexts) {
  // Naming the aac decoder is enough to count as an audio complaint, even without the word
  // "audio".
  ffmpeg().answer(1, "", "aac decoder broke", 1);
  ffmpeg().answer(2, "", "still broken", 1);
  auto retried = extract_frame_bytes("/v/a.mp4", 1.0);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().message(), "FFmpeg failed (even without audio): still broken");

  // The run counter carries on from the first request, which used calls 1 and 2. This text has
  // nothing to do with audio, so the failure is reported after one run and the total stays at 3.
  ffmpeg().answer(3, "", "Invalid data found", 1);
  auto plain = extract_frame_bytes("/v/a.mp4", 1.0);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "FFmpeg failed: Invalid data found");
  EXPECT_EQ(ffmpeg().calls(), 3);
}

TEST_F(FakeFrameTest, TimeOutEndsTheRequestAtOnce) {
  // The fake counts its call only once its shell has started, which on a
  // busy machine can take seconds: the limit leaves it ample time, so the
  // count shows whether a second attempt followed the time-out.
  ToolTimeLimits limits = tool_time_limits();
  // The error text below quotes this value as "10s", so the two change together.
  limits.frame_attempt = std::chrono::seconds(10);
  const zarvo::testing::ScopedToolTimeLimits scoped(limits);
  ffmpeg().hang_on(1);
  auto bytes = extract_frame_bytes("/v/a.mp4", 1.0);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "ffmpeg frame extraction stalled: no output and no processor time for 10s");
  EXPECT_EQ(ffmpeg().calls(), 1);
  // The hung tool must be gone by the time the request returns, not at some later point.
  EXPECT_TRUE(testing::child_processes().empty());
}

// The limit is on a time without progress, not on the run: a child that
// keeps writing for longer than the limit still delivers its frame, and
// one that goes quiet (the fake sleeps: no output, no processor time) is
// ended at the limit. The limit is far above the pause between two lines
// and the fake's start on a busy machine; the lines outlast it.
TEST_F(FakeFrameTest, ASlowAttemptThatKeepsGoingDeliversAndASilentOneIsEnded) {
  ToolTimeLimits limits = tool_time_limits();
  limits.frame_attempt = std::chrono::seconds(10);
  const zarvo::testing::ScopedToolTimeLimits scoped(limits);
  std::string lines;
  for (int n = 0; n < 40; ++n) lines += fmt::format("frame={} decoded toward the seek point\n", n);
  ffmpeg().report_progress(1, lines, "0.3");  // 12 s at the least
  ffmpeg().answer(1, "JPEG");
  auto slow = extract_frame_bytes("/v/a.mp4", 5.0);
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(*slow, "JPEG");

  // One line of progress and then silence: the line must not exempt the run from the limit. The
  // fake writes its progress before it hangs.
  ffmpeg().report_progress(2, "started\n", "0.2");
  ffmpeg().hang_on(2);
  auto stuck = extract_frame_bytes("/v/a.mp4", 5.0);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(), "ffmpeg frame extraction stalled: no output and no processor time for 10s");
  EXPECT_TRUE(stuck.error().is(ErrorKind::kTimeout));
  EXPECT_EQ(ffmpeg().calls(), 2);
  EXPECT_TRUE(testing::child_processes().empty());
}

// Neither tool set is installed here, so no bundle root is set. The bundle object is still needed:
// it resets the tool settings before and after, which keeps another test's tools from being found.
TEST(FrameExtraction, MissingToolsFailWithResolutionText) {
  testing::ToolBundle bundle;
  auto bytes = extract_frame_bytes("/v/a.mp4", 1.0);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), kNoHealthyFfmpeg);
}

class RealFrameTest : public ::testing::Test {
 protected:
  void SetUp() override { bundle_.use_system_tools(); }
  testing::ToolBundle bundle_;  // with generous time limits: a loaded machine can take 30 s for a frame
  const testing::MediaFixtures& media() { return testing::media_fixtures(); }
};

TEST_F(RealFrameTest, FramesDecodeAsJpeg) {
  // The clip runs 3 s at 10 frames per second, so its last frame starts at 2.9 s and 2.95 still
  // falls within it.
  for (double t : {0.0, 0.4, 1.5, 2.95}) {
    auto bytes = extract_frame_bytes(media().clip.string(), t);
    ASSERT_TRUE(bytes) << t << ": " << bytes.error().message();
    auto size = decode_jpeg(*bytes);
    ASSERT_TRUE(size) << t;
    EXPECT_EQ(size->width, 160);
    EXPECT_EQ(size->height, 120);
  }
}

// No frame starts at or after 3.0 s, the clip's end, while the fallback at 2.65 s lies inside it.
TEST_F(RealFrameTest, TheLastInstantComesFromTheFallback) {
  auto bytes = extract_frame_bytes(media().clip.string(), 3.0);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto size = decode_jpeg(*bytes);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 160);
}

// The fallback at 9.65 s is also past the end of the 3 s clip, so both attempts come back empty.
TEST_F(RealFrameTest, PastTheEndFailsAfterFallback) {
  auto bytes = extract_frame_bytes(media().clip.string(), 10.0);
  ASSERT_FALSE(bytes);
  EXPECT_THAT(bytes.error().message(), StartsWith("FFmpeg produced no frame at 10.000s (fallback 9.650s): "));
  // ffmpeg prints nothing there: the message still ends on a reason, not a colon.
  EXPECT_THAT(bytes.error().message(), Not(EndsWith(": ")));
}

// A missing file, an empty one and a text file fail in ffmpeg itself. The exact prefix shows that
// no retry without audio was made, and the file name in the message comes with ffmpeg's own
// complaint.
TEST_F(RealFrameTest, BadInputsGiveFfmpegErrors) {
  for (const auto& path : {media().missing, media().empty_file, media().text_file}) {
    auto bytes = extract_frame_bytes(path.string(), 1.0);
    ASSERT_FALSE(bytes) << path;
    EXPECT_THAT(bytes.error().message(), StartsWith("FFmpeg failed: ")) << path;
    EXPECT_THAT(bytes.error().message(), HasSubstr(path.filename().string())) << path;
  }
  EXPECT_TRUE(testing::child_processes().empty());
}

// Keys are whole microseconds, rounded to the nearest: 1.0000004 s is 1000000.4 and goes down,
// 1.0000006 s goes up. Negative times and NaN share key 0, and a time too large for the integer is
// held at its maximum, since converting it directly would be undefined.
TEST(FrameTimeKey, MicrosecondGrid) {
  EXPECT_EQ(frame_time_key(1.0000004), 1000000);
  EXPECT_EQ(frame_time_key(1.0000006), 1000001);
  EXPECT_EQ(frame_time_key(-1.0), 0);
  EXPECT_EQ(frame_time_key(std::nan("")), 0);
  EXPECT_EQ(frame_time_key(1e300), std::numeric_limits<std::int64_t>::max());
}

TEST_F(FakeFrameTest, BatchDeliversDistinctTimesInOrder) {
  ffmpeg().answer(0, "JPEG");
  std::vector<double> delivered;
  // Six times make four frames. 5.0 and 5.0000004 share a key, as do -1.0 and 0.0; the smaller of
  // each pair is kept and handed over with its original value, so the consumer sees -1.0 and not
  // 0.
  auto status = extract_frames_batch_streaming("/v/a.mp4", {5.0, 1.0, 5.0000004, 3.0, -1.0, 0.0},
                                               [&](double t, std::string bytes) -> Status {
                                                 EXPECT_EQ(bytes, "JPEG");
                                                 delivered.push_back(t);
                                                 return ok();
                                               });
  ASSERT_TRUE(status);
  EXPECT_THAT(delivered, ElementsAre(-1.0, 1.0, 3.0, 5.0));
  // Times are served in ascending order with one run each, so the fourth run belongs to 5.0.
  EXPECT_THAT(ffmpeg().args(4), ElementsAreArray(primary_args("/v/a.mp4", "4.000000", "1.000000")));
}

// NaN in a caller's list used to reach a sort with plain `<` (undefined
// behaviour, and with enough elements a read past the list): the numbers
// still come in order, each once, and the NaN entries after them.
TEST_F(FakeFrameTest, BatchWithNanTimesStaysOrdered) {
  ffmpeg().answer(0, "JPEG");
  const double nan = std::nan("");
  std::vector<double> times;
  // Ten entries are NaN and thirty are numbers. Since 7 and 40 have no common factor, the numbers
  // are all different, and they arrive out of order: i = 1, 2, 3 give 8, 15, 22.
  for (int i = 0; i < 40; ++i) times.push_back(i % 4 == 0 ? nan : double((i * 7) % 40) + 1.0);
  std::vector<double> delivered;
  ASSERT_TRUE(extract_frames_batch_streaming("/v/a.mp4", times, [&](double t, std::string) -> Status {
    delivered.push_back(t);
    return ok();
  }));
  ASSERT_EQ(delivered.size(), 31u);  // 30 distinct numbers, then one NaN (key 0)
  // The range stops before the last element because comparisons with NaN are false and would prove
  // nothing about the order.
  EXPECT_TRUE(std::is_sorted(delivered.begin(), delivered.end() - 1));
  // Finding no equal neighbours returns the end of the range, which means that no number was
  // delivered twice.
  EXPECT_EQ(std::adjacent_find(delivered.begin(), delivered.end() - 1), delivered.end() - 1);
  EXPECT_TRUE(std::isnan(delivered.back()));
}

TEST_F(FakeFrameTest, BatchStopsAtTheFirstError) {
  ffmpeg().answer(0, "JPEG");
  // Overrides the default answer for the second run alone. The first frame is delivered, the
  // second time fails, and the third is never tried.
  ffmpeg().answer(2, "", "broken", 1);
  int frames = 0;
  auto status = extract_frames_batch_streaming("/v/a.mp4", {1.0, 2.0, 3.0}, [&](double, std::string) {
    ++frames;
    return ok();
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "FFmpeg failed: broken");
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(ffmpeg().calls(), 2);

  // An error from the consumer ends the batch too and is passed on as it is. One more run, call 3,
  // shows that 8.0 was not extracted.
  auto stopped = extract_frames_batch_streaming("/v/a.mp4", {7.0, 8.0}, [&](double, std::string) -> Status {
    return make_error("Canceled by user", ErrorKind::kCancelled);
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "Canceled by user");
  EXPECT_EQ(ffmpeg().calls(), 3);

  // An empty list succeeds without starting ffmpeg, so the count does not move.
  EXPECT_TRUE(extract_frames_batch_streaming("/v/a.mp4", {}, [](double, std::string) { return ok(); }));
  EXPECT_EQ(ffmpeg().calls(), 3);
}

}  // namespace
}  // namespace zarvo::media
