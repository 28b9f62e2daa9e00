// Incremental rows of the `transcriptions` table: the transcription step
// appends each audio chunk's segments as it goes, the result-bundle import
// clears a window before writing a run's transcript, and a resumed run reads
// the stored transcript back.
//
// Row ids are derived from the video id and the segment's exact times, so a
// segment written twice replaces its row instead of duplicating it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite/connection.h"
#include "records/transcription_types.h"

namespace zarvo::db {
class DbPool;
}

namespace zarvo::ingestion::persist {

// "tr:" + lower-case hex SHA-256 of the video id's bytes, then the start and
// end as little-endian IEEE 754 doubles. Bit-exact: 0.0 and -0.0 differ.
std::string transcription_segment_id(std::string_view video_id, double start, double end);

// Adds or replaces the rows of `segments` (text, start, end; embeddings are
// not stored). An empty list touches nothing. Rows that already exist are
// replaced whole, so columns this does not set return to their defaults.
//
// Runs on `connection` inside a savepoint, so it joins the caller's
// transaction when there is one and is atomic on its own otherwise. Existing
// rows with the new ids are deleted first: "INSERT OR REPLACE" alone removes
// them without firing the delete trigger, which would leave their old text in
// the full-text index.
// Errors: "Failed to append transcription segments: {}".
Status append_transcription_segments(db::sqlite::Connection& connection, std::string_view video_id,
                                     const std::vector<records::TranscriptionSegment>& segments);

// The rows [begin, begin + count) of `segments` in one statement, written as
// append_transcription_segments writes them (their ids deleted first), each
// row's source segment set to `source_segment_id` (NULL when absent). No
// savepoint and no message of its own: for callers that batch inside their
// own transaction; `count` must fit one statement's parameters (6 a row).
Status write_transcription_rows(db::sqlite::Connection& connection, std::string_view video_id,
                                const std::vector<records::TranscriptionSegment>& segments, std::size_t begin,
                                std::size_t count, const std::optional<std::string>& source_segment_id);

// Deletes the video's rows of one source segment and/or overlapping the open
// window (start, end); rows that only touch a bound stay. With a source
// segment a lone time bound is ignored; with neither, every row of the video
// goes. One statement, inside the caller's transaction.
// Errors: "Failed to delete transcriptions: {}".
Status delete_transcription_rows_for_window(std::optional<double> window_start,
                                            std::optional<double> window_end,
                                            db::sqlite::Connection& transaction_connection,
                                            std::string_view video_id,
                                            std::optional<std::string_view> source_segment_id);

// The video's stored transcript in ascending start time (no embeddings).
Result<std::vector<records::TranscriptionSegment>> get_all_transcription_segments(
    db::DbPool& pool, std::string_view video_id);
Result<std::vector<records::TranscriptionSegment>> get_all_transcription_segments(
    db::sqlite::Connection& connection, std::string_view video_id);

}  // namespace zarvo::ingestion::persist
