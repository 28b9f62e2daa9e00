/*
 * Checks the life of identity prototypes in a real database: how they are inserted and limited,
 * how they are loaded for matching, and how named faces get their first ones. Insertion clamps the
 * values it stores and then deactivates whatever exceeds 32 active prototypes for the face,
 * keeping the rows. Loading applies its own, narrower weight range to what is stored. Seeding
 * draws on appearances and their stored vectors and passes over faces that already have active
 * prototypes.
 */
#include "vector/faces/prototypes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library_fixture.h"
#include "vector/faces/face_vectors.h"

namespace zarvo::vector {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testing::expect_ok;
using testing::face_vector;

class PrototypesTest : public testing::LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    video("v0");
    face("alice", "Alice");
  }
  // NULL is returned as -99, which no clamped weight or quality can equal, so a missing value
  // stays visible in the comparison.
  std::vector<double> doubles(const std::string& sql) {
    std::vector<double> out;
    for (const auto& row : expect_ok(pool().fetch_all(sql))) {
      out.push_back(expect_ok(row.get<std::optional<double>>(std::size_t{0})).value_or(-99));
    }
    return out;
  }
};

// Stored weight is held to 0.05..2 and quality to at most 1. An empty embedding is no error: the
// call succeeds and adds no row.
TEST_F(PrototypesTest, InsertClampsWeightAndQualityAndSkipsEmptyEmbeddings) {
  const std::vector<float> e = {0.6f, 0.8f};
  // Weight 5 is stored as 2 and quality 1.5 as 1.
  testing::expect_ok(insert_prototype(pool(), "alice", e, "seed", std::nullopt, 5.0f, 1.5f, true));
  // Weight 0.01 is raised to 0.05, and the absent quality stays NULL instead of becoming a number.
  testing::expect_ok(insert_prototype(pool(), "alice", e, "seed", std::nullopt, 0.01f, std::nullopt, false));
  testing::expect_ok(insert_prototype(pool(), "alice", std::vector<float>{}, "seed", std::nullopt, 1, 1, true));
  // The value 0.05 passes through a float and needs a tolerance; 2.0 is exact.
  EXPECT_THAT(doubles("SELECT weight FROM face_identity_prototypes ORDER BY weight"),
              ElementsAre(::testing::DoubleNear(0.05, 1e-7), 2.0));
  EXPECT_THAT(doubles("SELECT quality_score FROM face_identity_prototypes ORDER BY weight"),
              ElementsAre(-99, 1.0));
  EXPECT_THAT(strings("SELECT embedding FROM face_identity_prototypes"),
              ElementsAre("[0.6,0.8]", "[0.6,0.8]"));
  // The comparison weight > 1 yields 1 for the heavy row and 0 for the light one, matching the
  // confirmed flags passed in.
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_identity_prototypes WHERE sample_count = 1 AND active = 1 "
                  "AND length(id) = 36 AND confirmed_by_user = (weight > 1)"),
            2);
}

TEST_F(PrototypesTest, The33rdPrototypeDeactivatesTheLastInPriorityOrder) {
  // Qualities run from 0.50 to 0.81, so the seeds differ only in quality and exactly fill the
  // limit.
  for (int i = 0; i < 32; ++i) {
    testing::expect_ok(insert_prototype(pool(), "alice", std::vector<float>{1, 0}, "seed",
                                        std::nullopt, 1.0f, 0.5f + 0.01f * i, true));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_identity_prototypes WHERE active = 1"), 32);
  // Unconfirmed and light: the last in priority order, so the new one goes.
  testing::expect_ok(insert_prototype(pool(), "alice", std::vector<float>{0, 1}, "quarantine",
                                      std::nullopt, 0.35f, 0.9f, false));
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_identity_prototypes WHERE active = 1"), 32);
  // Its quality of 0.9 is higher than that of any seed, yet it goes, so quality does not outrank
  // confirmation and weight.
  EXPECT_THAT(strings("SELECT prototype_kind FROM face_identity_prototypes WHERE active = 0"),
              ElementsAre("quarantine"));
  // A confirmed heavier one pushes out the seed of lowest quality instead.
  testing::expect_ok(insert_prototype(pool(), "alice", std::vector<float>{0, 1}, "seed",
                                      std::nullopt, 1.5f, 0.1f, true));
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_identity_prototypes WHERE active = 1"), 32);
  // The 0.5 is the weakest seed and the 0.9 is the earlier quarantine row. The new prototype stays
  // despite its quality of 0.1, because its weight of 1.5 is compared before quality.
  EXPECT_THAT(doubles("SELECT quality_score FROM face_identity_prototypes WHERE active = 0 "
                      "ORDER BY quality_score"),
              ElementsAre(::testing::DoubleNear(0.5, 1e-6), ::testing::DoubleNear(0.9, 1e-6)));
}

TEST_F(PrototypesTest, SurplusBeyondOneStatementIsDeactivatedInChunks) {
  // Direct inserts bypass the limit, which is applied only by insert_prototype, so a large surplus
  // can build up.
  for (int i = 0; i < 282; ++i) {
    expect_ok(pool().execute(
        "INSERT INTO face_identity_prototypes (id, face_id, embedding, weight, confirmed_by_user) "
        "VALUES (?, 'alice', '[1,0]', 1.0, 1)",
        "p" + std::to_string(i)));
  }
  testing::expect_ok(insert_prototype(pool(), "alice", std::vector<float>{1, 0}, "seed",
                                      std::nullopt, 1.0f, 0.5f, true));
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_identity_prototypes WHERE active = 1"), 32);
  // 282 + 1 - 32 = 251 rows must be switched off by the single insert.
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_identity_prototypes WHERE active = 0"), 251);
}

// Loading clamps weights to 0.1..1.5, so 0.01 becomes 0.1 and 1.9 becomes 1.5. Rows d, e and f
// have an empty, a zero and an unreadable embedding; they are skipped without failing the load.
TEST_F(PrototypesTest, CandidatesClampStoredWeightsAndSkipUnusableEmbeddings) {
  face("bob", "Bob");
  const char* rows[][3] = {{"a", "[3,4]", nullptr}, {"b", "[1,0]", "0.01"}, {"c", "[0,2]", "1.9"},
                           {"d", "[]", "1"},        {"e", "[0,0]", "1"},    {"f", "oops", "1"}};
  for (const auto& r : rows) {
    expect_ok(pool().execute("INSERT INTO face_identity_prototypes (id, face_id, embedding, weight) "
                             "VALUES (?, 'bob', ?, 1.0)",
                             r[0], r[1]));
    if (r[2] == nullptr) continue;  // the schema does not let weight be NULL
    // The weight is bound as text, so the cast turns it into a number before it is stored.
    expect_ok(pool().execute("UPDATE face_identity_prototypes SET weight = CAST(? AS REAL) WHERE id = ?",
                             r[2], r[0]));
  }
  auto candidates = load_prototype_candidates(pool());
  ASSERT_EQ(candidates.size(), 3u);
  std::vector<float> weights;
  for (const auto& c : candidates) weights.push_back(c.weight);
  EXPECT_THAT(weights, UnorderedElementsAre(1.0f, 0.1f, 1.5f));
  for (const auto& c : candidates) {
    // Only row a keeps weight 1, so the weight identifies it; its [3,4] must come back at unit
    // length.
    if (c.weight == 1.0f) {
      EXPECT_THAT(c.embedding, ElementsAre(0.6f, 0.8f));
    }
  }
}

// Seeding takes at most four appearances per face, best quality first, and only those with a
// stored vector. A missing or blank name, or a form of "unknown" in any case with spaces around
// it, does not count as a name.
TEST_F(PrototypesTest, SeedingTakesTheBestUsableAppearancesOfNamedFacesOnly) {
  face("bob", "Bob");
  face("nobody", "  Unknown Person ");
  face("blank", " ");
  face("nameless", std::nullopt);
  // Alice: eight appearances, three with embeddings.
  for (int i = 0; i < 8; ++i) {
    // Only i = 0, 3 and 6 get a vector, so Alice ends with three seeds although other appearances
    // have higher confidence.
    appearance("al" + std::to_string(i), "v0", i, "alice", 0.1 * i,
               i % 3 == 0 ? face_vector(i) : std::vector<float>{});
  }
  // Bob: six usable embeddings; the four of highest quality are kept.
  for (int i = 0; i < 6; ++i) {
    // Confidences run from 0.50 to 0.75 and there is no box, so they are the qualities; the two
    // lowest, 0.50 and 0.55, are left out.
    appearance("bo" + std::to_string(i), "v0", i, "bob", 0.5 + 0.05 * i, face_vector(10 + i));
  }
  // These faces have good vectors, so only their names can keep them out.
  for (const char* f : {"nobody", "blank", "nameless"}) {
    appearance(std::string("x_") + f, "v0", 0, f, 0.9, face_vector(50));
  }
  testing::expect_ok(ensure_seed_prototypes_for_named_faces(pool(), store_dir()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_identity_prototypes WHERE face_id = 'alice'"), 3);
  EXPECT_THAT(doubles("SELECT quality_score FROM face_identity_prototypes WHERE face_id = 'bob' "
                      "ORDER BY quality_score DESC"),
              ElementsAre(::testing::DoubleNear(0.75, 1e-6), ::testing::DoubleNear(0.70, 1e-6),
                          ::testing::DoubleNear(0.65, 1e-6), ::testing::DoubleNear(0.60, 1e-6)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_identity_prototypes WHERE face_id NOT IN ('alice', 'bob')"), 0);
  // Three from Alice and four from Bob, all confirmed at full weight and tied to no track.
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_identity_prototypes WHERE prototype_kind = 'seed' "
                  "AND confirmed_by_user = 1 AND weight = 1.0 AND source_track_id IS NULL"),
            7);

  // A face that already has active prototypes is not seeded again.
  testing::expect_ok(ensure_seed_prototypes_for_named_faces(pool(), store_dir()));
  // The total stays at 7, so the call can be repeated before each match without piling up
  // duplicates.
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_identity_prototypes"), 7);
}

}  // namespace
}  // namespace zarvo::vector
