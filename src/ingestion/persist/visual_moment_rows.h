// What the moment prescan and the scene-map router produced for a video, as
// rows: the prescan state, the candidate windows, one visual canonical
// moment per candidate, the moment atlas and the scene map. Every writer runs
// on the import's open transaction and never commits it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite/transaction.h"
#include "ingestion/persist/import_hooks.h"
#include "records/records.h"
#include "records/scene_map_records.h"

namespace zarvo::ingestion::persist {

// Candidates per INSERT statement (19 bound values each).
inline constexpr std::size_t kVisualMomentCandidateBatch = 100;

// "Keeper", "Moment", "Rare Event", else "Shot" (kinds compared exactly).
std::string_view visual_canonical_moment_title(std::string_view candidate_kind);
// "highlights" from 0.75, "needs_review" from 0.45, else (NaN too) "skipped".
std::string_view visual_canonical_moment_bucket(double confidence);
// The largest of the boundary, keeper and novelty scores, NaN passed over.
double visual_canonical_moment_confidence(const records::VisualMomentCandidate& candidate);

// Nothing when the metadata holds no usable text (blank, not an object, or
// only frame-selection labels).
std::optional<std::string> derive_visual_canonical_moment_summary(std::string_view metadata);
std::optional<std::string> normalize_visual_summary_text(std::string_view text);

// Replaces the video's prescan row and candidates (whole video); with no
// state and no candidates writes nothing.
Status persist_visual_moment_prescan_with_tx(db::sqlite::Transaction& tx, std::string_view video_id,
                                             std::optional<records::VisualMomentPrescanState> state,
                                             const std::vector<records::VisualMomentCandidate>& candidates);

// Deletes the video's visual canonical moments in the run's scope, then
// upserts one per candidate by id, keeping a manual grade a user gave. A
// candidate whose end is not after its start is skipped with a warning.
Status persist_visual_canonical_moments_with_tx(db::sqlite::Transaction& tx, std::string_view video_id,
                                                const std::vector<records::VisualMomentCandidate>& candidates,
                                                const std::optional<std::string>& source_segment_id,
                                                std::optional<double> window_start,
                                                std::optional<double> window_end);

// Replaces the atlas row; an absent atlas leaves the stored one alone.
Status persist_visual_moment_atlas_with_tx(db::sqlite::Transaction& tx, std::string_view video_id,
                                           std::optional<records::MomentAtlasArtifact> atlas);

// Deletes the video's scene-map row, then writes `map` when there is one.
Status persist_scene_map_with_tx(db::sqlite::Transaction& tx, std::string_view video_id,
                                 std::optional<records::SceneMapArtifact> map);

// Sets the import's visual-input check and its prescan, canonical-moment,
// atlas and scene-map groups to the writers above.
void add_visual_moment_row_hooks(ImportHooks& hooks);

}  // namespace zarvo::ingestion::persist
