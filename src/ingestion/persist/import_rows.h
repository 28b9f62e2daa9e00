// The import's transcript, speech-activity, chapter and video-row groups.
// Each runs on the import's open transaction, deletes the video's rows in
// the run's scope before inserting the run's rows, and never commits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite/statement.h"
#include "db/sqlite/transaction.h"
#include "ingestion/persist/import_hooks.h"
#include "records/records.h"

namespace zarvo::ingestion::persist {

// Rows per INSERT statement of transcripts, speech spans and chapters.
inline constexpr std::size_t kImportInsertBatch = 100;

// The chapter rows of one batch (batch index k gives untitled chapters the
// default titles "Chapter {k * 100 + i + 1}"), bound and ready to run.
Result<db::sqlite::Statement> build_chapters_insert(db::sqlite::Connection& connection,
                                                    const std::vector<records::Scene>& chapters,
                                                    std::size_t begin, std::size_t count,
                                                    std::string_view video_id,
                                                    std::size_t batch_index,
                                                    const std::optional<std::string>& source_segment);

// Transcript rows then speech-activity spans (plan.transcriptions).
Status persist_transcript_rows_with_tx(const ImportTxContext& context);

// Chapter rows (plan.chapters); prints the import's count line.
Status persist_chapter_rows_with_tx(const ImportTxContext& context);

// "failed" when speech was expected but the transcript has no segments and
// the video has audio; otherwise "completed".
std::string derive_transcription_status(const std::optional<records::TranscriptionResult>& transcription,
                                        std::optional<bool> has_audio,
                                        const std::optional<records::SpeechActivitySummary>& speech,
                                        std::optional<double> duration);

// The stale reason of a video's search-vector record once a run that writes
// analysis has imported its results, until its finalizing records them.
inline constexpr std::string_view kSearchVectorsReimportedReason = "results_reimported";

// The video row and, with both a thumbnail path and a description, the
// thumbnail description row. `stored_has_audio` is what the import's
// existence check read; `staged_proxy_valid` whether the run's staged proxy
// passed is_valid_proxy_file (tested before the transaction, so no probe
// runs while the write lock is held). Without metadata (or thumbnail path)
// in the run, the stored duration (thumbnail_path) is kept. A run that
// writes analysis also marks the video's earlier search-vector record stale.
Status persist_video_row_with_tx(const ImportTxContext& context,
                                 std::optional<bool> stored_has_audio, bool staged_proxy_valid);

}  // namespace zarvo::ingestion::persist
