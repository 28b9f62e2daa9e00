/*
 * Checks how ingestion results are gathered, packed and unpacked. Threads fill one shared
 * collector, from_outputs_for_worker copies its state into a bundle with media and provenance
 * facts, and into_outputs turns a bundle of the supported version back into a collector.
 * payload_of packs a collector and keeps just the payload, so collectors can be compared by value.
 * Tests that need real files make them in a TempDir, which lasts as long as its test.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/uuid.h"
#include "platform/host.h"
#include "records/outputs.h"
#include "records/result_bundle.h"

namespace zarvo::records {
namespace {

namespace fs = std::filesystem;

Scene scene(double start, double end) {
  Scene s;
  s.start_time = start;
  s.end_time = end;
  return s;
}

bool is_lower_hex(const std::string& text, std::size_t length) {
  return text.size() == length &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Owns a directory and deletes it with its contents on destruction, so paths from file() must not
// be used after the object is gone. The process id keeps parallel test processes apart, and the
// counter keeps instances in one process apart.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("zarvo-model-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path file(const std::string& name, const std::string& contents) const {
    fs::path p = path_ / name;
    // The temporary stream is closed at the end of this statement, so the contents are written out
    // before the path is returned. Binary mode keeps the file size equal to contents.size(), which
    // the size checks rely on.
    std::ofstream(p, std::ios::binary) << contents;
    return p;
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

IngestionResultPayload payload_of(IngestionOutputs& outputs) {
  return IngestionResultBundle::from_outputs_for_worker(WorkerProvenance::local("local-inline"),
                                                        std::nullopt, "v", "/nonexistent/x.mov",
                                                        IngestionOptions{}, outputs)
      .payload;
}

TEST(OutputsTest, FreshCollectorIsEmpty) {
  auto outputs = IngestionOutputs::create();
  IngestionResultPayload p = payload_of(*outputs);
  EXPECT_EQ(p, IngestionResultPayload{});
  EXPECT_TRUE(p.summary_embedding.empty());
}

TEST(OutputsTest, ConcurrentAppendsFromSeveralThreads) {
  auto outputs = IngestionOutputs::create();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; each thread also
    // keeps its own copy of the collector handle.
    threads.emplace_back([outputs, t] {
      for (int i = 0; i < kPerThread; ++i) {
        outputs->scenes.push_back(scene(double(i), double(i + 1)));
        outputs->candidate_thumbnails.push_back({"c" + std::to_string(t), double(i)});
        outputs->summary.set("summary " + std::to_string(t));
        // A snapshot taken mid-run must see whole values only.
        if (i % 50 == 0) {
          auto bundle = IngestionResultBundle::from_outputs_for_worker(
              WorkerProvenance::local("local-inline"), std::nullopt, "v", "/nonexistent",
              IngestionOptions{}, *outputs);
          // Only an upper bound can be checked here: other threads may have added anything from
          // none to all of their 200 scenes, so the limit is 8 * 200 = 1600.
          EXPECT_LE(bundle.payload.scenes.size(), std::size_t(kThreads * kPerThread));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(outputs->scenes.snapshot().size(), std::size_t(kThreads * kPerThread));
  EXPECT_EQ(outputs->candidate_thumbnails.snapshot().size(), std::size_t(kThreads * kPerThread));
  EXPECT_TRUE(outputs->chapter_thumbnails.snapshot().empty());
  // Any thread may write last, so the text is checked by shape: the eight characters of "summary "
  // plus one digit from 0 to 7 make 9. More than ten threads would break this length.
  std::string summary = outputs->summary.get().value_or("");
  EXPECT_TRUE(summary.size() == 9 && summary.starts_with("summary ")) << summary;
}

TEST(OutputsTest, StageProxyArtifact) {
  TempDir dir;
  auto outputs = IngestionOutputs::create();
  // A failed call must leave both proxy fields unset rather than half filled.
  auto missing = outputs->stage_proxy_artifact(dir.path() / "nope.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(outputs->proxy_path.get(), std::nullopt);
  EXPECT_EQ(outputs->proxy_size_bytes.get(), std::nullopt);

  // The lengths differ, 5 and 3 bytes, so the stored size shows that the second call replaced the
  // first file's values.
  fs::path first = dir.file("a.mp4", "12345");
  fs::path second = dir.file("b.mp4", "123");
  ASSERT_TRUE(outputs->stage_proxy_artifact(first));
  auto staged = outputs->stage_proxy_artifact(second);
  ASSERT_TRUE(staged);
  EXPECT_EQ(*staged, second.string());
  EXPECT_EQ(outputs->proxy_path.get(), second.string());
  EXPECT_EQ(outputs->proxy_size_bytes.get(), 3u);
}

TEST(ResultBundleTest, RoundTripKeepsOutputsAndRefusesOtherVersions) {
  TempDir dir;
  fs::path media = dir.file("m.mov", "abcdef");
  auto outputs = IngestionOutputs::create();
  outputs->scenes.push_back(scene(1.0, 2.0));
  outputs->chapters.push_back(scene(0.0, 5.0));
  outputs->summary_embedding.set({0.5f, 0.25f});
  outputs->proxy_size_bytes.set(77);
  outputs->moment_scene_boundaries.set({3.5, 8.0});
  outputs->speech_activity.set(SpeechActivitySummary{});
  IngestionOptions options;
  options.siglip = true;

  auto bundle = IngestionResultBundle::from_outputs_for_worker(
      WorkerProvenance::local("local-inline"), std::nullopt, "v1", media.string(), options,
      *outputs);
  EXPECT_EQ(bundle.version, 1u);
  EXPECT_EQ(bundle.video_id, "v1");
  EXPECT_EQ(bundle.options, options);
  EXPECT_EQ(bundle.media.size_bytes, 6u);
  EXPECT_EQ(bundle.media.kind, MediaLocatorKind::kLocalPath);
  EXPECT_EQ(bundle.source_fingerprint, local_file_fingerprint(media));
  // The outputs still hold what they held.
  EXPECT_EQ(outputs->scenes.snapshot().size(), 1u);
  EXPECT_EQ(outputs->summary_embedding.get().size(), 2u);
  EXPECT_EQ(bundle.payload.moment_scene_boundaries, (std::vector<double>{3.5, 8.0}));

  // The payload is saved first and the bundle is passed as an lvalue, because the same bundle is
  // reused below with another version.
  IngestionResultPayload expected = bundle.payload;
  auto unpacked = IngestionResultBundle::into_outputs(bundle);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(payload_of(**unpacked), expected);

  // Everything but the version is unchanged, so the refusal can come from that number alone.
  bundle.version = 2;
  auto refused = IngestionResultBundle::into_outputs(std::move(bundle));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Unsupported ingestion result bundle version 2");
}

TEST(ResultBundleTest, MissingMediaGivesLocatorWithoutSizeAndNoFingerprint) {
  auto outputs = IngestionOutputs::create();
  auto bundle = IngestionResultBundle::from_outputs_for_worker(
      WorkerProvenance::local("local-inline"), std::string("job"), "v", "/nonexistent/x.mov",
      IngestionOptions{}, *outputs);
  EXPECT_EQ(bundle.media, (MediaLocator{std::nullopt, "/nonexistent/x.mov", std::nullopt,
                                        MediaLocatorKind::kLocalPath}));
  EXPECT_EQ(bundle.source_fingerprint, std::nullopt);
  EXPECT_EQ(bundle.job_id, "job");
}

TEST(ResultBundleTest, FingerprintDependsOnLengthAndTimeNotContents) {
  TempDir dir;
  fs::path a = dir.file("a", "aaaa");
  fs::path b = dir.file("b", "bbbb");
  // One timestamp goes on all three files. a and b then share length 4 and time but not contents
  // or name, and must match; c has length 5 and must not.
  auto when = fs::file_time_type::clock::now();
  fs::last_write_time(a, when);
  fs::last_write_time(b, when);
  auto fa = local_file_fingerprint(a);
  ASSERT_TRUE(fa);
  EXPECT_TRUE(is_lower_hex(*fa, 64)) << *fa;
  EXPECT_EQ(fa, local_file_fingerprint(b));
  fs::path c = dir.file("c", "ccccc");
  fs::last_write_time(c, when);
  EXPECT_NE(fa, local_file_fingerprint(c));
}

TEST(ResultBundleTest, ProvenanceUsesHostFacts) {
  WorkerProvenance p = WorkerProvenance::local("local-inline");
  std::string prefix = "zarvo-" + std::to_string(::getpid()) + "-";
  // This must be an ASSERT: substr below throws if the id is shorter than the prefix.
  ASSERT_TRUE(p.worker_id.starts_with(prefix)) << p.worker_id;
  EXPECT_TRUE(base::is_valid_uuid(p.worker_id.substr(prefix.size()))) << p.worker_id;
  EXPECT_EQ(p.executor, "local-inline");
  EXPECT_EQ(p.worker_version, "0.1.0");
  EXPECT_EQ(p.os, platform::host_os());
  EXPECT_EQ(p.arch, platform::host_arch());
  EXPECT_GT(p.produced_at_ms, 1600000000000);
  // Both ids share the process prefix, so the UUID part is what has to differ.
  EXPECT_NE(p.worker_id, WorkerProvenance::local("local-inline").worker_id);
}

}  // namespace
}  // namespace zarvo::records
