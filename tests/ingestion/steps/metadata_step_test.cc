// The metadata step on files made by ffmpeg: probe fields, recording time,
// XMP sidecars (outside input), cover art, preflight and probe failures.
#include "ingestion/steps/metadata_step.h"

#include <sys/stat.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "ingestion/steps/metadata_step_helpers.h"
#include "ingestion/steps/metadata_step_xmp.h"
#include "platform/process/command.h"
#include "platform/shell/recording_event_sink.h"
#include "steps_media_fixtures.h"

namespace zarvo::ingestion::steps {
namespace {

namespace fs = std::filesystem;
using testing::Fixtures;
using zarvo::testing::TempDir;
using zarvo::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Puts the body inside one rdf:Description of a small XMP packet. The rdf, dc and xmp prefixes are
// declared here, so a test body can use them without declaring anything. The body goes in
// unescaped, so markup in it stays markup.
std::string xmp(std::string_view body) {
  return fmt::format(
      R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:xmp="http://ns.adobe.com/xap/1.0/">
{}
</rdf:Description></rdf:RDF></x:xmpmeta>)",
      body);
}

// Runs the step on a copy of a fixture file and reads the result back from context_, the captured
// console and the recorded events. Members are destroyed in reverse order, so context_ goes before
// the folder its video path points into.
class MetadataStepTest : public ::testing::Test {
 protected:
  // The job has to be in the registry before the step runs: the failure test reads the error text
  // and the phase back from the entry for v1 and dereferences it directly.
  void SetUp() override {
    context_.video_id = "v1";
    context_.app_handle = platform::shell::AppHandle::for_test({}, sink_);
    records::IngestionJobStatus status;
    status.video_id = "v1";
    context_.job_registry->insert_or_assign("v1", status);
  }
  // A copy of a fixture in a folder of its own, so sidecars can sit beside it.
  std::string place(const std::string& fixture, const std::string& name) {
    const fs::path target = dir_ / name;
    fs::copy_file(Fixtures::get().path(fixture), target, fs::copy_options::overwrite_existing);
    return target.string();
  }
  // Builds a fresh step for each call, so whatever carries over between two runs in one test sits
  // in context_, not in the step.
  Status run(MetadataStepSettings settings = {}) { return MetadataStep(true, false, settings).process(context_); }
  // Missing metadata and empty metadata look the same through this helper. A test that has to tell
  // them apart reads context_.outputs->metadata itself.
  records::VideoMetadata metadata() { return context_.outputs->metadata.get().value_or(records::VideoMetadata{}); }

  base::ScopedConsoleCapture console_;
  testing::SystemTools tools_;
  TempDir dir_{"zarvo-steps-metadata"};
  std::shared_ptr<platform::shell::RecordingEventSink> sink_ = std::make_shared<platform::shell::RecordingEventSink>();
  scheduler::IngestionContext context_;
};

// The full path on a file that has a video stream, sound, tags and an attached picture: the probe
// fills the metadata, then the picture becomes both the thumbnail and the first candidate.
TEST_F(MetadataStepTest, ProbeFieldsTagsAndCoverArt) {
  context_.video_path = place("cover.mp4", "clip.mp4");
  ASSERT_TRUE(run());
  const records::VideoMetadata m = metadata();
  EXPECT_EQ(m.width, 160u) << "the first video stream, not the cover picture";
  EXPECT_EQ(m.height, 120u);
  EXPECT_EQ(m.codec_name, "h264");
  EXPECT_EQ(m.pixel_format, "yuv420p");
  EXPECT_TRUE(m.bit_rate.has_value());
  // The length of an encoded file follows whole audio and video frames, so 2 seconds is checked
  // with 50 ms of slack rather than exactly.
  EXPECT_NEAR(m.duration, 2.0, 0.05);
  EXPECT_TRUE(m.has_audio);
  EXPECT_EQ(m.title, "Fixture Title");
  EXPECT_EQ(m.category, "Fixture Genre");
  // The time comes from the container with six decimals and a Z. Full confidence, 1.0, goes with
  // that source; the modification time used in the next test gets 0.5.
  EXPECT_EQ(m.recorded_at, "2024-01-02T03:04:05.000000Z");
  EXPECT_EQ(m.recorded_at_source, "container");
  EXPECT_EQ(m.recorded_at_confidence, 1.0);
  EXPECT_EQ(m.file_size, fs::file_size(context_.video_path));
  // The probe's JSON text is kept beside the parsed fields. With value_or a missing text fails the
  // match instead of being dereferenced.
  EXPECT_THAT(m.original_metadata_json.value_or(""), HasSubstr("\"format\""));

  // Despite its name, thumbnail_path holds the picture itself as a data URL here, not a path to a
  // file.
  auto thumbnail = context_.outputs->thumbnail_path.get();
  ASSERT_TRUE(thumbnail.has_value());
  EXPECT_THAT(*thumbnail, StartsWith("data:image/jpeg;base64,"));
  auto candidates = context_.outputs->candidate_thumbnails.snapshot();
  ASSERT_EQ(candidates.size(), 1u);
  // The candidate repeats the very same string, placed at time 0.0.
  EXPECT_EQ(candidates[0], (records::CandidateThumbnail{*thumbnail, 0.0}));
  bool announced = false;
  // Other progress messages may travel under the same event name, so one matching message anywhere
  // in the list is enough.
  for (const auto& e : sink_->events_named("ingestion-progress")) announced |= e.payload["message"] == "Cover art extracted";
  EXPECT_TRUE(announced);
  EXPECT_THAT(console_.out(), HasSubstr("[Metadata] Cover art converted to data URL (len="));
}

// Without a video stream the picture fields stay unset rather than becoming 0, and the step still
// succeeds. The recording time falls back to the file's modification time.
TEST_F(MetadataStepTest, AudioOnlyTakesTheModificationTime) {
  context_.video_path = place("audio_only.m4a", "song.m4a");
  ASSERT_TRUE(run());
  const records::VideoMetadata m = metadata();
  EXPECT_EQ(m.width, std::nullopt);
  EXPECT_EQ(m.codec_name, std::nullopt);
  EXPECT_TRUE(m.has_audio);
  EXPECT_EQ(m.recorded_at_source, "mtime");
  EXPECT_EQ(m.recorded_at_confidence, 0.5);
  // The offset is spelled +00:00 for this source, where the container's time ended in Z. Code that
  // compares the two as text has to allow for both forms.
  EXPECT_THAT(m.recorded_at.value_or(""), ::testing::EndsWith("+00:00"));
  EXPECT_THAT(console_.out(), HasSubstr("[Metadata] No attached pictures found in streams."));
  EXPECT_EQ(context_.outputs->thumbnail_path.get(), std::nullopt);
}

// Both sidecar names exist beside clip.mp4. clip.xmp is taken and clip.mp4.xmp is left alone, so
// the title Wrong must not turn up.
TEST_F(MetadataStepTest, OnlyTheFirstSidecarIsReadAndItWinsOverTags) {
  context_.video_path = place("cover.mp4", "clip.mp4");
  // The two dc:subject bags are there to show that tags add up in document order: beach and sun
  // from the first, family from the second. The rating has a plus sign, which is accepted.
  write_file(dir_ / "clip.xmp",
             xmp("<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Sidecar Title</rdf:li></rdf:Alt></dc:title>"
                 "<dc:description><rdf:Alt><rdf:li>About it</rdf:li></rdf:Alt></dc:description>"
                 "<dc:subject><rdf:Bag><rdf:li>beach</rdf:li><rdf:li>sun</rdf:li></rdf:Bag></dc:subject>"
                 "<dc:subject><rdf:Bag><rdf:li>family</rdf:li></rdf:Bag></dc:subject>"
                 "<xmp:Rating>+5</xmp:Rating>"));
  write_file(dir_ / "clip.mp4.xmp", xmp("<dc:title><rdf:Alt><rdf:li>Wrong</rdf:li></rdf:Alt></dc:title>"));
  ASSERT_TRUE(run());
  const records::VideoMetadata m = metadata();
  EXPECT_EQ(m.title, "Sidecar Title");
  EXPECT_EQ(m.description, "About it");
  EXPECT_EQ(m.tags, (std::vector<std::string>{"beach", "sun", "family"}));
  EXPECT_EQ(m.rating, 5);
  EXPECT_EQ(m.category, "Fixture Genre") << "fields the sidecar lacks keep the container's value";
}

// An ordinary open of a FIFO without a writer blocks, and /dev/zero never ends, so the step has to
// judge a sidecar by its type and size before reading it. A skipped sidecar does not fail the
// step; the container's title stays.
TEST_F(MetadataStepTest, SidecarsThatAreNotSmallRegularFilesAreSkipped) {
  context_.video_path = place("cover.mp4", "clip.mp4");
  struct Case {
    const char* name;
    // Each maker puts its kind of object at the given path. ASSERT_EQ in the FIFO maker returns
    // from that lambda alone, which needs a void return type; the loop would go on after the
    // recorded failure.
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"oversized", [](const fs::path& p) {
         // The file starts with valid XMP, so if it were read in spite of its size the title would
         // become Huge and the check below would notice.
         write_file(p, xmp("<dc:title><rdf:Alt><rdf:li>Huge</rdf:li></rdf:Alt></dc:title>"));
         // 16 << 20 is 16,777,216 bytes; with one more the file is 16,777,217 bytes long and is
         // already refused.
         fs::resize_file(p, (std::uint64_t{16} << 20) + 1);  // a hole, nothing written
       }},
      {"directory", [](const fs::path& p) { fs::create_directories(p); }},
  };
  for (const Case& c : cases) {
    const fs::path sidecar = dir_ / "clip.xmp";
    // Every case uses the same path, so the object of the case before must go first. remove_all
    // deletes the symlink itself, not its target, and copes with the directory too.
    fs::remove_all(sidecar);
    c.make(sidecar);
    // Clears the result of the case before. Otherwise its Fixture Title could satisfy the check
    // even if this run had produced nothing.
    context_.outputs->metadata.set(std::nullopt);
    // The log checks below look for text anywhere in the output, so lines from earlier cases must
    // not be left in it.
    console_.console().clear();
    ASSERT_TRUE(run()) << c.name;
    EXPECT_EQ(metadata().title, "Fixture Title") << c.name;
    // The two log checks belong together: Found without Read shows that the sidecar was noticed
    // and then turned down, not simply overlooked.
    EXPECT_THAT(console_.out(), HasSubstr("[Metadata] Found XMP sidecar file:")) << c.name;
    EXPECT_THAT(console_.out(), ::testing::Not(HasSubstr("[Metadata] Read XMP sidecar"))) << c.name;
  }
}

// A rating is a whole number from 0 to 255, with an optional plus sign. 255 still fits and 300
// does not; a minus sign or a leading blank makes it invalid.
TEST(ParseXmpSidecar, RatingsAndRefusedDocumentTypes) {
  struct Case {
    const char* text;
    std::optional<std::uint8_t> rating;
  } cases[] = {{"+5", 5}, {"5", 5}, {"-1", std::nullopt}, {"300", std::nullopt}, {" 4", std::nullopt}, {"255", 255}};
  for (const Case& c : cases) {
    // A bad rating leaves that one field unset. The document as a whole still parses, which is why
    // has_value is asserted for the invalid texts too.
    auto values = parse_xmp_sidecar(xmp(fmt::format("<xmp:Rating>{}</xmp:Rating>", c.text)));
    ASSERT_TRUE(values.has_value()) << values.error().message();
    EXPECT_EQ(values->rating, c.rating) << c.text;
  }
  // A later valid rating replaces an earlier one; an invalid one does not.
  auto later = parse_xmp_sidecar(xmp("<xmp:Rating>2</xmp:Rating><xmp:Rating>3</xmp:Rating><xmp:Rating>x</xmp:Rating>"));
  // Traced: 2 is stored, 3 replaces it, and x is ignored, so 3 remains.
  EXPECT_EQ(later->rating, 3);

  TempDir dir("zarvo-steps-xmp");
  write_file(dir / "secret.txt", "do not read");
  // The entity points at a file that exists, so an expanded entity would have text to deliver. The
  // parser stops at the declaration itself, with a message of its own, before the title matters.
  const std::string hostile = fmt::format(
      "<?xml version=\"1.0\"?>\n<!DOCTYPE x:xmpmeta [<!ENTITY leak SYSTEM \"file://{}\">]>\n{}",
      (dir / "secret.txt").string(),
      xmp("<dc:title><rdf:Alt><rdf:li>&leak;</rdf:li></rdf:Alt></dc:title>").substr(52));
  auto refused = parse_xmp_sidecar(hostile);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "XMP document type declarations are not accepted");
  // A tag cut off in the middle is an error, not an empty set of values.
  EXPECT_FALSE(parse_xmp_sidecar("<x:xmpmeta").has_value());
}

// The same kind of declaration, now through the whole step: the parse error stays with the
// sidecar, the run succeeds and the container's title is kept.
TEST_F(MetadataStepTest, AHostileSidecarChangesNothing) {
  context_.video_path = place("cover.mp4", "clip.mp4");
  write_file(dir_ / "secret.txt", "do not read");
  write_file(dir_ / "clip.xmp",
             fmt::format("<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY leak SYSTEM \"file://{}\">]>\n"
                         "<r><title><Alt><li>&leak;</li></Alt></title></r>",
                         (dir_ / "secret.txt").string()));
  ASSERT_TRUE(run());
  EXPECT_EQ(metadata().title, "Fixture Title");
}

TEST_F(MetadataStepTest, UnreadableInputsAndToolFailures) {
  // An empty fixture name means that no file is made, so the step meets a path that does not
  // exist. Otherwise the name serves both as the fixture and as the copy's name.
  struct Case {
    std::string fixture;
    std::string expected_prefix;
  } cases[] = {
      {"", "Input file unavailable: path not found ('"},
      {"empty.bin", "Bundled ffprobe unhealthy: ffprobe strict probe failed: "},
      {"garbage.mp4", "Bundled ffprobe unhealthy: ffprobe strict probe failed: "},
  };
  for (const Case& c : cases) {
    // New outputs for each case, so that no result of an earlier run can stand in for a probe.
    context_.outputs = records::IngestionOutputs::create();
    context_.video_path = c.fixture.empty() ? (dir_ / "gone.mp4").string() : place(c.fixture, c.fixture);
    Status done = run();
    ASSERT_FALSE(done.has_value()) << c.fixture;
    EXPECT_THAT(done.error().message(), StartsWith(c.expected_prefix)) << c.fixture;
    // The returned error and the job's entry must carry the same text, and the job is left in the
    // preprocessing phase.
    EXPECT_EQ(context_.job_registry->get("v1")->message, done.error().message());
    EXPECT_EQ(context_.job_registry->get("v1")->phase, records::IngestionPhase::kPreprocessing);
  }

  media::reset_ffmpeg_tool_settings();
  // The input from here on is a good file, so the failure can come only from the tool path. It
  // shows up as a preflight error, not as a failed probe of the file.
  media::set_ffmpeg_path((dir_ / "no-such-ffmpeg").string());
  context_.video_path = place("cover.mp4", "clip.mp4");
  Status preflight = run();
  ASSERT_FALSE(preflight.has_value());
  EXPECT_THAT(preflight.error().message(), StartsWith("Bundled ffprobe unhealthy: preflight validation failed (ffmpeg='"));
  EXPECT_THAT(console_.out(), HasSubstr("[Metadata][phase=preprocessing][tool=ffprobe][attempt=resolve][result=failure]"));
}

TEST_F(MetadataStepTest, ACoverArtExtractionThatHangsIsKilledAfterItsLimit) {
  // ffmpeg answers everything but the cover-art run, which never ends.
  const fs::path tools = dir_ / "tools";
  // The script tells the cover-art run by its image2pipe argument. exec replaces the shell, so the
  // process to be killed is sleep itself and no grandchild stays behind.
  write_file(tools / "ffmpeg",
             "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = image2pipe ] && exec sleep 600; done\nexec /usr/bin/ffmpeg \"$@\"\n");
  ::chmod((tools / "ffmpeg").c_str(), 0755);
  // Only ffmpeg's path is set below; the real ffprobe is linked beside the script.
  fs::create_symlink("/usr/bin/ffprobe", tools / "ffprobe");
  media::reset_ffmpeg_tool_settings();
  media::set_ffmpeg_path((tools / "ffmpeg").string());
  context_.video_path = place("cover.mp4", "clip.mp4");
  // The limit is 500 ms against a sleep of 600 seconds. Running out of time costs the cover art
  // but not the step, which still returns success.
  ASSERT_TRUE(run(MetadataStepSettings{std::chrono::milliseconds(500)}));
  EXPECT_THAT(console_.err(), HasSubstr("[Metadata] Cover art extraction timed out"));
  EXPECT_EQ(context_.outputs->thumbnail_path.get(), std::nullopt);
  EXPECT_EQ(metadata().title, "Fixture Title") << "the probed metadata stays";
  EXPECT_TRUE(zarvo::testing::children_after_settling().empty()) << "the child was killed and reaped";
}

// A cover picture past the largest a decoder may make: a 9000x9000 PNG of
// one bit per pixel (10 KB in the file, 243 MB once decoded to colour). The
// cover-art child's decoder refuses it, and the line says why.
TEST_F(MetadataStepTest, ACoverPicturePastTheLargestAllowedIsRefusedByItsDecoder) {
  const fs::path png = dir_ / "huge.png";
  // One bit per pixel gives rows of 1 filter byte plus 9007 // 8 = 1125 bytes, 1126 in all. The
  // 9000 rows are all zeros, so they compress to very little.
  auto made = platform::process::Command("/usr/bin/python3")
                  .args({"-c",
                         "import struct, sys, zlib\n"
                         "side = 9000\n"
                         "def chunk(kind, data):\n"
                         "    return struct.pack('>I', len(data)) + kind + data + "
                         "struct.pack('>I', zlib.crc32(kind + data))\n"
                         "rows = (b'\\0' * (1 + (side + 7) // 8)) * side\n"
                         "head = struct.pack('>IIBBBBB', side, side, 1, 0, 0, 0, 0)\n"
                         "open(sys.argv[1], 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', head) + "
                         "chunk(b'IDAT', zlib.compress(rows, 9)) + chunk(b'IEND', b''))\n",
                         png.string()})
                  .run();
  // Two ways to fail: the command could not be run, which gives an error, or it ran and exited
  // badly, which leaves its stderr. The message picks the one that exists.
  ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_data : made.error().message());
  const fs::path clip = dir_ / "huge-cover.mp4";
  // The PNG is stream-copied, so it keeps its full size inside the clip. A fatal assertion in the
  // helper would leave only the helper; the macro ends this test as well.
  ASSERT_NO_FATAL_FAILURE(zarvo::testing::run_ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=duration=1:size=160x120:rate=10", "-i", png.string(), "-map", "0", "-map", "1",
       "-c:v:0", "libx264", "-pix_fmt", "yuv420p", "-c:v:1", "copy", "-disposition:v:1", "attached_pic",
       clip.string()}));
  context_.video_path = clip.string();
  ASSERT_TRUE(run());
  EXPECT_EQ(context_.outputs->thumbnail_path.get(), std::nullopt);
  EXPECT_TRUE(context_.outputs->candidate_thumbnails.snapshot().empty());
  // 9000 x 9000 is 81,000,000 pixels, above 8192 x 8192 = 67,108,864. The cover was mapped second,
  // hence stream 1.
  EXPECT_THAT(console_.out(), HasSubstr("[Metadata] FFmpeg cover art extraction failed for stream 1: pictures of "
                                        "9000x9000 are larger than the 8192x8192 a video may have here"));
  EXPECT_EQ(metadata().width, 160u) << "the probed metadata stays";
}

// What the cover-art child is given: the decoder's picture bound and its
// threads before its input, and the address-space limit of a child that
// decodes a source (seen by a stand-in that then runs the real ffmpeg).
TEST_F(MetadataStepTest, TheCoverArtChildRunsUnderTheSourceDecodeBounds) {
  const fs::path tools = dir_ / "tools";
  const fs::path seen = dir_ / "seen.txt";
  // Arguments are written one per line, then the limit line is added with its runs of blanks
  // squeezed to one. grep reads its own limits, which it inherits from the script and so from the
  // step's child.
  write_file(tools / "ffmpeg",
             "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = image2pipe ] && { printf '%s\\n' \"$@\" >\"" + seen.string() +
                 "\"; grep 'Max address space' /proc/self/limits | tr -s ' ' >>\"" + seen.string() +
                 "\"; }; done\nexec /usr/bin/ffmpeg \"$@\"\n");
  ::chmod((tools / "ffmpeg").c_str(), 0755);
  fs::create_symlink("/usr/bin/ffprobe", tools / "ffprobe");
  media::reset_ffmpeg_tool_settings();
  media::set_ffmpeg_path((tools / "ffmpeg").string());
  context_.video_path = place("cover.mp4", "clip.mp4");
  ASSERT_TRUE(run());
  EXPECT_TRUE(context_.outputs->thumbnail_path.get().has_value()) << "the small cover is still taken";
  // The line breaks around each value make the check match whole arguments in this exact order.
  // 67108864 is 8192 x 8192.
  const std::string args = zarvo::testing::read_file(seen);
  // A 320x240 picture decodes on one thread.
  EXPECT_THAT(args, HasSubstr("\n-max_pixels\n67108864\n-threads\n1\n-i\n")) << args;
  // 8589934592 is 8 x 1024 x 1024 x 1024 bytes, and it stands as both the soft and the hard limit.
  EXPECT_THAT(args, HasSubstr("\nMax address space 8589934592 8589934592 bytes")) << args;
}

TEST_F(MetadataStepTest, SwitchedOffOrAlreadyKnown) {
  // The file does not exist, so a run that tried to probe it would fail. Success below therefore
  // shows that the step left it alone.
  context_.video_path = (dir_ / "gone.mp4").string();
  records::VideoMetadata old;
  old.title = "old";
  context_.outputs->metadata.set(old);
  // run() builds its step with the first argument true, so the switched-off step is built by hand.
  ASSERT_TRUE(MetadataStep(false, false).process(context_));
  // The old title must be replaced by an empty record. The optional is compared directly, so a
  // missing value would fail too.
  EXPECT_EQ(context_.outputs->metadata.get(), records::VideoMetadata{});
  // The second switch sits in the job's options and has the same effect, although run() uses a
  // step that is switched on.
  context_.options.parse_metadata_and_filename = false;
  ASSERT_TRUE(run());
  EXPECT_EQ(context_.outputs->metadata.get(), records::VideoMetadata{});

  // A size and a duration are enough to skip the probe, unless dimensions are required. A size of
  // 0 counts as unknown, and so does having no metadata at all.
  records::VideoMetadata known;
  known.file_size = 10;
  known.duration = 3;
  EXPECT_FALSE(metadata_needs_probe(known, false));
  EXPECT_TRUE(metadata_needs_probe(known, true)) << "dimensions required";
  known.file_size = 0;
  EXPECT_TRUE(metadata_needs_probe(known, false));
  EXPECT_TRUE(metadata_needs_probe(std::nullopt, false));
}

// The second argument takes precedence field by field. Its duration is not set at first, which
// counts as a gap, so 12.5 is kept; once it is 3.0 it wins.
TEST(MergeMetadata, ProbedValuesWinAndGapsAreFilled) {
  records::VideoMetadata held;
  held.duration = 12.5;
  held.title = "held";
  held.codec_name = "h264";
  held.rating = 4;
  held.has_audio = true;
  records::VideoMetadata probed;
  probed.title = "probed";
  auto merged = merge_metadata(held, probed);
  EXPECT_EQ(merged.duration, 12.5);
  EXPECT_EQ(merged.title, "probed");
  EXPECT_EQ(merged.codec_name, "h264");
  EXPECT_EQ(merged.rating, 4);
  EXPECT_FALSE(merged.has_audio) << "audio presence is always the probe's";
  probed.duration = 3.0;
  EXPECT_EQ(merge_metadata(held, probed).duration, 3.0);
  EXPECT_EQ(merge_metadata(std::nullopt, probed), probed);
}

TEST(MetadataErrorHandlers, Texts) {
  base::ScopedConsoleCapture console;
  EXPECT_EQ(ffprobe_json_error("bad").message(), "Failed to parse ffprobe json: bad");
  EXPECT_EQ(handle_stream_probe_failure("boom").message(), "Stream ffprobe failed: boom");
  // The comparison covers the whole console text, so it also shows that ffprobe_json_error above
  // printed nothing.
  EXPECT_EQ(console.out(), "[Metadata] Stream probe failed (can be normal for non-visual files): boom\n");
  auto sink = std::make_shared<platform::shell::RecordingEventSink>();
  scheduler::IngestionContext context;
  context.video_id = "v1";
  context.video_path = "/v/clip.mp4";
  context.app_handle = platform::shell::AppHandle::for_test({}, sink);
  // This message is taken as trouble reaching the input, so the error speaks of the input file and
  // not of an unhealthy ffprobe.
  Error e = handle_ffprobe_runtime_error(context, "Stale file handle");
  EXPECT_THAT(e.message(), StartsWith("Input file unavailable: ffprobe could not access '/v/clip.mp4'"));
  auto progress = sink->events_named("ingestion-progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].payload["phase"], "metadata");
  // The progress key is left out altogether rather than sent as null or 0.
  EXPECT_FALSE(progress[0].payload.contains("progress"));
  // Valid JSON without a format section and text that is not JSON fail with different messages.
  auto parsed = video_metadata_from_probe("{}", "/v/clip.mp4");
  EXPECT_EQ(parsed.error().message(), "No format info");
  EXPECT_THAT(video_metadata_from_probe("nope", "/v/clip.mp4").error().message(),
              StartsWith("Failed to parse ffprobe json: "));
}

}  // namespace
}  // namespace zarvo::ingestion::steps
