/*
 * Stores transcript segments in SQLite and reads them back, under ids that can be recomputed from
 * the segment, so a second write finds the first one's row. An append opens a savepoint, cuts the
 * list into batches sized by the connection's parameter limit and hands each to the row writer,
 * which deletes the batch's ids and then inserts its rows. The window delete picks one of six
 * statements by which bounds are present. Reading works on a connection, and the pool overload
 * borrows one first. Append and window delete put their own message before a failure's text and
 * keep its kind.
 */
#include "ingestion/persist/transcript_rows.h"

#include <sqlite3.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/hash.h"
#include "db/pool.h"
#include "db/sqlite/statement.h"

namespace zarvo::ingestion::persist {
namespace {

constexpr int kColumnsPerRow = 6;

// Shifts the bits out lowest byte first, so the result does not depend on the machine's byte
// order. 1.0 has the bits 0x3FF0000000000000 and is written as six zero bytes, then F0, then 3F.
void append_le_double(std::string& out, double value) {
  auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

// SQLite caps bound parameters per statement (32,766 by default); a list
// longer than one statement holds is written in as few statements as fit.
std::size_t rows_per_statement(db::sqlite::Connection& connection) {
  // Passing -1 reads the limit without changing it. A limit of 32,766 at six parameters a row
  // gives 5,461 rows. The floor of 1 keeps the batch loop advancing, since a step of 0 would never
  // end it.
  int limit = sqlite3_limit(connection.raw(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  return static_cast<std::size_t>(std::max(limit / kColumnsPerRow, 1));
}


// All batches share one savepoint, so when a later batch fails the earlier ones are undone with
// it.
Status append_in_savepoint(db::sqlite::Connection& connection, std::string_view video_id,
                           const std::vector<records::TranscriptionSegment>& segments) {
  ZARVO_TRY(connection.execute_script("SAVEPOINT append_transcription_segments"));
  Status written;
  const std::size_t batch = rows_per_statement(connection);
  // Stops at the first failed batch. With a batch of 5,461, a list of 6,000 segments is written as
  // rows 0 to 5,460 and then the remaining 539.
  for (std::size_t begin = 0; begin < segments.size() && written; begin += batch) {
    written = write_transcription_rows(connection, video_id, segments, begin,
                                       std::min(batch, segments.size() - begin), std::nullopt);
  }
  // ROLLBACK TO undoes the work but leaves the savepoint on the stack, which is why a RELEASE
  // follows it.
  if (!written) {
    // Undo this call's statements only; the caller's transaction stays open.
    (void)connection.execute_script(
        "ROLLBACK TO append_transcription_segments; RELEASE append_transcription_segments");
    // The write's own error goes back to the caller; the rollback's outcome is dropped so that it
    // cannot hide the cause.
    return written;
  }
  // Within an outer transaction this folds the rows into it; with none open, releasing the
  // outermost savepoint commits.
  return connection.execute_script("RELEASE append_transcription_segments");
}

}  // namespace

std::string transcription_segment_id(std::string_view video_id, double start, double end) {
  std::string bytes(video_id);
  append_le_double(bytes, start);
  append_le_double(bytes, end);
  return "tr:" + base::sha256_hex(bytes);
}

Status write_transcription_rows(db::sqlite::Connection& connection, std::string_view video_id,
                                const std::vector<records::TranscriptionSegment>& segments, std::size_t begin,
                                std::size_t count, const std::optional<std::string>& source_segment_id) {
  // ids[i] belongs to segments[begin + i]: ids counts from 0 while segments is read at an offset.
  // Both statements below bind these same strings.
  std::vector<std::string> ids;
  ids.reserve(count);
  for (std::size_t i = begin; i < begin + count; ++i) {
    ids.push_back(transcription_segment_id(video_id, segments[i].start, segments[i].end));
  }

  // Takes one parameter a row against the insert's six, so a count that fits the insert fits here
  // too.
  ZARVO_ASSIGN_OR_RETURN(auto remove, connection.prepare("DELETE FROM transcriptions WHERE id IN (" +
                                                         db::sqlite::repeat_joined(count, "?") + ")"));
  for (std::size_t i = 0; i < count; ++i) ZARVO_TRY(remove.bind(static_cast<int>(i + 1), ids[i]));
  ZARVO_TRY(remove.run());

  ZARVO_ASSIGN_OR_RETURN(
      auto insert,
      connection.prepare("INSERT OR REPLACE INTO transcriptions (id, video_id, text, start_time, end_time, "
                         "source_segment_id) VALUES " +
                         db::sqlite::repeat_joined(count, "(?, ?, ?, ?, ?, ?)")));
  // Runs on across rows, since the placeholders of a multi-row insert are numbered straight
  // through: row 0 takes 1 to 6, row 1 takes 7 to 12. The binds must keep the order of the column
  // list.
  int index = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& segment = segments[begin + i];
    ZARVO_TRY(insert.bind(++index, ids[i]));
    ZARVO_TRY(insert.bind(++index, video_id));
    ZARVO_TRY(insert.bind(++index, segment.text));
    ZARVO_TRY(insert.bind(++index, segment.start));
    ZARVO_TRY(insert.bind(++index, segment.end));
    ZARVO_TRY(insert.bind(++index, source_segment_id));
  }
  ZARVO_TRY(insert.run());
  return {};
}

Status append_transcription_segments(db::sqlite::Connection& connection, std::string_view video_id,
                                     const std::vector<records::TranscriptionSegment>& segments) {
  if (segments.empty()) return {};
  Status status = append_in_savepoint(connection, video_id, segments);
  if (!status) {
    return make_error(fmt::format("Failed to append transcription segments: {}", status.error().message()),
                      status.error().kind());
  }
  return {};
}

Status delete_transcription_rows_for_window(std::optional<double> window_start,
                                            std::optional<double> window_end,
                                            db::sqlite::Connection& transaction_connection,
                                            std::string_view video_id,
                                            std::optional<std::string_view> source_segment_id) {
  Result<std::uint64_t> deleted;
  auto& c = transaction_connection;
  // Has to be tested before the branch for a source segment alone, which would also match. The end
  // bound is passed before the start bound, as the SQL asks. For a window of 10 to 20, a row from
  // 8 to 12 goes and one from 5 to 10 stays, because 10 > 10 is false; a row of the source segment
  // goes wherever it lies.
  if (source_segment_id && window_start && window_end) {
    deleted = c.execute(R"(DELETE FROM transcriptions
        WHERE video_id = ?
          AND (
            source_segment_id = ?
            OR (start_time < ? AND end_time > ?)
          ))",
                        video_id, *source_segment_id, *window_end, *window_start);
  } else if (source_segment_id) {
    deleted = c.execute(R"(DELETE FROM transcriptions
        WHERE video_id = ?
          AND source_segment_id = ?)",
                        video_id, *source_segment_id);
  } else if (window_start && window_end) {
    deleted = c.execute(R"(DELETE FROM transcriptions
        WHERE video_id = ?
          AND start_time < ?
          AND end_time > ?)",
                        video_id, *window_end, *window_start);
  } else if (window_start) {
    deleted = c.execute(R"(DELETE FROM transcriptions
        WHERE video_id = ?
          AND end_time > ?)",
                        video_id, *window_start);
  } else if (window_end) {
    deleted = c.execute(R"(DELETE FROM transcriptions
        WHERE video_id = ?
          AND start_time < ?)",
                        video_id, *window_end);
  } else {
    deleted = c.execute("DELETE FROM transcriptions WHERE video_id = ?", video_id);
  }
  if (!deleted) {
    return make_error(fmt::format("Failed to delete transcriptions: {}", deleted.error().message()),
                      deleted.error().kind());
  }
  return {};
}

Result<std::vector<records::TranscriptionSegment>> get_all_transcription_segments(
    db::sqlite::Connection& connection, std::string_view video_id) {
  // The loop below reads columns by position, so it must follow the order of this select. Rows
  // that share a start time come in no set order.
  ZARVO_ASSIGN_OR_RETURN(
      auto rows, connection.fetch_all("SELECT start_time, end_time, text FROM transcriptions "
                                      "WHERE video_id = ? ORDER BY start_time ASC",
                                      video_id));
  std::vector<records::TranscriptionSegment> segments;
  segments.reserve(rows.size());
  for (const auto& row : rows) {
    records::TranscriptionSegment segment;
    ZARVO_ASSIGN_OR_RETURN(segment.start, row.get<double>(std::size_t{0}));
    ZARVO_ASSIGN_OR_RETURN(segment.end, row.get<double>(std::size_t{1}));
    ZARVO_ASSIGN_OR_RETURN(segment.text, row.get<std::string>(std::size_t{2}));
    segments.push_back(std::move(segment));
  }
  return segments;
}

Result<std::vector<records::TranscriptionSegment>> get_all_transcription_segments(
    db::DbPool& pool, std::string_view video_id) {
  // The lease is a local, so the connection stays borrowed until the read has finished.
  ZARVO_ASSIGN_OR_RETURN(auto lease, pool.acquire());
  return get_all_transcription_segments(lease.connection(), video_id);
}

}  // namespace zarvo::ingestion::persist
