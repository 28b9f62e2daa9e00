/*
 * Checks face clustering from the matching arithmetic up to an engine that keeps its clusters on
 * disk. One cluster is described twice, as a struct and as hand-laid archive bytes, and the
 * archive test converts in both directions between them. The engine tests share a temporary folder
 * through their fixture: each open() builds a new engine over whatever files lie there, so
 * reopening shows what was really saved. An older JSON file can sit beside the archive, and the
 * tests fix when it is read, ignored or replaced. The last test reaches the engine through the
 * application handle instead of a given folder.
 */
#include "perception/face_clustering.h"

#include <cmath>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json/dump.h"
#include "platform/shell/app_handle.h"
#include "storage/archive_writer.h"
#include "storage/file_io.h"
#include "storage/temp_dir.h"

namespace zarvo::perception {
namespace {

namespace fs = std::filesystem;
using storage::testing::entries;
using storage::testing::read_text;
using storage::testing::write_text;

TEST(ClusterMatching, ThresholdsAndRadius) {
  struct Case {
    std::optional<float> quality;
    float threshold;
  };
  // The threshold rises with quality: 0.67 for 0.1 and 0.3, 0.72 for 0.55, 0.77 from the two high
  // values. A missing quality has its own 0.71, while NaN counts as present and gets the lowest
  // step.
  const Case cases[] = {{0.3f, 0.67f}, {0.1f, 0.67f}, {0.55f, 0.72f}, {0.9f, 0.77f},
                        {0.8f, 0.77f}, {std::nullopt, 0.71f}, {NAN, 0.67f}};
  for (const Case& c : cases) {
    EXPECT_NEAR(cluster_threshold(c.quality), c.threshold, 1e-6f) << c.quality.value_or(-1.0f);
  }
  FaceCluster single;
  single.member_count = 1;
  // A single member has no spread to go by, so the radius is 1 - threshold: 1 - 0.72 = 0.28.
  EXPECT_NEAR(acceptance_radius(single, 0.72f), 0.28f, 1e-6f);
  FaceCluster tight;
  tight.member_count = 5;
  tight.sum_sq_dist = 0.0f;
  // Five members with no spread give 0.22, slightly tighter than the 1 - 0.77 = 0.23 of a single
  // member.
  EXPECT_NEAR(acceptance_radius(tight, 0.77f), 0.22f, 1e-6f);  // the floor
  tight.sum_sq_dist = NAN;
  // A NaN spread must not reach the result, since comparisons with it would be false; the radius
  // goes back to 1 - 0.72.
  EXPECT_NEAR(acceptance_radius(tight, 0.72f), 0.28f, 1e-6f);
  // Vectors of unequal length or without length count as unrelated, not as an error. This is what
  // keeps such faces out of existing clusters in the engine test below.
  EXPECT_EQ(cosine_similarity({1, 0}, {1, 0, 0}), 0.0f);
  EXPECT_EQ(cosine_similarity({0, 0}, {1, 0}), 0.0f);
  EXPECT_NEAR(cosine_similarity({1, 1}, {2, 2}), 1.0f, 1e-6f);
}

// One cluster with an inline id, name and face id and a long source path.
FaceCluster golden_cluster() {
  FaceCluster c;
  c.id = "abc";
  c.name = "Ann";
  c.centroid = {1.0f, 0.5f};
  c.member_count = 1;
  // The path is 21 bytes, too long for the 8-byte text field, so it is stored elsewhere and
  // referred to by offset.
  c.members = {{"f1", "/videos/long-name.mp4", 2.5}};
  c.created_at = 10;
  c.last_updated_at = 20;
  c.sum_sq_dist = 0.05f;
  return c;
}

// Lays out the archive by hand: the data referred to comes first, then the member record, the
// cluster record and, in the last 8 bytes, the root list. The vector starts zeroed, so the gaps,
// such as bytes 29 to 31 after the path, are zero, and the byte comparison covers them too.
std::vector<std::byte> golden_bytes() {
  std::vector<std::byte> b(128);
  auto put = [&](std::size_t at, const auto& v) { std::memcpy(b.data() + at, &v, sizeof(v)); };
  // Short text sits in the field itself with its length in the eighth byte, which leaves room for
  // at most 7 characters.
  auto inline_text = [&](std::size_t at, std::string_view t) {
    std::memcpy(b.data() + at, t.data(), t.size());
    b[at + 7] = static_cast<std::byte>(t.size());
  };
  put(0, 1.0f);
  put(4, 0.5f);
  std::memcpy(b.data() + 8, "/videos/long-name.mp4", 21);
  // member record at 32
  inline_text(32, "f1");
  // Long text stores its length and then a signed offset counted from the start of this field: 8 -
  // 40 = -32 leads back to the path.
  put(40, std::uint32_t{21});
  put(44, std::int32_t{8 - 40});
  put(48, 2.5);
  // cluster record at 56
  inline_text(56, "abc");
  // A list is an offset followed by a count, and the offset counts from where it is itself stored:
  // 0 - 64 for the two centroid floats, 32 - 72 for the one member.
  put(64, std::int32_t{0 - 64});
  put(68, std::uint32_t{2});
  put(72, std::int32_t{32 - 72});
  put(76, std::uint32_t{1});
  put(80, std::uint64_t{10});
  put(88, std::uint64_t{20});
  put(96, std::uint32_t{1});
  put(100, 0.05f);
  // Marks the optional name as present. The text itself begins at 108, after three bytes of
  // padding.
  b[104] = std::byte{1};
  inline_text(108, "Ann");
  // root list
  put(120, std::int32_t{56 - 120});
  put(124, std::uint32_t{1});
  return b;
}

TEST(ClusterArchive, GoldenBytesWrittenAndReadBack) {
  storage::testing::TempDir dir;
  const fs::path path = dir.path() / "clusters.rkyv";
  ASSERT_TRUE(storage::save_to_archive(path, std::vector<FaceCluster>{golden_cluster()}));
  const std::string written = read_text(path);
  const std::vector<std::byte> expected = golden_bytes();
  ASSERT_EQ(written.size(), expected.size());
  EXPECT_EQ(std::memcmp(written.data(), expected.data(), expected.size()), 0);

  storage::AlignedBuffer aligned(expected.begin(), expected.end());
  auto read = read_cluster_archive(aligned);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0], golden_cluster());

  // A presence tag other than 0 or 1, a reference outside the file.
  for (auto [at, value] : {std::pair<std::size_t, std::byte>{104, std::byte{2}},
                           {124, std::byte{9}}, {36 + 3, std::byte{0x20}}}) {
    // Each case changes one byte of a fresh copy: the name's tag to 2, the root count to 9 where
    // there is room for one cluster, and byte 39, the length of the inline "f1", to 0x20.
    storage::AlignedBuffer damaged = aligned;
    damaged[at] = value;
    EXPECT_FALSE(read_cluster_archive(damaged)) << at;
  }
}

class ClusteringEngineTest : public ::testing::Test {
 protected:
  std::unique_ptr<ClusteringEngine> open() {
    ClusteringOptions options;
    options.out = &out_;
    // A fixed clock lets the tests compare created_at with 1000.
    options.now = [] { return std::uint64_t{1000}; };
    return ClusteringEngine::open_in(dir_.path(), options);
  }
  fs::path archive() const { return dir_.path() / kFaceClusterArchiveName; }
  fs::path legacy() const { return dir_.path() / kLegacyFaceClusterFileName; }

  storage::testing::TempDir dir_;
  std::ostringstream out_;
};

std::string legacy_cluster(const std::string& id, std::vector<float> centroid, int count) {
  // The member list is empty whatever `count` says, and `extra` is a key the loader has to put up
  // with.
  nlohmann::json c = {{"id", id},           {"centroid", centroid},     {"member_count", count},
                      {"members", nlohmann::json::array()},           {"created_at", 1},
                      {"last_updated_at", 2}, {"sum_sq_dist", 0.05}, {"extra", true}};
  return c.dump();
}

TEST_F(ClusteringEngineTest, CreatesJoinsAndPersists) {
  auto engine = open();
  auto first = engine->add_face({1.0f, 0.0f, 0.0f}, "/v/a.mp4", "face-1", 1.5, 0.9f);
  EXPECT_EQ(first.update.event, "created");
  EXPECT_EQ(first.update.size, 1u);
  EXPECT_EQ(first.cluster_id, first.update.cluster_id);
  EXPECT_EQ(json::dump(cluster_update_json(first.update)),
            "{\"cluster_id\":\"" + first.cluster_id +
                "\",\"event\":\"created\",\"size\":1,\"recent_member\":{\"face_id\":\"face-1\","
                "\"source_path\":\"/v/a.mp4\",\"timestamp\":1.5}}");
  // Unit length, since 0.95² + 0.3122499² = 1, so its similarity to the first face is 0.95. That
  // passes the 0.77 asked for at quality 0.9.
  auto near = engine->add_face({0.95f, 0.3122499f, 0.0f}, "/v/a.mp4", "face-2", 2.0, 0.9f);
  EXPECT_EQ(near.update.event, "updated");
  EXPECT_EQ(near.cluster_id, first.cluster_id);
  EXPECT_EQ(near.update.size, 2u);
  // A different length or a zero vector never joins.
  EXPECT_EQ(engine->add_face({1.0f, 0.0f}, "/v", "face-3", 0, {}).update.event, "created");
  EXPECT_EQ(engine->add_face({0.0f, 0.0f, 0.0f}, "/v", "face-4", 0, {}).update.event, "created");

  auto clusters = engine->clusters();
  ASSERT_EQ(clusters.size(), 3u);
  float norm = 0;
  for (float v : clusters[0].centroid) norm += v * v;
  // The plain mean of the two faces has a squared length of (2 + 2 * 0.95) / 4 = 0.975, so this
  // fails unless the centroid is scaled back to unit length.
  EXPECT_NEAR(norm, 1.0f, 1e-5f);
  // A new cluster starts at 0.05, and the second face adds the square of its distance, 1 - 0.95 =
  // 0.05: 0.0525 in total.
  EXPECT_NEAR(clusters[0].sum_sq_dist, 0.05f + 0.05f * 0.05f, 1e-5f);
  EXPECT_EQ(clusters[0].members.size(), 2u);
  EXPECT_EQ(clusters[0].created_at, 1000u);

  auto reopened = open();
  // No save was asked for, so each change must have been written by add_face itself.
  EXPECT_EQ(reopened->clusters(), clusters);
  EXPECT_NE(out_.str().find("Loading face clusters from " + archive().string()), std::string::npos);
}

TEST_F(ClusteringEngineTest, AmbiguousCandidatesStartANewCluster) {
  // The third components complete unit vectors, which makes the similarities to the probe (1, 0,
  // 0) exactly the first components, 0.9 and 0.88.
  const float s1 = std::sqrt(1.0f - 0.81f), s2 = std::sqrt(1.0f - 0.7744f);
  for (int second_count : {2, 1}) {
    write_text(legacy(), "[" + legacy_cluster("c1", {0.9f, s1, 0.0f}, 2) + "," +
                             legacy_cluster("c2", {0.88f, 0.0f, s2}, second_count) + "]");
    std::error_code ec;
    // The archive left by the first round would otherwise be loaded in place of the new JSON.
    fs::remove(archive(), ec);
    auto engine = open();
    ASSERT_EQ(engine->clusters().size(), 2u);
    auto added = engine->add_face({1.0f, 0.0f, 0.0f}, "/v", "f", 0, 0.9f);
    // With two members in both clusters, a lead of 0.02 is too small to choose and a new cluster
    // starts. When the runner-up has a single member, the same lead is enough and c1 takes the
    // face.
    if (second_count == 2) {
      EXPECT_EQ(added.update.event, "created");
    } else {
      EXPECT_EQ(added.update.event, "updated");
      EXPECT_EQ(added.cluster_id, "c1");
    }
  }
}

TEST_F(ClusteringEngineTest, MigratesTheLegacyFileOnce) {
  write_text(legacy(), "[" + legacy_cluster("c1", {1.0f, 0.0f}, 1) + "]");
  auto engine = open();
  EXPECT_NE(out_.str().find("Migrating face clusters from JSON to RKYV...\n"), std::string::npos);
  ASSERT_EQ(engine->clusters().size(), 1u);
  EXPECT_EQ(engine->clusters()[0].id, "c1");
  EXPECT_TRUE(fs::exists(archive()));
  write_text(legacy(), "[]");  // no longer read
  out_.str("");
  EXPECT_EQ(open()->clusters().size(), 1u);
  EXPECT_EQ(out_.str().find("Migrating"), std::string::npos);

  // A repeated key fails the whole parse: an empty archive is written.
  fs::remove(archive());
  std::string dup = legacy_cluster("c1", {1.0f}, 1);
  // Position 1 is just behind the opening brace, so the object now holds "id" twice.
  dup.insert(1, "\"id\":\"x\",");
  write_text(legacy(), "[" + dup + "]");
  EXPECT_TRUE(open()->clusters().empty());
  EXPECT_TRUE(fs::exists(archive()));
}

TEST_F(ClusteringEngineTest, DamagedArchiveIsKeptAsideAndTheLegacyFileUnused) {
  write_text(archive(), "not an archive at all");
  write_text(legacy(), "[" + legacy_cluster("c1", {1.0f, 0.0f}, 1) + "]");
  auto engine = open();
  EXPECT_TRUE(engine->clusters().empty());
  EXPECT_NE(out_.str().find("Failed to load rkyv clusters: "), std::string::npos);
  EXPECT_EQ(read_text(archive()), "not an archive at all");  // untouched until a save
  // The first save moves the damaged file to a name with a suffix before it writes the new
  // archive, so the folder then holds three files.
  engine->add_face({1.0f, 0.0f}, "/v", "f", 0, {});
  std::vector<std::string> names = entries(dir_.path());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "face_clusters.json");
  EXPECT_EQ(names[1], "face_clusters.rkyv");
  EXPECT_EQ(names[2].rfind("face_clusters.rkyv.damaged-", 0), 0u);
  EXPECT_EQ(read_text(dir_.path() / names[2]), "not an archive at all");
  // Just the face added above: c1 from the JSON file did not come in at any point.
  EXPECT_EQ(open()->clusters().size(), 1u);
}

TEST(ClusteringEngineCreate, UsesTheActiveWorkspaceElseFails) {
  storage::testing::TempDir dir;
  auto app = platform::shell::AppHandle::for_test({.app_data = dir.path() / "data"});
  std::ostringstream out;
  auto engine = ClusteringEngine::create(app, {&out, {}});
  ASSERT_TRUE(engine) << engine.error().message();
  const fs::path folder = (*engine)->archive_path().parent_path();
  EXPECT_EQ(folder.parent_path(), dir.path() / "data" / "workspaces");
  EXPECT_TRUE(fs::is_directory(folder / "faces"));
  (*engine)->add_face({1.0f}, "/v", "f", 0, {});
  EXPECT_TRUE(fs::exists(folder / kFaceClusterArchiveName));

  auto rootless = platform::shell::AppHandle::for_test({});
  auto failed = ClusteringEngine::create(rootless, {&out, {}});
  ASSERT_FALSE(failed);
  // rfind with position 0 is a prefix test; the text after the colon is left open.
  EXPECT_EQ(failed.error().message().rfind(
                "ClusteringEngine requires workspace root or app_data_dir in release builds: ", 0),
            0u);
}

}  // namespace
}  // namespace zarvo::perception
