/*
 * Writes the visual results of an import into their tables and registers those writers as import
 * hooks. The writers work by delete and insert on the transaction they are handed, and return the
 * first failure with its kind kept and a message naming the step. Candidates are used twice:
 * stored as they are in batches, and turned one by one into canonical moments, whose title,
 * bucket, confidence and summary come from the small pure functions in the middle. A missing input
 * does not mean the same for each writer: some leave the stored rows alone, while the scene map's
 * row is removed. The verify hook changes the snapshot that the write hooks later read from, so it
 * has to run before them for the checked values to be stored.
 */
#include "ingestion/persist/visual_moment_rows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "base/json/reader.h"
#include "base/log.h"
#include "base/time.h"
#include "base/unicode.h"
#include "ingestion/scene_map/prescan_scored_sample.h"
#include "ingestion/scene_map/scene_map_artifact.h"
#include "records/video_mode.h"

namespace zarvo::ingestion::persist {
namespace {

using db::sqlite::Transaction;
using records::VisualMomentCandidate;

constexpr std::string_view kLogTarget = "app_lib::ingestion::runtime::db::persist";

// A reference to the prescan's own list, not a copy, so a label added there is recognised here as
// well.
constexpr const auto& kFrameSelectionLabels = scene_map::kPrescanReasonLabels;

// The order is the priority: the summary comes from the first of these keys that holds usable
// text.
constexpr std::array<std::string_view, 6> kSummaryKeys = {
    "description", "summary", "text", "visionDescription", "vision_description", "caption"};

// The format arrives at run time, so fmt cannot check it while compiling. It gets one argument,
// the cause's message, so it should hold a single placeholder; asking for more makes fmt throw.
std::unexpected<Error> wrap(std::string_view format, const Error& cause) {
  return make_error(fmt::format(fmt::runtime(format), cause.message()), cause.kind());
}

// The view borrows the string inside the optional, so that optional must outlive the statement the
// view is bound to.
std::optional<std::string_view> opt_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The 19 columns, the 19 placeholders and the binds in bind_candidate must stay in step, in number
// and order. A full batch of 100 rows uses 1,900 parameters.
std::string candidate_batch_sql(std::size_t rows) {
  return "INSERT INTO visual_moment_candidates ( id, video_id, start_time, end_time, candidate_kind, "
         "boundary_score, keeper_score, stability_score, residual_motion_score, blur_penalty, "
         "exposure_penalty, packet_surprise, novelty_score, source_cut_frame_index, source_frame_count, "
         "provisional, metadata_json, created_at, updated_at ) VALUES " +
         db::sqlite::repeat_joined(rows, "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
}

// The index is taken by reference so that it carries on from row to row: the first candidate fills
// parameters 1 to 19, the second 20 to 38. The video id bound here is the candidate's own, not the
// one the caller passes to the delete.
Status bind_candidate(db::sqlite::Statement& stmt, int& i, const VisualMomentCandidate& c,
                      const std::string& now) {
  ZARVO_TRY(stmt.bind(++i, c.id));
  ZARVO_TRY(stmt.bind(++i, c.video_id));
  ZARVO_TRY(stmt.bind(++i, c.start_time));
  ZARVO_TRY(stmt.bind(++i, c.end_time));
  ZARVO_TRY(stmt.bind(++i, c.candidate_kind));
  ZARVO_TRY(stmt.bind(++i, c.boundary_score));
  ZARVO_TRY(stmt.bind(++i, c.keeper_score));
  ZARVO_TRY(stmt.bind(++i, c.stability_score));
  ZARVO_TRY(stmt.bind(++i, c.residual_motion_score));
  ZARVO_TRY(stmt.bind(++i, c.blur_penalty));
  ZARVO_TRY(stmt.bind(++i, c.exposure_penalty));
  ZARVO_TRY(stmt.bind(++i, c.packet_surprise));
  ZARVO_TRY(stmt.bind(++i, c.novelty_score));
  ZARVO_TRY(stmt.bind(++i, c.source_cut_frame_index));
  ZARVO_TRY(stmt.bind(++i, c.source_frame_count));
  ZARVO_TRY(stmt.bind(++i, c.provisional));
  ZARVO_TRY(stmt.bind(++i, c.metadata_json));
  ZARVO_TRY(stmt.bind(++i, c.created_at.value_or(now)));
  ZARVO_TRY(stmt.bind(++i, c.updated_at.value_or(now)));
  return ok();
}

// The SQL text depends on the number of rows, so each batch prepares its own statement and a
// shorter last batch gets a shorter one.
Status insert_candidate_batch(Transaction& tx, std::span<const VisualMomentCandidate> batch,
                              const std::string& now) {
  ZARVO_ASSIGN_OR_RETURN(db::sqlite::Statement stmt, tx.connection().prepare(candidate_batch_sql(batch.size())));
  int i = 0;
  for (const VisualMomentCandidate& c : batch) ZARVO_TRY(bind_candidate(stmt, i, c, now));
  ZARVO_TRY(stmt.run());
  return ok();
}

// A rerun of a range keeps the rows of candidates outside its scope, so the
// same id can already be there: refresh it, but keep the grade a user gave
// it and when it was first written.
constexpr const char* kUpsertCanonicalMomentSql =
    "INSERT INTO video_canonical_moments ( id, video_id, source_kind, signal_profile, source_id, "
    "start_time, end_time, title, summary, transcript_excerpt, thumb_path, confidence, score, bucket, "
    "manual_grade, speakers_json, source_metadata_json, source_segment_id, created_at, updated_at ) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
    "video_id = excluded.video_id, source_kind = excluded.source_kind, signal_profile = "
    "excluded.signal_profile, source_id = excluded.source_id, start_time = excluded.start_time, "
    "end_time = excluded.end_time, title = excluded.title, summary = excluded.summary, "
    "transcript_excerpt = excluded.transcript_excerpt, thumb_path = excluded.thumb_path, confidence = "
    "excluded.confidence, score = excluded.score, bucket = excluded.bucket, speakers_json = "
    "excluded.speakers_json, source_metadata_json = excluded.source_metadata_json, source_segment_id = "
    "excluded.source_segment_id, updated_at = excluded.updated_at";

// Compares the whole piece exactly, case included; a label with other words around it does not
// match.
bool is_frame_selection_label(std::string_view piece) {
  return std::find(kFrameSelectionLabels.begin(), kFrameSelectionLabels.end(), piece) !=
         kFrameSelectionLabels.end();
}

}  // namespace

std::string_view visual_canonical_moment_title(std::string_view candidate_kind) {
  if (candidate_kind == "keeper") return "Keeper";
  if (candidate_kind == "moment") return "Moment";
  if (candidate_kind == "rare_event") return "Rare Event";
  return "Shot";
}

// The tests run from the top down, so the second one sees values below 0.75 or NaN: 0.75 itself is
// a highlight, 0.6 needs review and 0.2 is skipped.
std::string_view visual_canonical_moment_bucket(double confidence) {
  if (confidence >= 0.75) return "highlights";
  if (confidence >= 0.45) return "needs_review";
  return "skipped";
}

// Scores of 0.2, 0.5 and NaN give 0.5. A result of NaN is possible when all three are NaN, and the
// caller handles it.
double visual_canonical_moment_confidence(const VisualMomentCandidate& candidate) {
  // fmax passes over a NaN operand and yields NaN only when both are NaN.
  return std::fmax(std::fmax(candidate.boundary_score, candidate.keeper_score), candidate.novelty_score);
}

// Splits the text at " + " and rejects it when each non-empty piece is a frame-selection label,
// since such a text says why a frame was picked and not what it shows. One piece that is no label
// is enough to keep the text, and then the whole of it is returned, labels included.
std::optional<std::string> normalize_visual_summary_text(std::string_view text) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return std::nullopt;
  bool any = false;
  bool all_labels = true;
  std::size_t from = 0;
  while (from <= trimmed.size()) {
    std::size_t at = trimmed.find(" + ", from);
    const std::size_t to = at == std::string_view::npos ? trimmed.size() : at;
    const std::string_view piece = base::trim(trimmed.substr(from, to - from));
    if (!piece.empty()) {
      any = true;
      if (!is_frame_selection_label(piece)) all_labels = false;
    }
    if (at == std::string_view::npos) break;
    // Steps over the three characters of the separator. In "x + y" it is found at 1, so the next
    // piece starts at 4.
    from = at + 3;
  }
  if (any && all_labels) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> derive_visual_canonical_moment_summary(std::string_view metadata) {
  const std::string_view trimmed = base::trim(metadata);
  if (trimmed.empty()) return std::nullopt;
  // Text that does not open like a JSON object or array is taken as the summary itself. A quoted
  // JSON string also lands here and keeps its quotes.
  if (trimmed.front() != '{' && trimmed.front() != '[') return normalize_visual_summary_text(trimmed);
  auto value = json::parse(trimmed);
  // Broken JSON and arrays give no summary, so raw JSON never ends up as one.
  if (!value || !value->is_object()) return std::nullopt;
  for (std::string_view key : kSummaryKeys) {
    auto it = value->find(key);
    if (it == value->end() || !it->is_string()) continue;
    // A blank or labels-only value does not end the search. With a description of " " and a
    // caption of "A red car", the caption is returned.
    if (auto text = normalize_visual_summary_text(it->get_ref<const std::string&>())) return text;
  }
  return std::nullopt;
}

Status persist_visual_moment_prescan_with_tx(Transaction& tx, std::string_view video_id,
                                             std::optional<records::VisualMomentPrescanState> state,
                                             const std::vector<VisualMomentCandidate>& candidates) {
  // Returns before the deletes, so stored rows survive an import that brought neither. Either one
  // alone still replaces both: a state without candidates clears the old candidates, and
  // candidates without a state clear the old prescan row.
  if (!state && candidates.empty()) return ok();
  // Taken once, so rows that bring no timestamps of their own all get the same one.
  const std::string now = base::now_rfc3339();
  if (auto done = tx.execute("DELETE FROM visual_moment_candidates WHERE video_id = ?", video_id); !done) {
    return wrap("Failed to clear visual moment candidates: {}", done.error());
  }
  if (auto done = tx.execute("DELETE FROM video_visual_moment_prescans WHERE video_id = ?", video_id); !done) {
    return wrap("Failed to clear visual moment prescan state: {}", done.error());
  }
  if (state) {
    // The two enums are stored as their JSON text; an unset one stays empty and is bound as such.
    std::optional<std::string_view> mode;
    if (state->video_mode) mode = records::json_text(*state->video_mode);
    std::optional<std::string_view> route;
    if (state->route_kind) route = records::json_text(*state->route_kind);
    auto done = tx.execute(
        "INSERT INTO video_visual_moment_prescans ( video_id, status, score_version, packet_count, "
        "cut_count, candidate_count, input_hash, packet_summary_json, video_mode, route_kind, "
        "route_confidence, motion_distribution, cut_density, global_variance, camera_stability, "
        "last_error, created_at, updated_at ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        state->video_id, state->status, state->score_version, state->packet_count, state->cut_count,
        state->candidate_count, opt_view(state->input_hash), opt_view(state->packet_summary_json), mode, route,
        state->route_confidence, state->motion_distribution, state->cut_density, state->global_variance,
        state->camera_stability, opt_view(state->last_error), state->created_at.value_or(now),
        state->updated_at.value_or(now));
    if (!done) return wrap("Failed to persist visual moment prescan state: {}", done.error());
  }
  const std::span<const VisualMomentCandidate> all(candidates);
  // With batches of 100, 250 candidates go out as 100, 100 and 50. A failed batch ends the loop,
  // and undoing the earlier ones is left to the owner of the transaction.
  for (std::size_t first = 0; first < all.size(); first += kVisualMomentCandidateBatch) {
    const std::size_t n = std::min(kVisualMomentCandidateBatch, all.size() - first);
    if (auto done = insert_candidate_batch(tx, all.subspan(first, n), now); !done) {
      return make_error(fmt::format("Failed to persist visual moment candidate batch for video {}: {}", video_id,
                                    done.error().message()),
                        done.error().kind());
    }
  }
  return ok();
}

Status persist_visual_canonical_moments_with_tx(Transaction& tx, std::string_view video_id,
                                                const std::vector<VisualMomentCandidate>& candidates,
                                                const std::optional<std::string>& source_segment_id,
                                                std::optional<double> window_start,
                                                std::optional<double> window_end) {
  Result<std::uint64_t> cleared;
  // A source segment decides the scope alone; the window bounds are then not looked at. Both
  // branches restrict the delete to visual rows, so moments of other kinds stay.
  if (source_segment_id) {
    cleared = tx.execute(
        "DELETE FROM video_canonical_moments WHERE video_id = ? AND source_kind = 'visual' AND "
        "source_segment_id = ?",
        video_id, *source_segment_id);
  } else {
    // Deletes moments that lie wholly within the window, unlike the transcript delete, which takes
    // those that overlap it. For a window of 10 to 20, a moment from 12 to 20 goes and one from 8
    // to 12 stays. With neither bound, all visual moments of the video go.
    std::string sql = "DELETE FROM video_canonical_moments WHERE video_id = ? AND source_kind = 'visual'";
    if (window_start) sql += " AND start_time >= ?";
    if (window_end) sql += " AND end_time <= ?";
    cleared = tx.with_connection([&](db::sqlite::Connection& c) -> Result<std::uint64_t> {
      ZARVO_ASSIGN_OR_RETURN(db::sqlite::Statement stmt, c.prepare(sql));
      int i = 0;
      ZARVO_TRY(stmt.bind(++i, video_id));
      // The placeholders exist only for the bounds that are present, so the binds must repeat the
      // conditions used to build the SQL, in the same order.
      if (window_start) ZARVO_TRY(stmt.bind(++i, *window_start));
      if (window_end) ZARVO_TRY(stmt.bind(++i, *window_end));
      return stmt.run();
    });
  }
  if (!cleared) return wrap("Failed to clear visual canonical moments: {}", cleared.error());
  // Comes after the delete on purpose: a run that found no candidates still clears its scope.
  if (candidates.empty()) return ok();

  const std::string now = base::now_rfc3339();
  // One prepared statement serves all candidates, which is why each pass resets it before binding.
  ZARVO_ASSIGN_OR_RETURN(db::sqlite::Statement stmt, tx.connection().prepare(kUpsertCanonicalMomentSql));
  for (const VisualMomentCandidate& c : candidates) {
    // Written as a negated comparison so that a NaN time, for which any comparison is false, is
    // skipped too.
    if (!(c.end_time > c.start_time)) {
      // The table refuses such a row, and one bad window must not cost the
      // whole import.
      ZARVO_WARN(kLogTarget,
                 "[save_results] Skipping visual canonical moment for candidate {} of video {}: end {} is not "
                 "after start {}",
                 c.id, video_id, c.end_time, c.start_time);
      continue;
    }
    double confidence = visual_canonical_moment_confidence(c);
    // Chosen before NaN is replaced by 0.0, but the order does not change the outcome: both values
    // fall in "skipped".
    const std::string_view bucket = visual_canonical_moment_bucket(confidence);
    // SQLite stores NaN as NULL, which the NOT NULL columns refuse.
    if (std::isnan(confidence)) confidence = 0.0;
    const std::optional<std::string> summary = derive_visual_canonical_moment_summary(c.metadata_json);
    // The lambda catches the early returns of ZARVO_TRY, so a failed reset, bind or run gets the
    // same message below instead of leaving the function unwrapped.
    auto done = [&]() -> Status {
      ZARVO_TRY(stmt.reset());
      // The id is built from the candidate's id, so a rerun meets its earlier row and takes the
      // upsert's update path. The 20 values follow the column list; confidence is passed twice
      // because it also fills score. The transcript excerpt and thumbnail path are bound empty,
      // and an update overwrites the stored ones with that; the empty manual grade is left out of
      // the update.
      ZARVO_TRY(stmt.bind_all("cm:visual:" + c.id, video_id, std::string_view("visual"),
                              std::string_view("visual_v1"), c.id, c.start_time, c.end_time,
                              visual_canonical_moment_title(c.candidate_kind), summary, std::nullopt,
                              std::nullopt, confidence, confidence, bucket, std::nullopt, std::string_view("[]"),
                              c.metadata_json, source_segment_id, c.created_at.value_or(now),
                              c.updated_at.value_or(now)));
      ZARVO_TRY(stmt.run());
      return ok();
    }();
    if (!done) return wrap("Failed to persist visual canonical moment: {}", done.error());
  }
  return ok();
}

Status persist_visual_moment_atlas_with_tx(Transaction& tx, std::string_view video_id,
                                           std::optional<records::MomentAtlasArtifact> atlas) {
  if (!atlas) return ok();
  const std::string now = base::now_rfc3339();
  // Serialised before the old row is deleted, from the same atlas whose version goes into its own
  // column.
  const std::string json = records::to_json_text(*atlas);
  if (auto done = tx.execute("DELETE FROM video_visual_moment_atlases WHERE video_id = ?", video_id); !done) {
    return wrap("Failed to clear visual moment atlas: {}", done.error());
  }
  auto done = tx.execute(
      "INSERT INTO video_visual_moment_atlases ( video_id, atlas_version, atlas_json, created_at, updated_at ) "
      "VALUES (?, ?, ?, ?, ?)",
      atlas->video_id, atlas->atlas_version, json, now, now);
  if (!done) return wrap("Failed to persist visual moment atlas: {}", done.error());
  return ok();
}

Status persist_scene_map_with_tx(Transaction& tx, std::string_view video_id,
                                 std::optional<records::SceneMapArtifact> map) {
  const std::string now = base::now_rfc3339();
  // Runs before the check for a missing map, so an import without one removes the stored row,
  // where the atlas writer would leave it.
  if (auto done = tx.execute("DELETE FROM video_scene_maps WHERE video_id = ?", video_id); !done) {
    return wrap("Failed to clear scene map artifact: {}", done.error());
  }
  if (!map) return ok();
  const std::string json = records::to_json_text(*map);
  auto done = tx.execute(
      "INSERT INTO video_scene_maps ( video_id, scene_map_version, scene_map_json, created_at, updated_at ) "
      "VALUES (?, ?, ?, ?, ?)",
      map->video_id, map->scene_map_version, json, map->created_at.value_or(now), now);
  if (!done) return wrap("Failed to persist scene map artifact: {}", done.error());
  return ok();
}

// The lambdas capture nothing and take the transaction, video id, scope and data from the context
// passed at the call, so the hooks hold no state between imports.
void add_visual_moment_row_hooks(ImportHooks& hooks) {
  // Moves each value out of the snapshot and puts the checked one back in its place. The scene map
  // is checked against the snapshot's atlas, and a missing map stays missing.
  hooks.verify_visual_inputs = [](ImportSnapshot& snapshot) {
    snapshot.visual_moment_candidates =
        scene_map::verify_rare_event_candidates(std::move(snapshot.visual_moment_candidates));
    if (snapshot.scene_map) {
      snapshot.scene_map = scene_map::verify_scene_map_artifact(std::move(*snapshot.scene_map), snapshot.moment_atlas);
    }
  };
  // Passes no scope, since this writer replaces the rows of the whole video.
  hooks.write_visual_moment_prescan = [](const ImportTxContext& c) {
    return persist_visual_moment_prescan_with_tx(c.tx, c.video_id, c.snapshot.visual_moment_prescan,
                                                 c.snapshot.visual_moment_candidates);
  };
  // Reads the same candidates as the prescan hook but hands on the run's scope, so moments outside
  // it are not cleared.
  hooks.write_visual_canonical_moments = [](const ImportTxContext& c) {
    return persist_visual_canonical_moments_with_tx(c.tx, c.video_id, c.snapshot.visual_moment_candidates,
                                                    c.scope.source_segment, c.scope.window_start,
                                                    c.scope.window_end);
  };
  hooks.write_moment_atlas = [](const ImportTxContext& c) {
    return persist_visual_moment_atlas_with_tx(c.tx, c.video_id, c.snapshot.moment_atlas);
  };
  hooks.write_scene_map = [](const ImportTxContext& c) {
    return persist_scene_map_with_tx(c.tx, c.video_id, c.snapshot.scene_map);
  };
}

}  // namespace zarvo::ingestion::persist
