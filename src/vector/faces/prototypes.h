// Identity prototypes: reference embeddings of the named faces that tracks
// are matched against. Seeded from a face's best appearances, learnt from
// automatic assignments, capped at 32 active per face, loaded for matching.
// Every statement runs on the caller's pool and commits by itself.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"

namespace zarvo::vector {

inline constexpr std::size_t kMaxActivePrototypesPerFace = 32;
inline constexpr std::size_t kMaxSeedPrototypes = 4;
inline constexpr std::string_view kSeedPrototypeKind = "seed";
inline constexpr std::string_view kQuarantinePrototypeKind = "quarantine";

// One usable active prototype, as matching sees it.
struct PrototypeCandidate {
  std::string face_id;
  std::vector<float> embedding;  // unit length
  float weight = 1.0f;           // in [0.1, 1.5]
};

// Writes one active prototype (an empty embedding writes nothing), then caps
// the face's active prototypes.
Status insert_prototype(db::DbPool& pool, std::string_view face_id, std::span<const float> embedding,
                        std::string_view prototype_kind, const std::optional<std::string>& source_track_id,
                        float weight, std::optional<float> quality, bool confirmed_by_user);

// Keeps the 32 best active prototypes of the face and deactivates the rest.
Status deactivate_excess_prototypes(db::DbPool& pool, std::string_view face_id);

// Gives every named face without an active prototype up to 4 "seed" ones.
Status ensure_seed_prototypes_for_named_faces(db::DbPool& pool,
                                              const std::filesystem::path& lancedb_path);
Status seed_identity_prototypes_from_appearances(db::DbPool& pool,
                                                 const std::filesystem::path& lancedb_path,
                                                 std::string_view face_id,
                                                 const std::vector<std::string>& appearance_ids);

// Every usable active prototype; a failed read gives none.
std::vector<PrototypeCandidate> load_prototype_candidates(db::DbPool& pool);

}  // namespace zarvo::vector
