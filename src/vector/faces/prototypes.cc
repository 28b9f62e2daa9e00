/*
 * Maintains the reference embeddings that tracks are compared with: writes them, limits how many
 * stay active and reads them back. New rows go through insert_prototype, which clamps the numbers
 * and then applies the cap, so no insert can bypass it. Seeding chooses among a named face's
 * appearances by quality and inserts the best as confirmed prototypes. Failed writes are returned
 * as errors, while failed reads of seed embeddings, qualities or match candidates count as having
 * no data.
 */
#include "vector/faces/prototypes.h"

#include <algorithm>
#include <unordered_map>

#include "base/uuid.h"
#include "vector/faces/face_embeddings.h"
#include "vector/faces/face_vectors.h"
#include "vector/faces/id_list_sql.h"
#include "base/float_order.h"

namespace zarvo::vector {
namespace {

using db::sqlite::Row;
using db::sqlite::Value;

// Nine values are bound, in column order; active is fixed at 1, so a new row counts towards the
// cap at once.
constexpr const char* kInsertPrototypeSql =
    "INSERT INTO face_identity_prototypes (\n            id,\n            face_id,\n            "
    "source_track_id,\n            embedding,\n            prototype_kind,\n            weight,\n"
    "            quality_score,\n            sample_count,\n            confirmed_by_user,\n"
    "            active,\n            created_at,\n            updated_at\n         ) VALUES (?, "
    "?, ?, ?, ?, ?, ?, ?, ?, 1, datetime('now'), datetime('now'))";

// The order decides which prototypes survive the cap: confirmed ones first, then higher weight,
// higher quality and the most recent. A missing quality ranks as 0.
constexpr const char* kActivePrototypesByPrioritySql =
    "SELECT id\n         FROM face_identity_prototypes\n         WHERE face_id = ? AND active = 1\n"
    "         ORDER BY\n            confirmed_by_user DESC,\n            weight DESC,\n"
    "            COALESCE(quality_score, 0.0) DESC,\n            updated_at DESC,\n"
    "            created_at DESC";

constexpr const char* kDeactivatePrefixSql =
    "UPDATE face_identity_prototypes SET active = 0, updated_at = datetime('now') WHERE id IN (";

// This name test has to agree with the one in the open-set statements. Otherwise a face could own
// prototypes while its appearances are still treated as unidentified.
constexpr const char* kNamedFacesSql =
    "SELECT id\n         FROM faces\n         WHERE TRIM(COALESCE(name, '')) != ''\n"
    "           AND LOWER(TRIM(name)) NOT IN ('unknown', 'unknown person')";

constexpr const char* kActivePrototypeCountSql =
    "SELECT COUNT(*) FROM face_identity_prototypes WHERE face_id = ? AND active = 1";

// Takes up to 8 appearances although at most 4 become seeds, which leaves spares for those without
// a usable embedding: if 2 of 8 drop out, the best 4 of the other 6 are used.
constexpr const char* kBestAppearancesSql =
    "SELECT id, bounding_box, confidence\n             FROM face_appearances\n"
    "             WHERE face_id = ?\n             ORDER BY COALESCE(confidence, 0.0) DESC, "
    "created_at DESC\n             LIMIT 8";

constexpr const char* kAppearanceMetadataPrefixSql =
    "SELECT id, bounding_box, confidence FROM face_appearances WHERE id IN (";

constexpr const char* kActivePrototypesSql =
    "SELECT face_id, embedding, weight\n         FROM face_identity_prototypes\n"
    "         WHERE active = 1";

float clamp(float x, float lo, float hi) { return std::min(hi, std::max(lo, x)); }

// Expects the box in column 1 and the confidence in column 2. A column that cannot be read is
// treated like a NULL one.
float row_quality(const Row& row) {
  auto box = row.get<std::optional<std::string>>(std::size_t{1});
  auto confidence = row.get<std::optional<double>>(std::size_t{2});
  return quality_from_metadata(box ? *box : std::nullopt, confidence ? *confidence : std::nullopt);
}

// quality[id] of the appearances' metadata; a failed read gives none.
std::unordered_map<std::string, float> appearance_qualities(db::DbPool& pool,
                                                            const std::vector<std::string>& ids) {
  std::unordered_map<std::string, float> qualities;
  std::string sql = kAppearanceMetadataPrefixSql;
  sql += placeholders(ids.size());
  sql += ")";
  auto rows = fetch_all_bound(pool, sql, std::vector<Value>(ids.begin(), ids.end()));
  if (!rows) return qualities;
  for (const Row& row : *rows) {
    auto id = row.get<std::string>(std::size_t{0});
    if (id) qualities[*id] = row_quality(row);
  }
  return qualities;
}

// An appearance whose embedding was found and normalised. The quality of 0.5 stands for one
// without metadata, placing it in the middle of the ranking.
struct SeedCandidate {
  std::string appearance_id;
  std::vector<float> embedding;
  float quality = 0.5f;
};

}  // namespace

Status insert_prototype(db::DbPool& pool, std::string_view face_id, std::span<const float> embedding,
                        std::string_view prototype_kind, const std::optional<std::string>& source_track_id,
                        float weight, std::optional<float> quality, bool confirmed_by_user) {
  if (embedding.empty()) return ok();
  ZARVO_ASSIGN_OR_RETURN(std::string text, embedding_text(embedding));
  std::optional<float> stored_quality;
  // An absent quality stays NULL instead of becoming 0, although the cap ranks both alike.
  if (quality) stored_quality = clamp(*quality, 0.0f, 1.0f);
  ZARVO_TRY(pool.execute(kInsertPrototypeSql, base::uuid_v4(), face_id, source_track_id, text,
                         prototype_kind, clamp(weight, 0.05f, 2.0f), stored_quality,
                         std::int64_t{1}, confirmed_by_user));
  // Capping after the insert lets the new row compete for a place, so it may be deactivated at
  // once: with 32 confirmed rows active, an unconfirmed newcomer ranks 33rd and is switched off.
  return deactivate_excess_prototypes(pool, face_id);
}

Status deactivate_excess_prototypes(db::DbPool& pool, std::string_view face_id) {
  ZARVO_ASSIGN_OR_RETURN(auto rows, pool.fetch_all(kActivePrototypesByPrioritySql, face_id));
  if (rows.size() <= kMaxActivePrototypesPerFace) return ok();
  std::vector<std::string> surplus;
  // Rows arrive best first, so all from index 32 on are surplus: with 35 active rows, those at 32,
  // 33 and 34 are deactivated. They stay in the table.
  for (std::size_t i = kMaxActivePrototypesPerFace; i < rows.size(); ++i) {
    ZARVO_ASSIGN_OR_RETURN(auto id, rows[i].get<std::string>(std::size_t{0}));
    surplus.push_back(std::move(id));
  }
  return execute_in_id_chunks(pool, kDeactivatePrefixSql, ")", surplus);
}

Status ensure_seed_prototypes_for_named_faces(db::DbPool& pool,
                                              const std::filesystem::path& lancedb_path) {
  ZARVO_ASSIGN_OR_RETURN(auto faces, pool.fetch_all(kNamedFacesSql));
  for (const Row& face : faces) {
    ZARVO_ASSIGN_OR_RETURN(auto face_id, face.get<std::string>(std::size_t{0}));
    auto active = pool.fetch_scalar<std::int64_t>(kActivePrototypeCountSql, face_id);
    // Only a count that was read and is above 0 skips the face. Inactive prototypes do not count,
    // so a face left with none but those is seeded again.
    if (active && *active > 0) continue;
    ZARVO_ASSIGN_OR_RETURN(auto appearances, pool.fetch_all(kBestAppearancesSql, face_id));
    std::vector<std::string> ids;
    for (const Row& row : appearances) {
      ZARVO_ASSIGN_OR_RETURN(auto id, row.get<std::string>(std::size_t{0}));
      ids.push_back(std::move(id));
    }
    ZARVO_TRY(seed_identity_prototypes_from_appearances(pool, lancedb_path, face_id, ids));
  }
  return ok();
}

Status seed_identity_prototypes_from_appearances(db::DbPool& pool,
                                                 const std::filesystem::path& lancedb_path,
                                                 std::string_view face_id,
                                                 const std::vector<std::string>& appearance_ids) {
  if (appearance_ids.empty()) return ok();
  FaceEmbeddingMap embeddings;
  // A failed read leaves the map empty, so no candidate is found and the method returns success
  // without writing anything. The face still has no active prototype then and is tried again by
  // the next seeding pass.
  if (auto read = get_embeddings_for_appearance_ids(lancedb_path, appearance_ids)) {
    embeddings = std::move(*read);
  }
  const auto qualities = appearance_qualities(pool, appearance_ids);
  std::vector<SeedCandidate> candidates;
  for (const std::string& id : appearance_ids) {
    auto found = embeddings.find(id);
    if (found == embeddings.end()) continue;
    auto unit = normalize_embedding(found->second.embedding);
    if (!unit) continue;
    auto quality = qualities.find(id);
    candidates.push_back({id, std::move(*unit), quality == qualities.end() ? 0.5f : quality->second});
  }
  // Equal qualities are ordered by appearance id, so the choice of seeds does not depend on the
  // order of the given ids.
  std::stable_sort(candidates.begin(), candidates.end(), [](const SeedCandidate& a, const SeedCandidate& b) {
    if (int c = base::compare_descending_nan_last(a.quality, b.quality); c != 0) return c < 0;
    return a.appearance_id < b.appearance_id;
  });
  if (candidates.size() > kMaxSeedPrototypes) candidates.resize(kMaxSeedPrototypes);
  for (const SeedCandidate& candidate : candidates) {
    // Being confirmed and at weight 1, seeds rank ahead of the prototypes learnt from automatic
    // assignments when the cap is applied.
    ZARVO_TRY(insert_prototype(pool, face_id, candidate.embedding, kSeedPrototypeKind, std::nullopt,
                               1.0f, candidate.quality, true));
  }
  return ok();
}

std::vector<PrototypeCandidate> load_prototype_candidates(db::DbPool& pool) {
  std::vector<PrototypeCandidate> candidates;
  auto rows = pool.fetch_all(kActivePrototypesSql);
  if (!rows) return candidates;
  for (const Row& row : *rows) {
    auto face_id = row.get<std::string>(std::size_t{0});
    auto text = row.get<std::string>(std::size_t{1});
    auto weight = row.get<std::optional<double>>(std::size_t{2});
    // One unreadable row is skipped so that it does not cost the remaining identities their
    // candidates.
    if (!face_id || !text) continue;
    auto unit = parse_prototype_embedding(*text);
    if (!unit) continue;
    // A NULL or unreadable weight counts as 1. The range is narrower than the one used for
    // storing: a stored 2.0 is matched as 1.5 and a stored 0.05 as 0.1.
    const float w = weight && *weight ? static_cast<float>(**weight) : 1.0f;
    candidates.push_back({std::move(*face_id), std::move(*unit), clamp(w, 0.1f, 1.5f)});
  }
  return candidates;
}

}  // namespace zarvo::vector
