// Proxy variant rows with the bundle's real ffprobe on a clip made by its
// ffmpeg: the file test, the profile check, the recording and the import's
// proxy step.
#include "ingestion/persist/proxy_variant.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "import_test_support.h"
#include "media/tool_paths.h"
#include "platform/process/command.h"

namespace zarvo::ingestion::persist::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The directory comes from a build-time macro and is laid out like a macOS app bundle, with the
// tools under Contents/Resources.
const fs::path kBundleResources = fs::path(ZARVO_BUNDLE_DIR) / "Contents" / "Resources";

// One clip per test program; tests copy it.
const fs::path& clip_template() {
  static zarvo::testing::TempDir dir_owner("zarvo-proxy-clip");  // removed at exit
  static auto* const dir = &dir_owner;
  // The lambda runs on the first call alone, because it initialises a function-local static. Later
  // calls return the stored path without starting ffmpeg again.
  static const fs::path clip = [] {
    const fs::path out = dir->path() / "clip.mp4";
    platform::process::Command command((kBundleResources / "binaries" / "ffmpeg" / "ffmpeg").string());
    // The picture is generated by ffmpeg's test source, so no input file is needed: one second at
    // 5 frames per second gives 5 frames of 64 by 48.
    command.args({"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "1",
                  "-pix_fmt", "yuv420p", out.string()});
    auto done = command.run();
    // If ffmpeg ran and failed, its own error output is shown; if it could not be run, the error
    // of the call is.
    EXPECT_TRUE(done && done->status.success()) << (done ? done->stderr_data : done.error().message());
    return out;
  }();
  return clip;
}

class ProxyVariantTest : public ImportFixture {
 protected:
  void SetUp() override {
    ImportFixture::SetUp();
    // The reset clears what an earlier test may have set, so it has to come before the bundle root
    // is given.
    media::reset_ffmpeg_tool_settings();
    media::set_ffmpeg_bundle_root(kBundleResources);
    a_ = (dir_.path() / "a.mp4").string();
    b_ = (dir_.path() / "b.mp4").string();
    // Each test gets two files of its own with equal content, so two variants differ by path and
    // not by what a probe finds.
    fs::copy_file(clip_template(), a_);
    fs::copy_file(clip_template(), b_);
  }
  // The tool settings are shared by the whole process and would otherwise outlast the fixture.
  void TearDown() override { media::reset_ffmpeg_tool_settings(); }

  // Fills in what the import reads as the finished proxy. The size is a stated value and is not
  // measured here; the tests stage numbers such as 1234 and expect them back unchanged.
  void stage(const std::string& path, std::optional<std::uint64_t> size) {
    outputs_->proxy_path.set(path);
    outputs_->proxy_size_bytes.set(size);
  }

  zarvo::testing::TempDir dir_{"zarvo-proxy"};
  std::string a_, b_;
};

TEST_F(ProxyVariantTest, OnlyANonEmptyRegularFileThatProbesAsMediaIsAProxy) {
  const fs::path empty = dir_.path() / "empty.mp4";
  const fs::path text = dir_.path() / "text.mp4";
  std::ofstream(empty).flush();
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // check. This file exists, is regular and is not empty, which leaves the probe as the step that
  // must refuse it.
  std::ofstream(text) << "not a video";
  EXPECT_TRUE(is_valid_proxy_file(a_));
  EXPECT_FALSE(is_valid_proxy_file(dir_.path() / "missing.mp4"));
  EXPECT_FALSE(is_valid_proxy_file(dir_.path()));
  EXPECT_FALSE(is_valid_proxy_file(empty));
  EXPECT_FALSE(is_valid_proxy_file(text));
}

TEST(ProxyProfileTest, AcceptsTheFourNamesExactly) {
  struct Case {
    std::optional<std::string> in;
    const char* out;  // accepted name or error message
  };
  // A missing profile means "balanced", but an empty string is a name like any other and is
  // refused. Letter case counts, so "Balanced" is unknown.
  const Case cases[] = {
      {std::nullopt, "balanced"},
      {"faster", "faster"},
      {"higher_quality", "higher_quality"},
      {"legacy", "legacy"},
      {"Balanced", "Unknown optimized variant profile: Balanced"},
      {"", "Unknown optimized variant profile: "},
  };
  for (const Case& c : cases) {
    auto got = accepted_proxy_profile(c.in);
    EXPECT_EQ(got ? *got : got.error().message(), c.out);
  }
}

TEST_F(ProxyVariantTest, AnUnknownProfileIsRefusedBeforeAnyWrite) {
  stage(a_, 100);
  // A transcription is staged so that the import has something else to write. If the profile were
  // checked late, it would show in the dump.
  outputs_->transcription.set(records::TranscriptionResult{"", {make_segment(0, 1)}});
  auto options = analysis_options();
  options.proxy_profile = "Balanced";
  const std::string before = dump();
  Status status = import(options);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "Failed to persist proxy optimized variant: Unknown optimized variant profile: Balanced");
  EXPECT_EQ(dump(), before);
}

TEST_F(ProxyVariantTest, ReimportingAFileKeepsItsRowAndTheVideoFollowsTheDefault) {
  stage(a_, 1234);
  ZARVO_ASSERT_OK(import(records::IngestionOptions{}));
  const std::string first = text("SELECT id || '|' || created_at FROM video_optimized_variants");
  EXPECT_EQ(text("SELECT profile || '|' || status || '|' || is_default || '|' || codec || '|' || size_bytes "
                 "FROM video_optimized_variants"),
            "balanced|ready|1|h264|1234");
  EXPECT_EQ(text("SELECT proxy_path || '|' || proxy_status || '|' || proxy_size_bytes FROM videos"),
            a_ + "|ready|1234");

  ZARVO_ASSERT_OK(import(records::IngestionOptions{}));
  // The second import finds the row by its file, so the id and the creation time stay the same.
  EXPECT_EQ(text("SELECT id || '|' || created_at FROM video_optimized_variants"), first);

  // A second file takes over the default flag and the first row drops to 0 but is kept. Without a
  // size, both the variant and the video store NULL, so the earlier 1234 does not linger on the
  // video.
  stage(b_, std::nullopt);
  auto options = records::IngestionOptions{};
  options.proxy_profile = "faster";
  ZARVO_ASSERT_OK(import(options));
  EXPECT_THAT(texts("SELECT file_path || '|' || is_default || '|' || profile || '|' || "
                    "COALESCE(size_bytes, 'null') FROM video_optimized_variants ORDER BY file_path"),
              ::testing::ElementsAre(a_ + "|0|balanced|1234", b_ + "|1|faster|null"));
  EXPECT_EQ(text("SELECT proxy_path || '|' || COALESCE(proxy_size_bytes, 'null') FROM videos"), b_ + "|null");
}

TEST_F(ProxyVariantTest, AFailedRecordingAfterTheCommitKeepsTheRowsAndTheEarlierDefault) {
  stage(a_, 1);
  ZARVO_ASSERT_OK(import(records::IngestionOptions{}));
  // Created after the first import, so that file's row is already in. From here on, inserting a
  // variant fails.
  library_.run("CREATE TRIGGER refuse BEFORE INSERT ON video_optimized_variants BEGIN "
               "SELECT RAISE(ABORT, 'no more variants'); END");
  reset_outputs();
  stage(b_, 2);
  outputs_->transcription.set(records::TranscriptionResult{"", {make_segment(0, 1)}});
  Status status = import(analysis_options());
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().message(), HasSubstr("Failed to persist proxy optimized variant: "));
  EXPECT_THAT(status.error().message(), HasSubstr("no more variants"));
  // The transcription was committed before the variant step and survives its failure.
  EXPECT_EQ(text("SELECT COUNT(*) FROM transcriptions"), "1");
  // One transaction: the cleared default flag came back with the rollback.
  EXPECT_EQ(text("SELECT file_path || '|' || is_default FROM video_optimized_variants"), a_ + "|1");
}

TEST_F(ProxyVariantTest, AStagedFileThatFailsTheCheckWritesNoVariant) {
  const fs::path empty = dir_.path() / "empty.mp4";
  std::ofstream(empty).flush();
  stage(empty.string(), 0);
  // A proxy that fails the file check is no error for the import: it succeeds and just skips the
  // variant row.
  ZARVO_ASSERT_OK(import(records::IngestionOptions{}));
  EXPECT_EQ(text("SELECT COUNT(*) FROM video_optimized_variants"), "0");
  // The video row still names the path; its proxy status stays as stored.
  EXPECT_EQ(text("SELECT proxy_path || '|' || COALESCE(proxy_status, 'null') FROM videos"),
            empty.string() + "|none");
}

}  // namespace
}  // namespace zarvo::ingestion::persist::test
