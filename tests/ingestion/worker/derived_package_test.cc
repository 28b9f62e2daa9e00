/*
 * Builds derived packages, zip archives with a JSON manifest, and checks how they are parsed,
 * matched to a request and unpacked. The fixture writes a package and then a provenance record
 * holding its path and digest; resolving that record yields a package, no package, or an error,
 * and the tests keep these three apart. The provenance has to be made after the archive, because
 * it hashes the file. Artifacts are unpacked beside the archive, so later calls in a test see the
 * files left by earlier ones.
 */
#include "records/derived_package.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "base/hash.h"
#include "ingestion/worker/derived_staging.h"
#include "records/result_bundle.h"
#include "worker_test_support.h"

namespace zarvo::ingestion::worker {
namespace {

using records::DerivedArtifact;
using ::testing::HasSubstr;

// The name goes into the archive as given, so it can differ from the path in the manifest.
struct Entry {
  std::string name;
  std::string bytes;
};

// Replaces whatever archive is at `path`, which lets one test stage several packages in turn.
// Entries are stored uncompressed by default, so their bytes appear literally in the file.
void write_zip(const std::filesystem::path& path, const std::vector<Entry>& entries,
               bool store = true) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const Entry& entry : entries) {
    // The final 0 tells libzip not to free the buffer. It borrows the bytes and reads them at
    // `zip_close`, so `entries` must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    ASSERT_NE(source, nullptr);
    // On success the archive takes over the source, so it is not freed here.
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
    ASSERT_GE(index, 0) << zip_strerror(archive);
    if (store) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  // The file is written at this point, so write errors show up here and not in the calls above.
  ASSERT_EQ(zip_close(archive), 0);
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Describes one manifest entry together with its content. The defaults give an audio segment for
// transcription, so most tests pass only a path and bytes.
struct ArtifactSpec {
  ArtifactSpec(std::string path, std::string bytes, std::string role = "audio_segment",
               std::string family = "transcription", std::optional<std::int64_t> size = {})
      : path(std::move(path)),
        bytes(std::move(bytes)),
        role(std::move(role)),
        family(std::move(family)),
        size(size) {}
  std::string path;
  std::string bytes;
  std::string role;
  std::string family;
  // Setting it makes the manifest claim a size that the content does not have, while the digest
  // stays that of the real bytes.
  std::optional<std::int64_t> size;  // the real size when absent
};

// Returns the manifest as compact text. `ordered_json` keeps the fields in the order written here,
// and the tests that edit this text by search and replace depend on that order and on the missing
// spaces.
std::string manifest_json(const std::string& video_id, const std::string& fingerprint,
                          const std::vector<ArtifactSpec>& artifacts, std::uint32_t version = 1) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  int n = 0;
  for (const ArtifactSpec& a : artifacts) {
    list.push_back({{"artifactId", fmt::format("a{}", n++)},
                    {"role", a.role},
                    {"relativePath", a.path},
                    {"mediaType", "audio/wav"},
                    {"taskFamilies", {a.family}},
                    {"momentId", "m1"},
                    {"startSeconds", 0.0},
                    {"sizeBytes", a.size.value_or(static_cast<std::int64_t>(a.bytes.size()))},
                    {"sha256", base::sha256_hex(a.bytes)}});
  }
  // The single moment runs to 120.004 s against a duration of 120.0 s. That counts as covering the
  // whole video, so the range does not stand in the way of resolving.
  nlohmann::ordered_json manifest = {
      {"packageVersion", version},
      {"packageId", "pkg"},
      {"createdAtMs", 1},
      {"source",
       {{"videoId", video_id},
        {"sourceFingerprint", fingerprint},
        {"originalSizeBytes", 10},
        {"durationSeconds", 120.0}}},
      {"moments",
       {{{"momentId", "m1"},
         {"startSeconds", 0.0},
         {"endSeconds", 120.004},
         {"taskFamilies", {"transcription"}}}}},
      {"artifacts", list},
      {"taskBatches", nlohmann::ordered_json::array()},
      {"cloudExecutableTaskFamilies", nlohmann::ordered_json::array()},
      {"deferredTaskFamilies", nlohmann::ordered_json::array()},
      {"localReuseSupported", true}};
  return manifest.dump();
}

class DerivedPackageTest : public ::testing::Test {
 protected:
  DerivedPackageTest() {
    std::filesystem::create_directories(dir_ / "pkg");
    std::ofstream(dir_ / "video.mov") << "video";
    // Taken from a real file and then used in the manifest, the provenance and the resolve call,
    // so the three agree unless a test changes one.
    fingerprint_ = records::local_file_fingerprint(dir_ / "video.mov").value_or("");
    // Transcription is the requested task and matches the default family of the artifacts.
    options_.transcription = true;
    options_.long_video_enrichment = false;
    options_.auto_tag_speakers = false;
  }

  // A package with the given artifacts (entries named as their paths unless
  // `entries` is given) and its provenance.
  std::string stage(const std::vector<ArtifactSpec>& artifacts,
                    std::optional<std::vector<Entry>> entries = std::nullopt) {
    // Given `entries` replace the artifact files but not the manifest, so the archive can lack a
    // file that its manifest names.
    std::vector<Entry> files;
    files.push_back({"manifest.json", manifest_json("v1", fingerprint_, artifacts)});
    if (entries) {
      files.insert(files.end(), entries->begin(), entries->end());
    } else {
      for (const ArtifactSpec& a : artifacts) files.push_back({a.path, a.bytes});
    }
    write_zip(package(), files);
    // Must follow the write, since it hashes the archive now on disk. A record made earlier would
    // carry the previous digest.
    return provenance();
  }
  std::filesystem::path package() const { return dir_ / "pkg" / "package.zip"; }
  // Describes the archive as it is at the time of the call. Tests that rewrite or damage the
  // archive call this again to get a matching digest.
  std::string provenance() const {
    return nlohmann::json{
        {"source", "derived_staging"},
        {"packageVersion", 1},
        {"sourceFingerprint", fingerprint_},
        {"packagePath", package().string()},
        {"packageSha256",
         base::hash_file_hex(package(), base::HashAlgorithm::kSha256).value_or("")}}
        .dump();
  }
  Result<std::optional<records::ResolvedDerivedIngestionPackage>> resolve(const std::string& prov) {
    return resolve_package_from_provenance(prov, "v1", fingerprint_, options_);
  }
  // Expects an error and returns its message. A successful result, even one without a package, is
  // reported as a failure and gives an empty string.
  std::string error_of(const std::string& prov) {
    auto result = resolve(prov);
    EXPECT_FALSE(result) << "resolved";
    return result ? std::string() : result.error().message();
  }
  // Searches subfolders as well, because artifacts may be unpacked below `pkg`.
  std::vector<std::string> temp_files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "pkg")) {
      if (e.path().filename().string().starts_with(".tmp-")) out.push_back(e.path().string());
    }
    return out;
  }

  testing::ScratchDir dir_;
  std::string fingerprint_;
  records::IngestionOptions options_;
};

TEST(DerivedManifest, StrictReadingAndSafePaths) {
  const std::string good = manifest_json("v1", "fp", {{"a/b.wav", "xy"}});
  ASSERT_TRUE(records::parse_derived_manifest(good));
  // Edits a copy of the good text, at the first match only. The check on `find` matters: with a
  // misspelt pattern the unchanged text would parse and could pass an acceptance test.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return records::parse_derived_manifest(text);
  };
  // An unknown field is ignored, while a repeated or a missing one is an error that names the
  // field.
  EXPECT_TRUE(with("\"packageId\"", "\"extra\":1,\"packageId\""));
  EXPECT_THAT(with("\"packageId\"", "\"packageVersion\":1,\"packageId\"").error().message(),
              HasSubstr("duplicate field `packageVersion`"));
  EXPECT_THAT(with(",\"deferredTaskFamilies\":[]", "").error().message(),
              HasSubstr("missing field `deferredTaskFamilies`"));
  EXPECT_FALSE(with("\"packageVersion\":1", "\"packageVersion\":-1"));
  // Drops the artifact's moment id. `sizeBytes` is part of the pattern because the moment's own
  // entry, which comes earlier in the text, has the same two leading fields.
  EXPECT_FALSE(with("\"momentId\":\"m1\",\"startSeconds\":0.0,\"sizeBytes\"",
                    "\"startSeconds\":0.0,\"sizeBytes\""));
  // An explicit null is accepted here and read as no value.
  auto nulls = with("\"durationSeconds\":120.0", "\"durationSeconds\":null");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->source.duration_seconds, std::nullopt);

  struct Case {
    const char* text;
    const char* normalised;  // null: rejected
  };
  // Empty parts, inner dots and a trailing slash are removed, so `a//./b.wav/` becomes `a/b.wav`.
  // A leading dot or a parent step is refused, even in `a/../x`, which would stay inside the root.
  const Case cases[] = {
      {"a/b.wav", "a/b.wav"}, {"a//./b.wav/", "a/b.wav"}, {"../x", nullptr}, {"a/../x", nullptr},
      {"/abs", nullptr},      {"./a", nullptr},           {"  ", nullptr},   {"", nullptr}};
  for (const Case& c : cases) {
    auto path = records::safe_relative_path(c.text);
    if (c.normalised) {
      ASSERT_TRUE(path) << c.text;
      EXPECT_EQ(path->string(), c.normalised);
    } else {
      EXPECT_FALSE(path) << c.text;
    }
  }
}

TEST(DerivedManifest, RangeCoverage) {
  records::DerivedIngestionPackage manifest;
  manifest.source.duration_seconds = 120.0;
  // The end must lie close to the requested one, not merely reach it: 0.004 s past 120.0 is
  // accepted, while 0.02 s past is not.
  manifest.moments = {{"m", 0.0, 120.004, {}}};
  records::IngestionOptions options;
  EXPECT_TRUE(records::package_covers_requested_range(manifest, options));
  manifest.moments[0].end_seconds = 120.02;
  EXPECT_FALSE(records::package_covers_requested_range(manifest, options));
  // With the duration unknown, a request without an end cannot be matched by a moment that has
  // one. The open-ended moment added next does match, and its start of 0.005 s still counts as
  // zero.
  manifest.source.duration_seconds.reset();
  EXPECT_FALSE(records::package_covers_requested_range(manifest, options));
  manifest.moments.push_back({"open", 0.005, std::nullopt, {}});
  EXPECT_TRUE(records::package_covers_requested_range(manifest, options));
  // A negative start is treated like the beginning of the video, so the moment starting at 0.005 s
  // covers it.
  options.time_range = records::TimeRange{-5, std::nullopt};
  EXPECT_TRUE(records::package_covers_requested_range(manifest, options));
  // Chapters and faces alone never reuse a package.
  records::IngestionOptions chapters;
  chapters.chapters = true;
  chapters.face_detection = true;
  std::vector<DerivedArtifact> artifacts(1);
  artifacts[0].role = "audio_segment";
  // The artifact lists chapters as a family, so the refusal below depends on which tasks are
  // requested and not on a missing label.
  artifacts[0].task_families = {"transcription", "chapters"};
  EXPECT_FALSE(records::package_has_reusable_artifact_for_requested_tasks(artifacts, chapters));
  chapters.transcription = true;
  EXPECT_TRUE(records::package_has_reusable_artifact_for_requested_tasks(artifacts, chapters));
}

TEST_F(DerivedPackageTest, ResolvesExtractsAndServesArtifacts) {
  const std::string prov = stage({{"audio/a.wav", "first"},
                                  {"audio/b.wav", "second"},
                                  {"frames/f.jpg", "frame", "visual_frame", "visualSearch"}});
  auto resolved = resolve(prov);
  ASSERT_TRUE(resolved) << resolved.error().message();
  ASSERT_TRUE(*resolved);
  // Two layers are removed: the result, which may hold an error, and the optional, which may hold
  // no package.
  const auto& package = **resolved;
  EXPECT_EQ(read_all(dir_ / "pkg" / "audio" / "a.wav"), "first");
  EXPECT_EQ(package.artifact_root, dir_ / "pkg");
  // Both audio files serve transcription; the first in manifest order is returned.
  auto audio = package.audio_artifact_for_task("transcription");
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->path, dir_ / "pkg" / "audio" / "a.wav");
  EXPECT_EQ(package.visual_frame_artifacts_for_task("visualSearch").size(), 1u);
  EXPECT_TRUE(package.has_visual_frames_for_task("visualSearch"));
  // None of the artifacts lists this family, so the lookup comes back empty.
  EXPECT_FALSE(package.audio_artifact_for_task("soundSearch"));
  // Deleted files are left out; the next audio segment stands in.
  std::filesystem::remove(dir_ / "pkg" / "audio" / "a.wav");
  std::filesystem::remove(dir_ / "pkg" / "frames" / "f.jpg");
  // The package was resolved before the files were deleted, so the lookup has to check the disk
  // when it is called.
  EXPECT_EQ(package.audio_artifact_for_task("transcription")->path,
            dir_ / "pkg" / "audio" / "b.wav");
  EXPECT_FALSE(package.has_visual_frames_for_task("visualSearch"));
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(DerivedPackageTest, ProvenanceThatDoesNotQualifyGivesNoPackage) {
  stage({{"a.wav", "x"}});
  auto base = nlohmann::json::parse(provenance());
  // Applies one change to a valid record and returns true if resolving succeeds without a package.
  // An error is reported separately, so it cannot pass for that outcome.
  auto without = [&](auto change) {
    nlohmann::json p = base;
    change(p);
    auto result = resolve(p.dump());
    EXPECT_TRUE(result) << result.error().message();
    return result && !*result;
  };
  // Equal in value to 1, but stored as a JSON float, which is not accepted as a version.
  EXPECT_TRUE(without([](nlohmann::json& p) { p["packageVersion"] = 1.0; }));
  EXPECT_TRUE(without([](nlohmann::json& p) { p["packagePath"] = "   "; }));
  // The path is not trimmed: one leading space in front of the right path is enough to give no
  // package.
  EXPECT_TRUE(without(
      [](nlohmann::json& p) { p["packagePath"] = " " + p["packagePath"].get<std::string>(); }));
  EXPECT_TRUE(without([](nlohmann::json& p) { p.erase("packageSha256"); }));
  // The same digest in upper case does not match, because the comparison is case-sensitive.
  EXPECT_TRUE(without([](nlohmann::json& p) {
    std::string digest = p["packageSha256"];
    // `std::toupper` is defined only for values that fit an unsigned char (or EOF), hence the
    // inner cast.
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    p["packageSha256"] = digest;
  }));
  EXPECT_TRUE(without([](nlohmann::json& p) { p["sourceFingerprint"] = "other"; }));
  // Text that is not JSON is an error, unlike the well-formed records above that merely do not
  // qualify.
  EXPECT_EQ(error_of("{not json"), "failed to parse derived package provenance");
}

TEST_F(DerivedPackageTest, RefusesUnsafeCorruptOversizedAndMissingEntries) {
  EXPECT_EQ(error_of(stage({{"ok.wav", "x"}, {"../x", "y"}})),
            "unsafe derived artifact path: ../x");
  // This is where `../x` would land when joined to the `pkg` folder.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
  EXPECT_EQ(error_of(stage({{"/abs", "y"}})), "unsafe derived artifact path: /abs");

  // Archive names are matched exactly, so `./a.wav` does not serve the artifact `a.wav`.
  EXPECT_EQ(error_of(stage({{"a.wav", "x"}}, std::vector<Entry>{{"./a.wav", "x"}})),
            fmt::format("derived package {} is missing artifact a.wav", package().string()));

  // An entry that inflates past its manifest size is cut off, not copied whole.
  const std::string big(3u << 20, 'z');
  // The content has 3 * 1048576 = 3145728 bytes and the manifest says 10. The digest is that of
  // the full content, so the size is the only thing wrong.
  EXPECT_THAT(error_of(stage({{"big.wav", big, "audio_segment", "transcription", 10}})),
              HasSubstr("failed to copy derived artifact big.wav"));
  EXPECT_TRUE(temp_files().empty());

  // A flipped byte of stored data fails the CRC check.
  std::filesystem::remove_all(dir_ / "pkg" / "c.wav");
  stage({{"c.wav", "payload-bytes-to-flip"}});
  // The search works because the entry is stored uncompressed.
  std::string bytes = read_all(package());
  const auto at = bytes.find("payload-bytes-to-flip");
  ASSERT_NE(at, std::string::npos);
  // Replacing one byte keeps the length, so the offsets in the archive remain valid and only the
  // content is damaged.
  bytes[at] = 'P';
  std::ofstream(package(), std::ios::binary | std::ios::trunc) << bytes;
  // A new provenance record is made for the damaged archive, so its digest matches and the failure
  // comes from reading the entry.
  EXPECT_THAT(error_of(provenance()), HasSubstr("failed to copy derived artifact c.wav"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pkg" / "c.wav"));
  EXPECT_TRUE(temp_files().empty());

  // A file in place with other content is reported and left alone.
  std::ofstream(dir_ / "pkg" / "d.wav") << "Q";
  // Both contents are one byte long, so size alone cannot tell them apart.
  EXPECT_EQ(error_of(stage({{"d.wav", "q"}})),
            fmt::format("derived artifact exists with unexpected content: {}",
                        (dir_ / "pkg" / "d.wav").string()));
  EXPECT_EQ(read_all(dir_ / "pkg" / "d.wav"), "Q");
}

TEST_F(DerivedPackageTest, EmptyArtifactsAndFilesAlreadyInPlace) {
  // The manifest and the entry agree on zero bytes, so it is the emptiness itself that is refused
  // on extraction.
  EXPECT_THAT(error_of(stage({{"empty.wav", ""}})), HasSubstr("derived artifact is empty: "));
  EXPECT_TRUE(temp_files().empty());
  // Once in place with the right digest, an empty artifact passes.
  std::ofstream(dir_ / "pkg" / "empty.wav").close();
  // This call also unpacks `kept.wav`, which the timestamp check below relies on.
  auto resolved = resolve(stage({{"empty.wav", ""}, {"kept.wav", "keep"}}));
  ASSERT_TRUE(resolved) << resolved.error().message();
  ASSERT_TRUE(*resolved);
  // A file already in place is neither extracted nor rewritten.
  const auto kept = dir_ / "pkg" / "kept.wav";
  const auto before = std::filesystem::last_write_time(kept);
  // Moving the time back an hour makes a rewrite visible even where file times are coarse. It is
  // then read back, as the file system may round it.
  std::filesystem::last_write_time(kept, before - std::chrono::hours(1));
  const auto marked = std::filesystem::last_write_time(kept);
  ASSERT_TRUE(resolve(provenance()));
  EXPECT_EQ(std::filesystem::last_write_time(kept), marked);
}

// A `manifest.json` beside the archive takes precedence over the one inside it.
TEST_F(DerivedPackageTest, SidecarManifestWins) {
  const std::string prov = stage({{"a.wav", "x"}});
  std::ofstream(dir_ / "pkg" / "manifest.json") << "{broken";
  // The archive still holds a valid manifest, so the error shows that there is no fallback to it.
  EXPECT_THAT(error_of(prov), HasSubstr("failed to parse derived package manifest"));
  std::ofstream(dir_ / "pkg" / "manifest.json", std::ios::trunc)
      << manifest_json("v1", fingerprint_, {{"side.wav", "s"}});
  // The inner manifest names `a.wav`, which this archive does not contain, so following it would
  // fail. Only the manifest beside the archive leads to `side.wav`.
  write_zip(package(), {{"manifest.json", manifest_json("v1", fingerprint_, {{"a.wav", "x"}})},
                        {"side.wav", "s"}});
  auto resolved = resolve(provenance());
  ASSERT_TRUE(resolved && *resolved);
  EXPECT_EQ((*resolved)->manifest.artifacts[0].relative_path, "side.wav");
}

TEST_F(DerivedPackageTest, TwoProcessesMaterialiseOnePackage) {
  std::vector<ArtifactSpec> artifacts;
  // Each file has its own letter and length, from 50000 to 50019 bytes, so mixed-up or cut content
  // would show.
  for (int i = 0; i < 20; ++i)
    artifacts.push_back({fmt::format("seg/{}.wav", i), std::string(50000 + i, 'a' + i % 26)});
  // Made before the fork, so both processes resolve the same record against the same archive.
  const std::string prov = stage(artifacts);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code. `_exit` skips destructors and exit handlers, so the
  // child does not run the fixture's cleanup while the parent is still working in the folder.
  if (child == 0) {
    auto result = resolve(prov);
    ::_exit(result && *result ? 0 : 1);
  }
  auto mine = resolve(prov);
  int status = 0;
  // Waiting comes before the file checks, because until the child has ended its temporary files
  // could still be there.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(mine) << mine.error().message();
  ASSERT_TRUE(*mine);
  for (const ArtifactSpec& a : artifacts) EXPECT_EQ(read_all(dir_ / "pkg" / a.path), a.bytes);
  EXPECT_TRUE(temp_files().empty());
}

}  // namespace
}  // namespace zarvo::ingestion::worker
