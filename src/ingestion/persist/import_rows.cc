/*
 * Writes an import's transcript, speech span, chapter and video rows on the transaction its
 * context carries. The row groups first delete what the scope covers and then insert the
 * snapshot's rows in batches, so that running an import again replaces rows instead of piling them
 * up. Deletion happens even if the snapshot has nothing to insert. The video row is updated in
 * place, and for nearly all columns a null parameter means that the stored value stays. Nothing is
 * committed here: an error is returned and the transaction's owner decides its fate.
 */
#include "ingestion/persist/import_rows.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/uuid.h"
#include "ingestion/persist/transcript_rows.h"
#include "llm/summary.h"
#include "records/ingestion_options.h"
#include "records/run_records.h"

namespace zarvo::ingestion::persist {
namespace {

// Drops the value and keeps only success or failure, so results carrying a row count and plain
// statuses can share one check. The error's kind survives the added prefix.
template <typename T>
Status with_message(const Result<T>& result, std::string_view what) {
  if (!result) {
    return make_error(fmt::format("{}: {}", what, result.error().message()), result.error().kind());
  }
  return ok();
}

struct SpanRow {
  double start;
  double end;
  double confidence;
  // Points at the string literals passed in speech_span_rows, so it needs no owner.
  std::string_view kind;
};

// Merges both lists into one sequence ordered by start, then end. The sort is stable and speech is
// added first, so for identical bounds speech comes before silence.
std::vector<SpanRow> speech_span_rows(const records::SpeechActivitySummary& summary) {
  std::vector<SpanRow> rows;
  auto add = [&rows](const std::vector<records::SpeechActivitySpan>& spans, std::string_view kind) {
    for (const auto& span : spans) {
      // Written as a negation so that NaN bounds are dropped too, along with empty and reversed
      // spans. A NaN left in would break the ordering the sort relies on.
      if (!(span.end > span.start)) continue;
      // Confidence is forced into 0 to 1, so 1.3 is stored as 1.0.
      rows.push_back({span.start, span.end, std::clamp(span.confidence, 0.0, 1.0), kind});
    }
  };
  add(summary.speech_spans, "speech");
  add(summary.silence_spans, "silence");
  std::stable_sort(rows.begin(), rows.end(), [](const SpanRow& a, const SpanRow& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end < b.end;
  });
  return rows;
}

Status persist_speech_spans(const ImportTxContext& ctx) {
  // Removes each span that overlaps the window, with touching bounds not counted as overlap. For a
  // window of 60 to 120, a span of 50 to 61 goes, but one of 30 to 60 stays because 60 > 60 is
  // false. A missing bound leaves that side open, and with neither all the video's spans go. The
  // scope's source segment plays no part here.
  std::string sql = "DELETE FROM video_speech_activity_spans WHERE video_id = ?";
  if (ctx.scope.window_start) sql += " AND end_time > ?";
  if (ctx.scope.window_end) sql += " AND start_time < ?";
  auto deleted = ctx.tx.with_connection([&](db::sqlite::Connection& c) -> Status {
    ZARVO_ASSIGN_OR_RETURN(auto stmt, c.prepare(sql));
    // The bind order must follow the order in which the conditions were appended above; each bound
    // is bound only if its placeholder exists.
    int index = 0;
    ZARVO_TRY(stmt.bind(++index, ctx.video_id));
    if (ctx.scope.window_start) ZARVO_TRY(stmt.bind(++index, *ctx.scope.window_start));
    if (ctx.scope.window_end) ZARVO_TRY(stmt.bind(++index, *ctx.scope.window_end));
    ZARVO_TRY(stmt.run());
    return ok();
  });
  ZARVO_TRY(with_message(deleted, "Failed to delete speech activity spans"));

  // Comes after the deletion, so a run without speech analysis still clears the old spans in its
  // scope.
  if (!ctx.snapshot.speech_activity) return ok();
  const auto rows = speech_span_rows(*ctx.snapshot.speech_activity);
  // SQLite limits the parameters of one statement, and each row takes seven, so the rows are
  // split. If the batch size were 100, 250 rows would go in as 100, 100 and 50; no rows means no
  // statement.
  for (std::size_t begin = 0; begin < rows.size(); begin += kImportInsertBatch) {
    const std::size_t count = std::min(kImportInsertBatch, rows.size() - begin);
    auto inserted = ctx.tx.with_connection([&](db::sqlite::Connection& c) -> Status {
      ZARVO_ASSIGN_OR_RETURN(
          auto stmt,
          c.prepare("INSERT INTO video_speech_activity_spans (id, video_id, start_time, end_time, "
                    "kind, confidence, source) VALUES " +
                    db::sqlite::repeat_joined(count, "(?, ?, ?, ?, ?, ?, ?)")));
      // Runs on across the rows of the batch and is not reset: the second row starts at parameter
      // 8.
      int index = 0;
      for (std::size_t i = begin; i < begin + count; ++i) {
        ZARVO_TRY(stmt.bind(++index, base::uuid_v4()));
        ZARVO_TRY(stmt.bind(++index, ctx.video_id));
        ZARVO_TRY(stmt.bind(++index, rows[i].start));
        ZARVO_TRY(stmt.bind(++index, rows[i].end));
        ZARVO_TRY(stmt.bind(++index, rows[i].kind));
        ZARVO_TRY(stmt.bind(++index, rows[i].confidence));
        ZARVO_TRY(stmt.bind(++index, std::string_view("ingestion_energy_vad")));
      }
      ZARVO_TRY(stmt.run());
      return ok();
    });
    if (!inserted) {
      return make_error(fmt::format("Failed to insert speech activity span batch for video {}: {}",
                                    ctx.video_id, inserted.error().message()),
                        inserted.error().kind());
    }
  }
  return ok();
}

// Serializing throws on text that is not valid UTF-8. The fallback is an empty array and not null,
// so in the video update it replaces the stored tags instead of keeping them.
std::optional<std::string> json_string_array(const std::vector<std::string>& items) {
  try {
    return nlohmann::json(items).dump();
  } catch (const nlohmann::json::exception&) {
    return std::string("[]");
  }
}

// Tells whether a run produces stored analysis. It decides both whether the options are recorded
// on the video and whether its search vectors become stale. Of the rare-event modes only
// kStaticExperimental counts.
bool run_writes_analysis(const records::IngestionOptions& o) {
  return o.transcription || o.scene_detection || o.chapters || o.scene_description || o.siglip ||
         o.audio_search || o.face_detection ||
         o.rare_event_mode == records::RareEventMode::kStaticExperimental;
}

// The video's search-vector record says the finalizing of an earlier run
// completed. From this import on the stored analysis is this run's, whose
// finalizing has yet to write and record its vectors: the record is marked
// stale in the import's own transaction, so a run killed between here and
// its finalizing is never taken for finalized on the earlier run's record
// (and promoted with the earlier run's vectors).
Status mark_search_vectors_stale(db::sqlite::Transaction& tx, std::string_view video_id) {
  // A database without the artifacts table has no record to mark, so that case is a success.
  auto tables = tx.fetch_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'processing_artifacts'");
  ZARVO_TRY(with_message(tables, "Failed to mark earlier search vectors stale"));
  if (*tables == 0) return ok();
  // The number of changed rows is not checked: a video with no such record passes as well.
  auto marked = tx.execute(
      "UPDATE processing_artifacts SET lifecycle_state = 'stale', stale_reason = ?, updated_at = "
      "CURRENT_TIMESTAMP WHERE owner_kind = 'video' AND owner_id = ? AND artifact_kind = 'search_vectors' "
      "AND fidelity = 'canonical'",
      kSearchVectorsReimportedReason, video_id);
  return with_message(marked, "Failed to mark earlier search vectors stale");
}

}  // namespace

Status persist_transcript_rows_with_tx(const ImportTxContext& ctx) {
  // Runs before the look at the snapshot, so a planned transcription that yielded no result still
  // clears the earlier rows in scope.
  ZARVO_TRY(delete_transcription_rows_for_window(
      ctx.scope.window_start, ctx.scope.window_end, ctx.tx.connection(), ctx.video_id,
      ctx.scope.source_segment ? std::optional<std::string_view>(*ctx.scope.source_segment)
                               : std::nullopt));
  if (const auto& transcription = ctx.snapshot.transcription) {
    const auto& segments = transcription->segments;
    for (std::size_t begin = 0; begin < segments.size(); begin += kImportInsertBatch) {
      const std::size_t count = std::min(kImportInsertBatch, segments.size() - begin);
      auto inserted = ctx.tx.with_connection([&](db::sqlite::Connection& c) {
        return write_transcription_rows(c, ctx.video_id, segments, begin, count, ctx.scope.source_segment);
      });
      if (!inserted) {
        return make_error(fmt::format("Failed to insert transcription batch for video {}: {}",
                                      ctx.video_id, inserted.error().message()),
                          inserted.error().kind());
      }
      // Progress moves only after a batch has gone in, by the size of that batch, so the last step
      // may be smaller.
      ctx.progress.advance(count);
    }
    base::print_console_line(
        fmt::format("[save_results] Inserted {} transcription segments", segments.size()));
  }
  // Speech spans are replaced along with the transcript, also when the snapshot has no
  // transcription.
  return persist_speech_spans(ctx);
}

// Prepares and binds one batch but does not run it; the caller does. `begin` selects the chapters
// while `batch_index` only numbers untitled ones, so both must describe the same batch.
Result<db::sqlite::Statement> build_chapters_insert(db::sqlite::Connection& connection,
                                                    const std::vector<records::Scene>& chapters,
                                                    std::size_t begin, std::size_t count,
                                                    std::string_view video_id,
                                                    std::size_t batch_index,
                                                    const std::optional<std::string>& source_segment) {
  ZARVO_ASSIGN_OR_RETURN(
      auto stmt,
      connection.prepare("INSERT INTO chapters (id, video_id, timestamp, start_time, end_time, title, "
                         "label, notes, color, source_segment_id) VALUES " +
                         db::sqlite::repeat_joined(count, "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")));
  int index = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& chapter = chapters[begin + i];
    // A chapter without a summary gets a number that continues across batches. If the batch size
    // were 100, the fifth chapter of the second batch would be 1 * 100 + 4 + 1, "Chapter 105".
    const std::string title =
        chapter.summary ? *chapter.summary
                        : fmt::format("Chapter {}", batch_index * kImportInsertBatch + i + 1);
    ZARVO_TRY(stmt.bind(++index, base::uuid_v4()));
    ZARVO_TRY(stmt.bind(++index, video_id));
    ZARVO_TRY(stmt.bind(++index, chapter.start_time));
    // The start is bound twice, for timestamp and for start_time; likewise the title below fills
    // both title and label. Removing one of a pair would shift the parameters that follow.
    ZARVO_TRY(stmt.bind(++index, chapter.start_time));
    ZARVO_TRY(stmt.bind(++index, chapter.end_time));
    ZARVO_TRY(stmt.bind(++index, title));
    ZARVO_TRY(stmt.bind(++index, title));
    ZARVO_TRY(stmt.bind(++index, chapter.vision_description));
    ZARVO_TRY(stmt.bind(++index, std::string_view("blue")));
    ZARVO_TRY(stmt.bind(++index, source_segment));
  }
  return stmt;
}

// The narrowest scope wins: a source segment deletes just its own chapters and the window is then
// ignored, a window deletes by time, and without either all the video's chapters go.
Status persist_chapter_rows_with_tx(const ImportTxContext& ctx) {
  Result<std::uint64_t> deleted;
  if (ctx.scope.source_segment) {
    deleted = ctx.tx.execute("DELETE FROM chapters WHERE video_id = ? AND source_segment_id = ?",
                             ctx.video_id, *ctx.scope.source_segment);
  } else if (ctx.scope.window_start || ctx.scope.window_end) {
    // A missing bound becomes the largest or the lowest double, so one statement serves open-ended
    // windows. Unlike for speech spans, the comparison includes the bounds: a window of 60 to 120
    // also removes a chapter of 50 to 60. Rows lacking a start or end time are judged by their
    // timestamp.
    constexpr double kMax = std::numeric_limits<double>::max();
    deleted = ctx.tx.execute(
        "DELETE FROM chapters WHERE video_id = ? AND COALESCE(start_time, timestamp) <= ? AND "
        "COALESCE(end_time, timestamp) >= ?",
        ctx.video_id, ctx.scope.window_end.value_or(kMax), ctx.scope.window_start.value_or(-kMax));
  } else {
    deleted = ctx.tx.execute("DELETE FROM chapters WHERE video_id = ?", ctx.video_id);
  }
  ZARVO_TRY(with_message(deleted, "Failed to delete video segments"));

  const auto& chapters = ctx.snapshot.chapters;
  // `batch` advances together with `begin`, which keeps the numbering in build_chapters_insert
  // continuous.
  for (std::size_t begin = 0, batch = 0; begin < chapters.size(); begin += kImportInsertBatch, ++batch) {
    const std::size_t count = std::min(kImportInsertBatch, chapters.size() - begin);
    auto inserted = ctx.tx.with_connection([&](db::sqlite::Connection& c) -> Status {
      ZARVO_ASSIGN_OR_RETURN(auto stmt, build_chapters_insert(c, chapters, begin, count, ctx.video_id,
                                                              batch, ctx.scope.source_segment));
      ZARVO_TRY(stmt.run());
      return ok();
    });
    ZARVO_TRY(with_message(inserted, "Failed to insert chapters batch"));
    ctx.progress.advance(count);
  }
  base::print_console_line(fmt::format("[save_results] Inserted {} chapters", chapters.size()));
  return ok();
}

// Reports "failed" only when no segments exist, the video is known to have audio and speech was to
// be expected; otherwise "completed". Unknown audio compares unequal to true and so never gives
// "failed".
std::string derive_transcription_status(const std::optional<records::TranscriptionResult>& transcription,
                                        std::optional<bool> has_audio,
                                        const std::optional<records::SpeechActivitySummary>& speech,
                                        std::optional<double> duration) {
  const bool no_segments = !transcription || transcription->segments.empty();
  bool speech_expected;
  // A measured ratio takes precedence over the duration. Without segments but with audio, a ratio
  // of 0.04 gives "completed" and 0.05 gives "failed", however long the video is.
  if (speech && speech->analyzed_seconds > 0) {
    speech_expected = std::clamp(speech->speech_ratio, 0.0, 1.0) >= 0.05;
  } else {
    // With no analyzed audio, the duration is the only hint: 3 seconds or an unknown duration
    // expects no speech, 5 seconds does.
    speech_expected = duration && *duration >= 5.0;
  }
  return no_segments && has_audio == true && speech_expected ? "failed" : "completed";
}

// Collects one optional per column and then issues a single update. An optional left empty is
// bound as null, which the COALESCE in the statement turns into the value already stored.
Status persist_video_row_with_tx(const ImportTxContext& ctx, std::optional<bool> stored_has_audio,
                                 bool staged_proxy_valid) {
  const auto& snap = ctx.snapshot;
  const auto& meta = snap.metadata;
  std::optional<double> duration = meta ? std::optional<double>(meta->duration) : std::nullopt;
  // has_audio is the column set without COALESCE, so the stored value has to be passed back when
  // there is no metadata; a null here would erase it.
  std::optional<bool> has_audio = meta ? std::optional<bool>(meta->has_audio) : stored_has_audio;
  std::optional<std::string> summary;
  if (snap.summary) summary = llm::normalize_summary_output(*snap.summary);
  std::optional<std::string> tags;
  if (meta && meta->tags) tags = json_string_array(*meta->tags);
  std::optional<std::string> candidates;
  // An empty list leaves the stored candidates alone, whereas a failed serialization overwrites
  // them with an empty array.
  if (!snap.candidate_thumbnails.empty()) {
    try {
      candidates = records::to_json_text(snap.candidate_thumbnails);
    } catch (const std::exception&) {
      candidates = "[]";
    }
  }
  std::optional<std::string> transcription_status;
  if (ctx.plan.transcription_status) {
    transcription_status =
        derive_transcription_status(snap.transcription, has_audio, snap.speech_activity, duration);
  }
  std::optional<std::int64_t> face_count;
  // No appearances means null and not zero, so a run without faces keeps the stored count.
  if (!snap.face_appearances.empty()) face_count = static_cast<std::int64_t>(snap.face_appearances.size());
  std::optional<std::string> ingestion_options;
  // Options are recorded only for a run over the whole video that writes analysis; those of a
  // partial run would not describe the rest of the video. If serialization throws, the optional
  // stays empty and the stored options remain.
  if (ctx.scope.whole_video() && run_writes_analysis(ctx.options)) {
    try {
      ingestion_options = records::to_json_text(ctx.options);
    } catch (const std::exception&) {
    }
  }
  std::optional<std::string_view> proxy_status;
  // "ready" requires the file check made before the transaction; otherwise null keeps the stored
  // status.
  if (snap.proxy_path && staged_proxy_valid) proxy_status = "ready";
  std::optional<std::string_view> status = ctx.plan.video_row ? std::optional<std::string_view>("imported")
                                                              : std::nullopt;

  // Reads one metadata member, or a default-constructed value of its type when there is no
  // metadata. For an optional member that is an empty one, which keeps the column's stored value.
  auto field = [&meta](auto member) {
    using T = std::remove_cvref_t<decltype((*meta).*member)>;
    return meta ? (*meta).*member : T{};
  };
  // Parameters are positional, so columns and arguments must change together. A manual recording
  // time is kept with its source and confidence; the three CASE expressions agree because SQLite
  // evaluates them all against the row as it was before the update. original_metadata_json has its
  // COALESCE the other way round: the first value stored stays. The proxy path is passed twice,
  // the second time only to decide whether proxy_created_at is renewed.
  auto updated = ctx.tx.execute(
      "UPDATE videos SET status = COALESCE(?, status), duration = COALESCE(?, duration), has_audio = ?, "
      "file_size = COALESCE(?, file_size), thumbnail_path = COALESCE(?, thumbnail_path), title = "
      "COALESCE(?, title), summary = COALESCE(?, summary), tags = COALESCE(?, tags), "
      "candidate_thumbnail_paths = COALESCE(?, candidate_thumbnail_paths), transcription_status = "
      "COALESCE(?, transcription_status), face_count = COALESCE(?, face_count), ingestion_options = "
      "COALESCE(?, ingestion_options), codec_name = COALESCE(?, codec_name), pixel_format = "
      "COALESCE(?, pixel_format), bit_rate = COALESCE(?, bit_rate), recorded_at = CASE WHEN "
      "COALESCE(recorded_at_source, 'unknown') = 'manual' THEN recorded_at ELSE COALESCE(?, "
      "recorded_at) END, recorded_at_source = CASE WHEN COALESCE(recorded_at_source, 'unknown') = "
      "'manual' THEN recorded_at_source ELSE COALESCE(?, recorded_at_source) END, "
      "recorded_at_confidence = CASE WHEN COALESCE(recorded_at_source, 'unknown') = 'manual' THEN "
      "recorded_at_confidence ELSE COALESCE(?, recorded_at_confidence) END, original_metadata_json = "
      "COALESCE(original_metadata_json, ?), proxy_path = COALESCE(?, proxy_path), proxy_status = "
      "COALESCE(?, proxy_status), proxy_size_bytes = COALESCE(?, proxy_size_bytes), proxy_created_at "
      "= CASE WHEN ? IS NOT NULL THEN CURRENT_TIMESTAMP ELSE proxy_created_at END WHERE id = ?",
      status, duration, has_audio, field(&records::VideoMetadata::file_size), snap.thumbnail_path,
      field(&records::VideoMetadata::title), summary, tags, candidates, transcription_status, face_count,
      ingestion_options, field(&records::VideoMetadata::codec_name),
      field(&records::VideoMetadata::pixel_format), field(&records::VideoMetadata::bit_rate),
      field(&records::VideoMetadata::recorded_at), field(&records::VideoMetadata::recorded_at_source),
      field(&records::VideoMetadata::recorded_at_confidence),
      field(&records::VideoMetadata::original_metadata_json), snap.proxy_path, proxy_status,
      snap.proxy_size_bytes, snap.proxy_path, ctx.video_id);
  ZARVO_TRY(with_message(updated, "Failed to update video"));
  // Only a run that sets the video's status and writes analysis marks the vectors; it happens on
  // the same transaction, so a rollback undoes the mark too.
  if (status && run_writes_analysis(ctx.options)) ZARVO_TRY(mark_search_vectors_stale(ctx.tx, ctx.video_id));

  // The description is stored under the thumbnail's path, so it is written only when this run
  // supplies both.
  if (snap.thumbnail_path && snap.thumbnail_description) {
    // The schema's column is the camel-case "updatedAt"; "updated_at" would
    // fail every import that has a thumbnail description.
    ZARVO_TRY(with_message(
        ctx.tx.execute("INSERT OR REPLACE INTO thumbnail_descriptions (path, description, updatedAt) "
                       "VALUES (?, ?, datetime('now'))",
                       *snap.thumbnail_path, *snap.thumbnail_description),
        "Failed to save vision description"));
  }
  return ok();
}

}  // namespace zarvo::ingestion::persist
