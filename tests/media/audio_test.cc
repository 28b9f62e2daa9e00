/*
 * Tests how a file's audio stream is chosen and decoded through ffprobe and ffmpeg. The probe's
 * JSON yields a map such as 0:2?, and ffmpeg then writes 16 kHz mono 16-bit PCM, which is returned
 * as floats either whole or in chunks. Tests with fake tools pin the exact arguments and error
 * texts, and make ffmpeg fail, stall, flood its diagnostics or leave a helper behind. Several of
 * them also check that no child process outlives its stream. The last tests run the system's tools
 * on real media and check sample counts.
 */
#include <signal.h>

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "base/log.h"
#include "media/audio_extract.h"
#include "media/audio_stream_selection.h"
#include "media/tool_runner.h"
#include "media_test_support.h"

namespace zarvo::media {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string streams_json(const std::string& streams) { return "{\"streams\":[" + streams + "]}"; }

// A codec needs a usable name: missing, empty, "unknown" and "none" are refused, and a tag alone
// does not help. The tag apac refuses even a known name such as aac. Names and tags are compared
// without regard to case.
TEST(DecodableCodec, NameAndTagRules) {
  struct Case {
    std::optional<std::string_view> name, tag;
    bool decodable;
  };
  for (const Case& c : std::vector<Case>{{"aac", std::nullopt, true},
                                         {"aac", "apac", false},
                                         {"opus", "APAC", false},
                                         {"unknown", std::nullopt, false},
                                         {"NONE", std::nullopt, false},
                                         {"", std::nullopt, false},
                                         {std::nullopt, "mp4a", false},
                                         {"mp3", "mp4a", true}}) {
    EXPECT_EQ(audio_codec_is_decodable_parts(c.name, c.tag), c.decodable)
        << c.name.value_or("-") << "/" << c.tag.value_or("-");
  }
  // Unlike the names, codec_type must match exactly, so "Audio" is refused. A codec_name that is a
  // number makes the stream undecodable and raises no error.
  EXPECT_TRUE(stream_value_is_decodable_audio({{"codec_type", "audio"}, {"codec_name", "aac"}}));
  EXPECT_FALSE(stream_value_is_decodable_audio({{"codec_type", "Audio"}, {"codec_name", "aac"}}));
  EXPECT_FALSE(stream_value_is_decodable_audio({{"codec_type", "audio"}, {"codec_name", 5}}));
  EXPECT_FALSE(stream_value_is_decodable_audio({{"codec_name", "aac"}}));
}

// Fake answers are keyed by call number, counted from 1. One stored under 0 serves repeated calls,
// as in the streaming test, where one probe answer covers three extractions.
class FakeSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override { bundle_.use_fakes(); }
  testing::ToolBundle bundle_;
};

TEST_F(FakeSelectionTest, ChoosesTheStreamThePartOrderGives) {
  struct Case {
    std::string probe;
    std::optional<std::string> map;
  };
  // AAC in any case wins over an earlier opus stream; without AAC, the mp3 listed before opus is
  // taken. The number in the map is the stream's index field, not its place among the audio
  // streams, so a stream without an index cannot be chosen. The trailing question mark makes the
  // map optional to ffmpeg.
  const std::vector<Case> cases = {
      {streams_json(R"({"index":0,"codec_type":"video","codec_name":"h264"},
                      {"index":1,"codec_type":"audio","codec_name":"opus"},
                      {"index":2,"codec_type":"audio","codec_name":"AAC"})"), "0:2?"},
      {streams_json(R"({"index":1,"codec_type":"audio","codec_name":"mp3"},
                      {"index":2,"codec_type":"audio","codec_name":"opus"})"), "0:1?"},
      {streams_json(R"({"index":1,"codec_type":"audio","codec_name":"aac","codec_tag_string":"apac"})"),
       std::nullopt},
      {streams_json(R"({"index":1,"codec_type":"audio","codec_name":"unknown"},
                      {"index":2,"codec_type":"audio","codec_name":"NONE"},
                      {"index":3,"codec_type":"audio","codec_name":""},
                      {"index":4,"codec_type":"audio","codec_name":"flac"})"), "0:4?"},
      {streams_json(R"({"codec_type":"audio","codec_name":"aac"})"), std::nullopt},
      {streams_json(R"({"index":1,"codec_type":"Audio","codec_name":"aac"})"), std::nullopt},
      {"{}", std::nullopt},
      {streams_json(""), std::nullopt},
  };
  int call = 0;
  for (const Case& c : cases) {
    bundle_.ffprobe().answer(++call, c.probe);
    base::ScopedLogCapture logs;
    EXPECT_EQ(select_decodable_audio_map("/v/a.mp4", "AudioPcm"), c.map) << c.probe;
    // Finding no usable stream is a normal result and logs nothing, unlike the failed probes in
    // the next test.
    EXPECT_TRUE(logs.sink().messages_for("app_lib::media::audio_stream_selection").empty());
  }
  // The file: prefix keeps ffmpeg's tools from reading a colon in a path as the end of a protocol
  // name.
  EXPECT_THAT(bundle_.ffprobe().args(1),
              ElementsAreArray(testing::probe_args({"-v", "warning", "-print_format", "json", "-show_entries",
                                                    "stream=index,codec_type,codec_name,codec_tag_string,channels",
                                                    "file:/v/a.mp4"})));
}

TEST_F(FakeSelectionTest, ProbeAndParseFailuresWarnAndGiveNothing) {
  // The three calls fail in different ways: a non-zero exit, text after the JSON, and a repeated
  // key. The last two show that the parse is strict, since a lenient reader could take either
  // answer as valid.
  bundle_.ffprobe().answer(1, "", "boom", 1);
  bundle_.ffprobe().answer(2, "{\"streams\":[]} trailing");
  bundle_.ffprobe().answer(3, R"({"streams":[{"index":1,"index":2}]})");
  base::ScopedLogCapture logs;
  EXPECT_EQ(select_decodable_audio_map("/v/a.mp4", "Proxy"), std::nullopt);
  EXPECT_EQ(select_decodable_audio_map("/v/a.mp4", "Proxy"), std::nullopt);
  EXPECT_EQ(select_decodable_audio_map("/v/a.mp4", "Proxy"), std::nullopt);
  auto warnings = logs.sink().messages_for("app_lib::media::audio_stream_selection");
  // Each failed call logs one warning and still returns no map, so the caller has to treat both
  // outcomes alike.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0],
            "[Proxy] Audio stream probe failed for /v/a.mp4: ffprobe strict probe failed: boom. "
            "Audio will be omitted.");
  EXPECT_THAT(warnings[1], HasSubstr("[Proxy] Failed to parse audio stream probe for /v/a.mp4: "
                                     "trailing characters"));
  EXPECT_THAT(warnings[2], HasSubstr("duplicate field `index`"));
}

TEST(PcmConversion, ScalesSixteenBitSamples) {
  // The samples are little-endian and divided by 32768: 0x8000 gives -1 and 0x7fff gives 32767 /
  // 32768 = 0.999969482421875. The seventh byte is half a sample and is dropped. The length is
  // given because the literal contains zero bytes.
  EXPECT_THAT(pcm_s16le_to_f32_owned(std::string("\x00\x80\xff\x7f\x00\x00\x01", 7)),
              ElementsAre(-1.0f, 0.999969482421875f, 0.0f));
  EXPECT_TRUE(pcm_s16le_to_f32_owned("").empty());
}

// Index 0 here is what puts 0:0? in the ffmpeg arguments below.
const std::string kOneAudioStream =
    streams_json(R"({"index":0,"codec_type":"audio","codec_name":"pcm_s16le"})");

TEST_F(FakeSelectionTest, WholeFileArgumentsAndFailure) {
  bundle_.ffprobe().answer(0, kOneAudioStream);
  // Four bytes are two 16-bit samples.
  bundle_.ffmpeg().answer(1, std::string("\x01\x00\x02\x00", 4));
  auto samples = extract_audio_pcm("/v/a.wav");
  ASSERT_TRUE(samples) << samples.error().message();
  EXPECT_EQ(samples->size(), 2u);
  EXPECT_THAT(bundle_.ffmpeg().args(1),
              ElementsAre("-v", "error", "-i", "file:/v/a.wav", "-map", "0:0?", "-vn", "-acodec",
                          "pcm_s16le", "-ar", "16000", "-ac", "1", "-f", "s16le", "-"));
  // A non-zero exit discards the output already written, so a truncated decode is not returned as
  // a whole file.
  bundle_.ffmpeg().answer(2, "partial", "decode failed", 1);
  auto failed = extract_audio_pcm("/v/a.wav");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "FFmpeg audio extraction failed: decode failed");
}

TEST_F(FakeSelectionTest, WholeFileTimeOut) {
  // Starts from the limits in force and changes only the one under test.
  ToolTimeLimits limits = tool_time_limits();
  limits.whole_file_audio = std::chrono::seconds(1);  // ffmpeg hangs, so the limit always ends it
  const zarvo::testing::ScopedToolTimeLimits scoped(limits);
  bundle_.ffprobe().answer(0, kOneAudioStream);
  bundle_.ffmpeg().hang_on(1);
  auto samples = extract_audio_pcm("/v/a.wav");
  ASSERT_FALSE(samples);
  EXPECT_EQ(samples.error().message(), "ffmpeg audio extraction stalled: no output and no processor time for 1s");
}

// Both calls fail at selection. The streaming one reports it from the call itself, so the caller
// gets no stream that merely ends empty.
TEST_F(FakeSelectionTest, NoDecodableStreamNeverStartsFfmpeg) {
  bundle_.ffprobe().answer(0, streams_json(R"({"index":1,"codec_type":"audio","codec_name":"aac","codec_tag_string":"apac"})"));
  auto whole = extract_audio_pcm("/v/a.mov");
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), "No decodable audio stream found in /v/a.mov");
  auto stream = extract_audio_pcm_streaming("/v/a.mov", 1.0, 2.0);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "No decodable audio stream found in /v/a.mov");
  EXPECT_EQ(bundle_.ffmpeg().calls(), 0);
}

// Reads to the end and returns the chunk sizes in samples, not bytes. The stream is taken by
// value, so it is gone once the calling expression is done.
std::vector<std::size_t> drain(PcmStream stream) {
  std::vector<std::size_t> sizes;
  while (auto chunk = stream.recv()) sizes.push_back(chunk->size());
  return sizes;
}

TEST_F(FakeSelectionTest, StreamingChunksAndArguments) {
  bundle_.ffprobe().answer(0, kOneAudioStream);
  // A full chunk is 480000 samples, which is 960000 bytes or 30 seconds. Exactly two chunks of
  // output must not be followed by an empty third. The extra 3200 bytes of the second answer come
  // as a short last chunk of 1600 samples, and no output gives no chunk at all.
  bundle_.ffmpeg().answer(1, std::string(2 * kPcmChunkBytes, '\x01'));
  bundle_.ffmpeg().answer(2, std::string(kPcmChunkBytes + 3200, '\x01'));
  bundle_.ffmpeg().answer(3, "");

  auto first = extract_audio_pcm_streaming("/v/a.wav", std::nullopt, std::nullopt);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_THAT(drain(std::move(*first)), ElementsAre(480000u, 480000u));

  auto second = extract_audio_pcm_streaming("/v/a.wav", 12.5, 30.0);
  ASSERT_TRUE(second);
  EXPECT_THAT(drain(std::move(*second)), ElementsAre(480000u, 1600u));

  // A start of zero and a negative duration add neither -ss nor -t, as the arguments of call 3
  // show.
  auto third = extract_audio_pcm_streaming("/v/a.wav", 0.0, -1.0);
  ASSERT_TRUE(third);
  EXPECT_TRUE(drain(std::move(*third)).empty());

  // The start stands before -i, so ffmpeg seeks in the input instead of decoding and discarding
  // everything before it. Both times are written with six decimals.
  EXPECT_THAT(bundle_.ffmpeg().args(2),
              ElementsAre("-v", "error", "-ss", "12.500000", "-i", "file:/v/a.wav", "-t", "30.000000",
                          "-map", "0:0?", "-vn", "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1",
                          "-f", "s16le", "-"));
  EXPECT_THAT(bundle_.ffmpeg().args(3),
              ElementsAre("-v", "error", "-i", "file:/v/a.wav", "-map", "0:0?", "-vn", "-acodec",
                          "pcm_s16le", "-ar", "16000", "-ac", "1", "-f", "s16le", "-"));
}

TEST_F(FakeSelectionTest, DroppedStreamStopsFfmpeg) {
  bundle_.ffprobe().answer(0, kOneAudioStream);
  // Only one of the eight chunks is read, so seven are still unread when the stream is dropped.
  bundle_.ffmpeg().answer(1, std::string(8 * kPcmChunkBytes, '\x01'));
  auto stream = extract_audio_pcm_streaming("/v/a.wav", std::nullopt, std::nullopt);
  ASSERT_TRUE(stream);
  {
    // The inner scope destroys the stream before the children are counted.
    PcmStream owned = std::move(*stream);
    auto first = owned.recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 480000u);
  }
  // The reader notices at its next send and ffmpeg does not outlive it.
  EXPECT_TRUE(testing::children_after_settling().empty());
}

// An ffmpeg that stops writing (a stalled read of a network share) never
// wakes the stream's reader with a failed send: dropping the stream kills
// it, reaps it and joins the reading threads before it returns.
TEST_F(FakeSelectionTest, DroppedStreamEndsAStalledFfmpeg) {
  bundle_.ffprobe().answer(0, kOneAudioStream);
  bundle_.ffmpeg().hang_on(1);
  auto stream = extract_audio_pcm_streaming("/v/a.wav", std::nullopt, std::nullopt);
  ASSERT_TRUE(stream) << stream.error().message();
  // Without a running child here, the empty list at the end would prove nothing.
  ASSERT_FALSE(testing::child_processes().empty());
  { PcmStream dropped = std::move(*stream); }
  // The children are listed at once, with no time to settle, because the drop itself must have
  // reaped ffmpeg.
  EXPECT_TRUE(testing::child_processes().empty());
}

// A decoder that floods its diagnostics (a damaged file): they reach the
// console at a bounded rate, with a count of those left out; one that never
// stops is ended at the bound, said in one line, and its stream ends.
TEST_F(FakeSelectionTest, StreamingDiagnosticsAreRelayedAtABoundedRateAndBounded) {
  bundle_.ffprobe().answer(0, kOneAudioStream);
  const fs::path ffmpeg = bundle_.ffmpeg().path();
  // Counts relayed lines by their prefix, so the summary of lines left out is not counted.
  const auto relayed = [](base::ScopedConsoleCapture& console) {
    int lines = 0;
    for (const base::ConsoleLine& line : console.console().lines()) lines += line.text.starts_with("[ffmpeg-err] ");
    return lines;
  };
  {
    base::ScopedConsoleCapture console;
    // The 100000 lines of 28 bytes make 2.8 MB, well below the 32 MiB bound, so this decoder may
    // finish. They are written before any audio, so standard error must be drained while standard
    // output is still silent; otherwise the script would block on a full pipe and never write its
    // 3200 bytes.
    testing::write_file(ffmpeg, "#!/bin/sh\nyes 'error while decoding MB 3 4' | head -n 100000 >&2\n"
                                "head -c 3200 /dev/zero\nexit 0\n");
    testing::make_executable(ffmpeg);
    auto stream = extract_audio_pcm_streaming("/v/a.wav", std::nullopt, std::nullopt);
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_THAT(drain(std::move(*stream)), ElementsAre(1600u));
    ASSERT_LT(relayed(console), 1000);
    EXPECT_THAT(console.out(), HasSubstr("[ffmpeg-err] error while decoding MB 3 4\n"));
    EXPECT_THAT(console.out(), HasSubstr(" more lines of ffmpeg audio stream diagnostics left out)\n"));
  }
  base::ScopedConsoleCapture console;
  // This script never stops and writes no audio. It passes 32 MiB after about 1.2 million lines,
  // and only being ended there lets the drain below return, with no chunks.
  testing::write_file(ffmpeg, "#!/bin/sh\nyes 'error while decoding MB 3 4' >&2\n");
  testing::make_executable(ffmpeg);
  auto stream = extract_audio_pcm_streaming("/v/a.wav", std::nullopt, std::nullopt);
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_TRUE(drain(std::move(*stream)).empty());
  EXPECT_LT(relayed(console), 1000);
  EXPECT_THAT(console.err(),
              HasSubstr("[extract] ffmpeg audio stream wrote more than 32 MiB of diagnostics to standard error\n"));
  EXPECT_TRUE(testing::children_after_settling().empty());
}

// A decoder that exits leaving a helper that holds its pipes: the stream
// ends with what the decoder wrote. A helper in the decoder's process group
// goes with it; one that left the group is outwaited a short while only.
TEST_F(FakeSelectionTest, AStreamEndsWithItsDecoderThoughAHelperHoldsItsPipes) {
  bundle_.ffprobe().answer(0, kOneAudioStream);
  const fs::path ffmpeg = bundle_.ffmpeg().path();
  const fs::path pid_file = bundle_.scratch() / "helper.pid";
  // In the script, $! is the helper's process id and field 5 of its /proc stat entry is its
  // process group. The two become equal once setsid has made the helper the leader of its own
  // group, which ends the loop.
  for (const bool leaves_the_group : {false, true}) {
    SCOPED_TRACE(leaves_the_group ? "setsid" : "in the group");
    // The setsid helper is waited for until it has left the group: the
    // decoder's end would end it first.
    testing::write_file(ffmpeg, std::string("#!/bin/sh\n") +
                                    (leaves_the_group ? "setsid sleep 300 &\nwhile [ \"$(cut -d' ' -f5 /proc/$!/stat)\" "
                                                        "!= $! ]; do sleep 0.01; done\n"
                                                      : "sleep 300 &\n") +
                                    "echo $! > '" + pid_file.string() + "'\nhead -c 3200 /dev/zero\nexit 0\n");
    testing::make_executable(ffmpeg);
    auto stream = extract_audio_pcm_streaming("/v/a.wav", std::nullopt, std::nullopt);
    ASSERT_TRUE(stream) << stream.error().message();
    // Draining on another thread lets the test give up after 60 seconds, while the helper would
    // hold the pipes for 300.
    auto drained = std::async(std::launch::async, [&] { return drain(std::move(*stream)); });
    const auto started = std::chrono::steady_clock::now();
    const bool ended = drained.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - started;
    // The id is read only once the file has content, since std::stoi throws on empty text.
    ASSERT_TRUE(testing::eventually([&] { return !testing::read_file(pid_file).empty(); }));
    const int helper = std::stoi(testing::read_file(pid_file));
    // A helper outside the group has to be ended by the test. One that still blocks the drain must
    // also die before the assertion below: the future from std::async waits for its thread when
    // destroyed, so a failing test would hang until the helper's sleep ran out.
    if (leaves_the_group || !ended) (void)::kill(helper, SIGKILL);
    ASSERT_TRUE(ended) << "the stream waited on the helper";
    EXPECT_THAT(drained.get(), ElementsAre(1600u));
    if (leaves_the_group) {
      // The clock starts after the drain was launched and can miss part of the wait, so only half
      // of the drain time is demanded.
      EXPECT_GE(took, kPipeDrainAfterExit / 2) << "the helper left the group";
    }
    EXPECT_TRUE(testing::eventually([&] { return zarvo::testing::process_ended(helper); })) << helper;
    // Otherwise the second round could read the first helper's id.
    fs::remove(pid_file);
  }
}

class RealAudioTest : public ::testing::Test {
 protected:
  void SetUp() override { bundle_.use_system_tools(); }
  testing::ToolBundle bundle_;
  const testing::MediaFixtures& media() { return testing::media_fixtures(); }
};

TEST_F(RealAudioTest, SampleCountsAtSixteenKilohertz) {
  auto wav = extract_audio_pcm(media().sine_wav.string());
  ASSERT_TRUE(wav) << wav.error().message();
  // Two seconds at 16 kHz are 32000 samples. The peak checked below shows that they hold sound and
  // stay within the scaled range.
  EXPECT_EQ(wav->size(), 32000u);
  float peak = 0;
  for (float s : *wav) peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 0.05f);
  EXPECT_LE(peak, 1.0f);

  auto clip = extract_audio_pcm(media().clip.string());
  ASSERT_TRUE(clip) << clip.error().message();
  // The clip should give about three seconds; the tolerance is 800 samples, or 50 ms.
  EXPECT_NEAR(static_cast<double>(clip->size()), 48000.0, 16000 * 0.05);
}

TEST_F(RealAudioTest, StreamingRangeGivesItsLength) {
  // The second number is a duration, not an end time: one second from 0.5 gives 16000 samples,
  // whereas an end at 1.0 would give 8000.
  auto stream = extract_audio_pcm_streaming(media().sine_wav.string(), 0.5, 1.0);
  ASSERT_TRUE(stream) << stream.error().message();
  std::size_t total = 0;
  while (auto chunk = stream->recv()) total += chunk->size();
  EXPECT_EQ(total, 16000u);
}

TEST_F(RealAudioTest, StreamSelectionOnRealFiles) {
  EXPECT_EQ(select_decodable_audio_map(media().multi_audio.string(), "AudioPcm"), "0:2?");
  EXPECT_EQ(select_decodable_audio_map(media().clip.string(), "AudioPcm"), "0:1?");
  EXPECT_EQ(select_decodable_audio_map(media().video_only.string(), "AudioPcm"), std::nullopt);
}

TEST_F(RealAudioTest, BadInputsHaveNoDecodableAudio) {
  // A missing, empty or non-media file gives the same error as a video without sound, because all
  // of them stop at stream selection. The cause of a failed probe appears only in the log, which
  // is captured here.
  for (const auto& path : {media().video_only, media().missing, media().empty_file, media().text_file}) {
    base::ScopedLogCapture quiet;
    auto samples = extract_audio_pcm(path.string());
    ASSERT_FALSE(samples) << path;
    EXPECT_EQ(samples.error().message(), "No decodable audio stream found in " + path.string());
  }
  EXPECT_TRUE(testing::child_processes().empty());
}

}  // namespace
}  // namespace zarvo::media
