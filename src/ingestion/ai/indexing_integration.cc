/*
 * Turns one video's collected embeddings into rows of three LanceDB tables and keeps a matching
 * artifact record in the SQLite library. A full run copies the job's outputs, drops rows outside
 * the time range and decides which empty results are acceptable. Then, under one mutex, it marks
 * the artifact as refining, saves all tables in one store call, tends the indexes and marks the
 * final state. The separate image-text save and the two removals share its table naming, delete
 * filters and mutex. Index trouble and failed artifact marks are reported but do not change the
 * result of a save.
 */
#include "ingestion/ai/indexing_integration.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/console.h"
#include "base/debug_text.h"
#include "base/json/dump.h"
#include "base/json/float_format.h"
#include "base/log.h"
#include "base/uuid.h"
#include "db/state.h"
#include "storage/workspace_paths.h"
#include "vector/embedding_writes.h"
#include "vector/partitioning.h"
#include "vector/vector_rows.h"

namespace zarvo::ingestion::ai {

namespace {

using vector::VectorData;

constexpr std::string_view kLogTarget = "zarvo::ingestion::ai::indexing";
constexpr std::string_view kProgressEvent = "processing-progress";
// Upper bound handed to the database writer for one artifact-state transaction; it is converted to
// milliseconds at the call.
constexpr auto kArtifactWriteLimit = std::chrono::seconds(10);

// Index type bytes, cast to vector::EmbeddingIndexType in ensure_index, so they have to stay in
// step with that enum. Text tables are indexed with the scalar type, the image-text and audio
// tables with the product type.
constexpr std::uint8_t kScalarQuantization = 0;
constexpr std::uint8_t kProductQuantization = 1;

std::shared_ptr<spdlog::logger> log() { return base::logger(kLogTarget); }

// No range gives no scope, which stands for the whole video. A range without an end passes its
// empty end on, so the scope stays open towards the end of the video.
std::optional<vector::EmbeddingTimeScope> scope_of(const std::optional<records::TimeRange>& range) {
  if (!range) return std::nullopt;
  return vector::EmbeddingTimeScope{range->start, range->end};
}

// Unlike scope_of, the whole video is spelled out here as a value of its own rather than as an
// empty optional.
vector::SiglipDeleteScope siglip_scope_of(const std::optional<records::TimeRange>& range) {
  if (!range) return vector::SiglipWholeVideo{};
  return vector::EmbeddingTimeScope{range->start, range->end};
}

// What a save of the video's rows replaces in the text and audio tables, and
// in the image-text table: the job's time range, or the whole video.
std::string scoped_filter(std::string_view video_id, const std::optional<records::TimeRange>& range) {
  return vector::build_embedding_delete_filter(video_id, scope_of(range));
}
std::string siglip_scoped_filter(std::string_view video_id, const std::optional<records::TimeRange>& range) {
  return vector::build_siglip_delete_filter(video_id, siglip_scope_of(range));
}

// Same bounds as the scoped delete filter (both ends inclusive).
bool in_range(double start_time, const records::TimeRange& range) {
  // Only the start of a row is looked at. For the range 10 to 20, a row starting at 20.0 is in,
  // even if it runs on past 20, and one starting at 9.9 is out. Without an end, everything from
  // the start onwards is in. If these bounds and those of the delete filter drift apart, a range
  // run leaves duplicates or gaps at the edges.
  return start_time >= range.start && (!range.end || start_time <= *range.end);
}

// A range run deletes only the range's earlier rows, so a row starting
// outside it would sit next to the old row kept there: such rows are not
// appended.
std::vector<VectorData> keep_rows_in_range(std::vector<VectorData> rows,
                                           const std::optional<records::TimeRange>& range,
                                           std::string_view kind, std::string_view video_id) {
  if (!range) return rows;
  const auto before = rows.size();
  std::erase_if(rows, [&](const VectorData& row) { return !in_range(row.start_time, *range); });
  if (rows.size() != before) {
    log()->info("Left out {} {} rows outside the time range of video {}", before - rows.size(), kind,
                video_id);
  }
  return rows;
}

// Only composes the path below the active workspace, so the answer follows a workspace switch;
// callers resolve it anew on each run instead of keeping it. A failure keeps the cause's message
// but is always reported as a generic error.
Result<std::filesystem::path> resolve_vector_db_dir(const platform::shell::AppHandle& app) {
  auto root = storage::active_workspace_root(app);
  if (!root) {
    return make_errorf(ErrorKind::kGeneric, "Failed to resolve workspace LanceDB directory: {}",
                       root.error().message());
  }
  return *root / "lancedb";
}

}  // namespace

// The function-local static is created once, on first use, even when several threads arrive
// together. The mutex is not recursive: the two saves and the two removals of this class take it
// themselves, so code already holding it must not call them. ensure_index and
// record_search_vector_artifact_state do not take it and can run while it is held.
std::mutex& vector_persistence_lock() {
  static std::mutex lock;
  return lock;
}

std::tuple<std::int32_t, std::int32_t, std::int32_t> resolve_siglip_persistence_progress(
    std::int32_t progress) {
  // Keeps the three steps from moving the bar backwards while leaving 100 for the end. Up to 97,
  // saving is at least 35 and building at least 60, and building is always above saving: 10 gives
  // (35, 60, 100), 70 gives (71, 72, 100), 97 gives (98, 99, 100). At 98 there is no room for
  // another step up, so saving stays at 98. From 99 on, both steps repeat the clamped value: 99
  // gives (99, 99, 100), 150 gives (100, 100, 100).
  const std::int32_t c = std::clamp<std::int32_t>(progress, 0, 100);
  if (progress <= 97) {
    const std::int32_t saving = std::max(c, 34) + 1;
    return {saving, std::max(saving, 59) + 1, 100};
  }
  if (progress == 98) return {98, 99, 100};
  return {c, c, 100};
}

// These texts are stored in processing_artifacts.lifecycle_state, so changing one makes new rows
// differ from those already written.
std::string_view storage_text(ArtifactLifecycleState state) {
  switch (state) {
    case ArtifactLifecycleState::kMissing: return "missing";
    case ArtifactLifecycleState::kProxyReady: return "proxy_ready";
    case ArtifactLifecycleState::kRefining: return "refining";
    case ArtifactLifecycleState::kCanonicalReady: return "canonical_ready";
    case ArtifactLifecycleState::kStale: return "stale";
    case ArtifactLifecycleState::kFailed: return "failed";
  }
  // Reached only by a value outside the enum, for instance one cast from a stray byte; the switch
  // has no default label, which lets the compiler warn when a new state is left out.
  return "missing";
}

// The label becomes part of the artifact fingerprint, so it is cut to a fixed three decimals: the
// same range always gives the same text, and 12.5 and 12.5001 both read "12.500".
std::string time_range_label(const records::TimeRange& range) {
  return fmt::format("{}-{}", json::fixed(range.start, 3),
                     range.end ? json::fixed(*range.end, 3) : std::string("end"));
}

EnsureVectorIndexFn default_ensure_vector_index() {
  return [](const std::filesystem::path& dir, std::string_view table, vector::SearchVectorKind kind,
            vector::EmbeddingIndexType type, std::optional<vector::CompressionLevel> compression) {
    // A level picks the store call that takes one; without it the plain call applies the store's
    // own choice. Both index the column named "vector".
    if (compression) {
      return vector::ensure_lancedb_vector_index_with_compression(dir, table, "vector", kind, type,
                                                                  *compression);
    }
    return vector::ensure_lancedb_vector_index(dir, table, "vector", kind, type);
  };
}

IndexingIntegration::IndexingIntegration(platform::shell::AppHandle app, db::DbPool pool,
                                         EnsureVectorIndexFn ensure_vector_index)
    : app_(std::move(app)), pool_(std::move(pool)), ensure_vector_index_(std::move(ensure_vector_index)) {}

Result<std::filesystem::path> IndexingIntegration::vector_db_dir() const {
  return resolve_vector_db_dir(app_);
}

void IndexingIntegration::emit_progress(std::string_view video_id, std::string_view phase,
                                        std::string_view message, std::int32_t progress) const {
  nlohmann::ordered_json payload = {{"videoId", video_id},
                                    {"phase", phase},
                                    {"message", message},
                                    {"progress", progress}};
  // The result of the emit goes no further than the log, which lets the saves call this between
  // their steps without an error path.
  auto emitted = app_.emit(kProgressEvent, payload);
  // A window that is gone must not stop the persistence.
  if (!emitted) log()->debug("progress event for video {} not delivered: {}", video_id, emitted.error().message());
}

void IndexingIntegration::emit_audio_search_progress(std::string_view video_id, std::string_view message,
                                                     std::int32_t progress) const {
  emit_progress(video_id, "audio-search", message, progress);
}

void IndexingIntegration::emit_visual_search_progress(std::string_view video_id,
                                                      std::string_view message,
                                                      std::int32_t progress) const {
  emit_progress(video_id, "finalizing", message, progress);
}

// Runs after the rows are saved, and has three outcomes: an error is printed and dropped, Build
// returns silently, and any other policy is printed and noted in processing_steps. Because it
// returns nothing, a save stays successful even when its table has no index yet.
void IndexingIntegration::ensure_index(std::string_view video_id, const std::filesystem::path& lancedb_dir,
                                       std::string_view table_name, std::uint8_t vector_kind,
                                       std::uint8_t index_type,
                                       std::optional<vector::CompressionLevel> compression) const {
  auto policy = ensure_vector_index_(lancedb_dir, table_name, static_cast<vector::SearchVectorKind>(vector_kind),
                                     static_cast<vector::EmbeddingIndexType>(index_type), compression);
  if (!policy) {
    base::print_console_error_line(fmt::format("[Embeddings] WARN: ANN index for {} skipped for {} ({})",
                                               table_name, video_id, policy.error().message()));
    return;
  }
  if (*policy == vector::IndexBuildPolicy::Build) return;
  const auto name = vector::debug_text(*policy);
  base::print_console_line(fmt::format("[Embeddings] INFO: ANN index for {} could not be ensured yet for {}: {}",
                                       table_name, video_id, name));
  // The table and policy names are embedded in the message text, since the row has no columns for
  // them; the message reads like "IndexDeferred(table=T, policy=P)". Code that searches for
  // deferrals depends on this form.
  const std::string message = fmt::format("IndexDeferred(table={}, policy={})", table_name, name);
  db::DbPool pool = pool_;
  auto inserted = pool.execute(
      "INSERT INTO processing_steps (id, video_id, phase, message, progress) VALUES (?, ?, ?, ?, ?)",
      base::uuid_v4(), video_id, "indexing", message, 100.0);
  // The deferral row is a hint for a later rebuild; losing it costs nothing
  // the next save does not redo.
  if (!inserted) log()->debug("deferral row for {} not written: {}", table_name, inserted.error().message());
}

// Finds or creates the video's one "search_vectors" artifact, finds or creates the version for
// this fingerprint, then points the artifact at that version with the new state. All of it is one
// write transaction, so a failing statement leaves neither a half-filled artifact nor a version
// nobody refers to. persist_video_vectors calls it twice with the same fingerprint, so the second
// call reuses the version row of the first.
Status IndexingIntegration::record_search_vector_artifact_state(
    std::string_view video_id, ArtifactLifecycleState state, std::string_view input_fingerprint,
    const nlohmann::ordered_json& provenance, const std::optional<std::string>& stale_reason,
    const std::optional<std::string>& error_message,
    const std::optional<std::string>& search_coverage) const {
  auto db_state = app_.state<db::DbState>();
  // An application without a managed DbState counts as success: the vectors can be stored without
  // any artifact record.
  if (!db_state) return {};
  std::string provenance_text = json::dump(provenance);
  auto writer = db_state->writer();
  auto written = writer.write_tx(
      "search_vectors.artifact_state",
      std::chrono::duration_cast<std::chrono::milliseconds>(kArtifactWriteLimit),
      [video = std::string(video_id), state_text = std::string(storage_text(state)),
       fingerprint = std::string(input_fingerprint), provenance_text = std::move(provenance_text),
       stale_reason, error_message, search_coverage,
       canonical = state == ArtifactLifecycleState::kCanonicalReady](db::sqlite::Transaction& tx) -> Status {
        ZARVO_ASSIGN_OR_RETURN(
            auto tables,
            tx.fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                                          "name = 'processing_artifacts'"));
        // A library database that lacks the artifact table is accepted and left as it is; the
        // caller sees success.
        if (tables == 0) return {};
        ZARVO_ASSIGN_OR_RETURN(
            auto existing,
            tx.fetch_optional("SELECT id FROM processing_artifacts WHERE owner_kind = ? AND owner_id = ? "
                              "AND artifact_kind = ? AND fidelity = ? LIMIT 1",
                              "video", video, "search_vectors", "canonical"));
        std::string artifact_id;
        if (existing) {
          ZARVO_ASSIGN_OR_RETURN(artifact_id, existing->get<std::string>(std::size_t{0}));
        } else {
          artifact_id = base::uuid_v4();
          // The state "missing" is only a starting value. The update further down overwrites it in
          // the same transaction, so other connections do not see it once the transaction commits.
          ZARVO_TRY(tx.execute(
              "INSERT INTO processing_artifacts (id, owner_kind, owner_id, artifact_kind, fidelity, "
              "lifecycle_state, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, "
              "CURRENT_TIMESTAMP)",
              artifact_id, "video", video, "search_vectors", "canonical", "missing"));
        }
        // A fingerprint seen before for this artifact keeps its version row and id and only gets
        // the new provenance; the fresh uuid is then discarded. That is why the id is read back
        // below instead of using the generated one. The conflict clause needs a unique index on
        // (artifact_id, input_fingerprint).
        ZARVO_TRY(tx.execute(
            "INSERT INTO processing_artifact_versions (id, artifact_id, version_label, input_fingerprint, "
            "output_fingerprint, provenance_json, created_at) VALUES (?, ?, ?, ?, NULL, ?, "
            "CURRENT_TIMESTAMP) ON CONFLICT(artifact_id, input_fingerprint) DO UPDATE SET "
            "provenance_json = excluded.provenance_json",
            base::uuid_v4(), artifact_id, "search_vectors_v1", fingerprint, provenance_text));
        ZARVO_ASSIGN_OR_RETURN(
            auto version,
            tx.fetch_optional("SELECT id FROM processing_artifact_versions WHERE artifact_id = ? AND "
                              "input_fingerprint = ? LIMIT 1",
                              artifact_id, fingerprint));
        std::optional<std::string> version_id;
        if (version) {
          ZARVO_ASSIGN_OR_RETURN(version_id, version->get<std::string>(std::size_t{0}));
        }
        // Every descriptive column is written on each call, so an empty stale_reason or
        // error_message clears what an earlier run left behind, such as the error of a failed
        // attempt.
        ZARVO_TRY(tx.execute(
            "UPDATE processing_artifacts SET lifecycle_state = ?, active_version_id = ?, "
            "input_fingerprint = ?, provenance_json = ?, stale_reason = ?, error_message = ?, "
            "search_coverage = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
            state_text, version_id, fingerprint, provenance_text, stale_reason, error_message,
            search_coverage, artifact_id));
        // The video's own coverage changes only with a canonical result. A failed or partial run
        // records its coverage on the artifact alone, so a video that was fully searchable is not
        // downgraded by a refresh of one segment.
        if (canonical && search_coverage) {
          ZARVO_TRY(tx.execute(
              "UPDATE videos SET search_coverage = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
              *search_coverage, video));
        }
        return {};
      });
  return written;
}

Status IndexingIntegration::persist_video_vectors(std::string_view video_id,
                                                  const records::IngestionOptions& options,
                                                  records::IngestionOutputs& outputs) const {
  const auto& range = options.time_range;
  // 1-2. Copy what the rows need, one output lock at a time, so this never
  // waits on one lock while holding another.
  std::optional<records::TranscriptionResult> transcription = outputs.transcription.get();
  std::vector<records::Scene> scenes = outputs.scenes.snapshot();
  std::vector<records::Scene> chapters = outputs.chapters.snapshot();
  std::optional<std::string> summary = outputs.summary.get();
  std::vector<float> summary_embedding = outputs.summary_embedding.get();
  std::vector<VectorData> siglip_rows;
  {
    auto guard = outputs.siglip_embeddings.lock();
    siglip_rows = vector::collect_siglip_vector_data(guard.value);
  }
  std::vector<VectorData> clap_rows;
  {
    auto guard = outputs.clap_embeddings.lock();
    clap_rows = vector::collect_clap_vector_data(guard.value);
  }
  const std::optional<records::VideoMetadata> metadata = outputs.metadata.get();
  const std::optional<records::SpeechActivitySummary> speech = outputs.speech_activity.get();
  const std::optional<std::string> siglip_empty_reason = outputs.siglip_empty_reason.get();

  std::vector<VectorData> text_rows =
      vector::collect_vector_data(transcription, scenes, chapters, summary, summary_embedding, !range);
  // Filtering comes before the emptiness checks and the counts. A range job whose rows all start
  // outside the range therefore counts as having produced none, and the counts in the fingerprint
  // are those of the rows actually written.
  text_rows = keep_rows_in_range(std::move(text_rows), range, "text", video_id);
  siglip_rows = keep_rows_in_range(std::move(siglip_rows), range, "SigLIP", video_id);
  clap_rows = keep_rows_in_range(std::move(clap_rows), range, "CLAP", video_id);

  const bool no_segments = !transcription || transcription->segments.empty();
  const bool has_audio = metadata && metadata->has_audio;
  // Missing metadata reads as no audio and a duration of 0, which puts the job on the lenient side
  // of the rules below.
  const double duration = metadata ? metadata->duration : 0.0;
  // A speech analysis that covered some time decides on its own: at least 5% speech means text is
  // expected. Without one, length stands in. A 600-second video with a ratio of 0.04 gives false,
  // an unanalysed one of 5.0 seconds gives true.
  const bool speech_or_long = speech && speech->analyzed_seconds > 0
                                  ? std::clamp(speech->speech_ratio, 0.0, 1.0) >= 0.05
                                  : duration >= 5.0;
  const bool requires_text = options.transcription || options.chapters || options.scene_description;
  // Only a job with transcription and neither chapters nor scene descriptions may end without
  // text. Even that is refused when there are no segments although the video has audio and the
  // test above expects speech: a silent 3-second clip passes, a 60-second talk without segments
  // does not.
  const bool allow_empty_text = options.transcription && !options.chapters && !options.scene_description &&
                                !(no_segments && has_audio && speech_or_long);
  // Both conditions are needed: the image step must have reported exactly "black-frame", and the
  // video must last at most 5.0 seconds. A black video of 5.1 seconds still has to deliver rows.
  const bool allow_empty_siglip =
      options.siglip && siglip_empty_reason == std::optional<std::string>("black-frame") && duration <= 5.0;
  const bool requires_siglip = options.siglip && !allow_empty_siglip;

  // 3. Errors found now are reported after the saves, which still clear the
  // scope's earlier rows.
  std::optional<std::string> pending_error;
  // At most one error is kept, text before image-text. Missing audio rows are not an error here.
  if (requires_text && text_rows.empty() && !allow_empty_text) {
    pending_error = fmt::format("searchable ingest for video {} produced no text vectors", video_id);
  } else if (options.siglip && siglip_rows.empty() && !allow_empty_siglip) {
    pending_error = fmt::format("searchable ingest for video {} produced no SigLIP vectors", video_id);
  }

  // 4-6.
  db::DbPool pool = pool_;
  auto media_row = pool.fetch_optional("SELECT media_type FROM videos WHERE id = ? LIMIT 1", video_id);
  // This and the path lookup below return before the first artifact mark, so a failure here leaves
  // both the tables and the artifact's previous state as they were.
  if (!media_row) return std::unexpected(media_row.error());
  std::optional<std::string> media_type;
  if (*media_row) {
    auto value = (*media_row)->get<std::optional<std::string>>(std::size_t{0});
    if (!value) return std::unexpected(value.error());
    media_type = *value;
  }
  // A missing video row or a NULL media type leaves media_type empty, which differs from
  // "photo_stack", so audio rows are still expected. The flag enters the fingerprint and does not
  // block the save.
  const bool requires_clap = options.audio_search && has_audio && media_type != "photo_stack";

  const VideoVectorTables tables = video_vector_tables(video_id);
  const std::string& text_table = tables.text;
  ZARVO_ASSIGN_OR_RETURN(std::filesystem::path lancedb_dir, vector_db_dir());

  // 7. Held through the final artifact mark.
  std::lock_guard lock(vector_persistence_lock());

  // 8.
  const std::string& siglip_table = tables.siglip;
  const std::string& clap_table = tables.clap;
  const std::string coverage = range ? "selected_segments_only" : "full";
  const std::optional<std::string> label = range ? std::optional(time_range_label(*range)) : std::nullopt;
  const nlohmann::json null_json = nullptr;
  // Has to be built before save_all, which moves the rows away and would leave the counts wrong.
  // nlohmann::json sorts its keys, so the dumped text does not depend on the order written here.
  // It holds counts, tables and rules rather than the vectors, so a rerun with equal values lands
  // on the same version row. Adding or renaming a key changes every fingerprint.
  nlohmann::json fingerprint_json = {
      {"allow_empty_siglip_vectors", allow_empty_siglip},
      {"clap_count", clap_rows.size()},
      {"clap_table", clap_table},
      {"requires_clap", requires_clap},
      {"requires_siglip", requires_siglip},
      {"requires_text", requires_text},
      {"siglip_count", siglip_rows.size()},
      {"siglip_empty_reason", siglip_empty_reason ? nlohmann::json(*siglip_empty_reason) : null_json},
      {"siglip_table", siglip_table},
      {"text_count", text_rows.size()},
      {"text_table", text_table},
      {"time_range", label ? nlohmann::json(*label) : null_json},
      {"version", 1},
      {"video_id", video_id},
  };
  const std::string fingerprint = json::dump(fingerprint_json);
  nlohmann::ordered_json provenance = {
      {"allow_empty_siglip_vectors", allow_empty_siglip},
      {"allow_empty_text_vectors", allow_empty_text},
      {"clap_count", clap_rows.size()},
      {"clap_table", clap_table},
      {"siglip_count", siglip_rows.size()},
      {"siglip_empty_reason", siglip_empty_reason ? nlohmann::ordered_json(*siglip_empty_reason)
                                                  : nlohmann::ordered_json(nullptr)},
      {"siglip_table", siglip_table},
      {"source", "lancedb"},
      {"text_count", text_rows.size()},
      {"text_table", text_table},
  };

  // 9.
  if (allow_empty_text && text_rows.empty()) {
    base::print_console_line(fmt::format(
        "[Embeddings] Allowing empty text vectors for short/silent transcription ingest on video {}", video_id));
  }
  if (allow_empty_siglip && siglip_rows.empty()) {
    base::print_console_line(fmt::format(
        "[Embeddings] Allowing empty SigLIP vectors for blank short visual ingest on video {}", video_id));
  }

  // 10.
  if (auto marked = record_search_vector_artifact_state(video_id, ArtifactLifecycleState::kRefining,
                                                        fingerprint, provenance, std::nullopt,
                                                        std::nullopt, coverage);
      !marked) {
    log()->warn("Failed to mark search vector artifact refining for video {}: {}", video_id,
                marked.error().message());
  }

  // 11. One store transaction for the three tables: a save that fails at
  // any of them (a full disk at the last) leaves every table as it was,
  // never some tables with this run's rows and the others without.
  auto save_all = [&]() -> Status {
    // The counts are taken before the rows are moved into the writes; everything after that must
    // ask the counts, not the vectors.
    const auto text_count = text_rows.size();
    const auto siglip_count = siglip_rows.size();
    const auto clap_count = clap_rows.size();
    std::vector<vector::EmbeddingWrite> writes;
    // A requested kind is written even without rows, because its filter then clears the earlier
    // rows of the scope. A kind that was neither requested nor produced is left out, so its stored
    // rows survive: a job with audio search alone does not touch the text table.
    if (!text_rows.empty() || requires_text) {
      writes.push_back({text_table, std::move(text_rows), scoped_filter(video_id, range)});
    }
    if (siglip_count > 0 || options.siglip) {
      writes.push_back({siglip_table, std::move(siglip_rows), siglip_scoped_filter(video_id, range)});
    }
    if (clap_count > 0 || options.audio_search) {
      writes.push_back({clap_table, std::move(clap_rows), scoped_filter(video_id, range)});
    }
    if (text_count > 0) {
      base::print_console_line(fmt::format("[Embeddings] Saving {} text embeddings to {}", text_count,
                                           base::debug_path(lancedb_dir)));
    }
    // On failure the lambda returns here, before any index work or success message.
    ZARVO_TRY(vector::save_embedding_writes(lancedb_dir, video_id, std::move(writes)));
    // The audio progress keeps its steps, now that the rows are in.
    if (clap_count > 0 && !range) emit_audio_search_progress(video_id, "Saving audio search vectors...", 96);

    if (text_count > 0) {
      base::print_console_line(fmt::format("[Embeddings] Successfully saved {} text embeddings for video {}",
                                           text_count, video_id));
      ensure_index(video_id, lancedb_dir, text_table, kTextVectorKind, kScalarQuantization, std::nullopt);
    }
    if (siglip_count > 0) {
      ensure_index(video_id, lancedb_dir, siglip_table, kSiglipVectorKind, kProductQuantization, std::nullopt);
    }
    // Only a whole-video run moves the audio progress bar; a range run looks after the index
    // without events.
    if (clap_count > 0 && !range) {
      base::print_console_line(fmt::format("[Embeddings] Successfully saved {} CLAP embeddings for video {}",
                                           clap_count, video_id));
      emit_audio_search_progress(video_id, "Building audio search vector index...", 99);
      ensure_index(video_id, lancedb_dir, clap_table, kClapVectorKind, kProductQuantization, std::nullopt);
      emit_audio_search_progress(video_id, "Audio search indexing complete.", 100);
    } else if (clap_count > 0) {
      ensure_index(video_id, lancedb_dir, clap_table, kClapVectorKind, kProductQuantization, std::nullopt);
    }
    return {};
  };
  Status outcome = save_all();
  // 12.
  if (outcome && pending_error) outcome = make_error(*pending_error);

  // 13.
  ArtifactLifecycleState final_state = ArtifactLifecycleState::kCanonicalReady;
  std::optional<std::string> stale_reason;
  std::optional<std::string> error_message;
  if (!outcome) {
    final_state = ArtifactLifecycleState::kFailed;
    stale_reason = "vector_persistence_failed";
    error_message = outcome.error().message();
  } else if (range) {
    final_state = ArtifactLifecycleState::kStale;
    stale_reason = "partial_vector_refresh_completed";
  }
  // Same fingerprint as the refining mark, and still under the lock, so no other run can slip its
  // own marks in between. A failure to write it does not change the returned outcome.
  if (auto marked = record_search_vector_artifact_state(video_id, final_state, fingerprint, provenance,
                                                        stale_reason, error_message, coverage);
      !marked) {
    log()->warn("Failed to mark search vector artifact final state for video {}: {}", video_id,
                marked.error().message());
  }
  return outcome;
}

Status IndexingIntegration::persist_siglip_embeddings_with_progress_and_compression(
    std::string_view video_id, const std::vector<records::SiglipEmbedding>& embeddings,
    std::int32_t current_progress, std::optional<vector::CompressionLevel> compression,
    const std::optional<records::TimeRange>& time_range) const {
  std::vector<VectorData> rows = keep_rows_in_range(vector::collect_siglip_vector_data(embeddings),
                                                    time_range, "SigLIP", video_id);
  const auto [saving, building, complete] = resolve_siglip_persistence_progress(current_progress);
  // Sent before the lock is taken, so the bar already shows the saving step while another vector
  // write is being waited for.
  emit_visual_search_progress(video_id, "Saving visual search vectors...", saving);

  const std::string table = siglip_write_table(video_id);
  ZARVO_ASSIGN_OR_RETURN(std::filesystem::path lancedb_dir, vector_db_dir());

  std::lock_guard lock(vector_persistence_lock());
  const auto count = rows.size();
  base::print_console_line(fmt::format("[Embeddings] Saving {} SigLIP embeddings to {}", count,
                                       base::debug_path(lancedb_dir)));
  // A time-range run replaces only that range's rows, so the rest of the
  // video stays searchable.
  ZARVO_TRY(vector::save_embeddings_to_table(lancedb_dir, video_id, table, std::move(rows),
                                             siglip_scoped_filter(video_id, time_range)));
  if (count > 0) {
    base::print_console_line(
        fmt::format("[Embeddings] Successfully saved {} SigLIP embeddings for video {}", count, video_id));
    emit_visual_search_progress(video_id, "Building visual search index...", building);
    ensure_index(video_id, lancedb_dir, table, kSiglipVectorKind, kProductQuantization, compression);
  } else {
    base::print_console_line(fmt::format("[Embeddings] Cleared SigLIP embeddings for video {}", video_id));
  }
  emit_visual_search_progress(video_id, "Visual search indexing complete.", complete);
  return {};
}

// Strategy and partition are read afresh on each call. A removal reaches the rows of an earlier
// save only while both still lead to the same table names, so rows have to be moved or cleared
// when a video changes partition.
IndexingIntegration::VideoVectorTables IndexingIntegration::video_vector_tables(std::string_view video_id) const {
  db::DbPool pool = pool_;
  const auto strategy = vector::load_search_partition_strategy(pool);
  const auto partition = vector::resolve_video_partition_context(pool, video_id);
  return VideoVectorTables{
      vector::resolve_embedding_write_table_name(vector::kTextEmbeddingsBase, strategy, partition),
      vector::resolve_embedding_write_table_name(vector::kSiglipHfResizeEmbeddingsBase, strategy, partition),
      vector::resolve_embedding_write_table_name(vector::kClapEmbeddingsBase, strategy, partition),
  };
}

std::string IndexingIntegration::siglip_write_table(std::string_view video_id) const {
  return video_vector_tables(video_id).siglip;
}

Status IndexingIntegration::remove_siglip_embeddings(std::string_view video_id,
                                                     const std::optional<records::TimeRange>& time_range) const {
  const std::string table = siglip_write_table(video_id);
  ZARVO_ASSIGN_OR_RETURN(std::filesystem::path lancedb_dir, vector_db_dir());
  std::lock_guard lock(vector_persistence_lock());
  // An empty save deletes the scope's rows and writes none.
  return vector::save_embeddings_to_table(lancedb_dir, video_id, table, {}, siglip_scoped_filter(video_id, time_range));
}

// The filters match those of persist_video_vectors, but all three tables are cleared whatever
// kinds the job asked for. The artifact record is not updated here.
Status IndexingIntegration::remove_video_vectors(std::string_view video_id,
                                                 const std::optional<records::TimeRange>& time_range) const {
  const VideoVectorTables tables = video_vector_tables(video_id);
  ZARVO_ASSIGN_OR_RETURN(std::filesystem::path lancedb_dir, vector_db_dir());
  std::lock_guard lock(vector_persistence_lock());
  // Writes without rows: one store transaction that deletes what the
  // video's save replaces in every table, and writes nothing.
  std::vector<vector::EmbeddingWrite> writes;
  writes.push_back({tables.text, {}, scoped_filter(video_id, time_range)});
  writes.push_back({tables.siglip, {}, siglip_scoped_filter(video_id, time_range)});
  writes.push_back({tables.clap, {}, scoped_filter(video_id, time_range)});
  return vector::save_embedding_writes(lancedb_dir, video_id, std::move(writes));
}

}  // namespace zarvo::ingestion::ai
