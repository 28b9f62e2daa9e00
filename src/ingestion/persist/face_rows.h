// A video's automatically detected face appearances as rows of
// `face_appearances`, with their identities registered in `faces`: the import's
// replacement inside its transaction, the visual pipeline's batch append, and
// the two multi-row statement builders both use. Manual appearances and
// existing identity rows are never overwritten.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/transaction.h"
#include "db/sqlite/value.h"
#include "records/records.h"
#include "vector/faces/face_embeddings.h"

namespace zarvo::ingestion::persist {

class ImportProgress;

// Appearances per INSERT statement (8 bound values each).
inline constexpr std::size_t kFaceAppearanceInsertBatch = 100;

// A statement text and its positional values.
struct BoundStatement {
  std::string sql;
  std::vector<db::sqlite::Value> values;
  Result<std::uint64_t> execute(db::sqlite::Connection& connection) const;
};

// The box as a compact JSON array in shortest f32 form, null for a
// non-finite number: [0.1,0.2,0.3,0.4].
std::string face_bounding_box_json(const std::vector<float>& box);

// "INSERT OR IGNORE INTO faces ..." for `face_ids` (at least one).
BoundStatement build_faces_upsert(const std::vector<std::string>& face_ids);
// "INSERT OR IGNORE INTO face_appearances ..." for `appearances` (at least one).
BoundStatement build_face_appearance_insert(std::span<const records::FaceAppearance> appearances,
                                            std::string_view video_id);

// One vector record per appearance with an embedding, in list order.
std::vector<vector::FaceEmbeddingRecord> build_face_embedding_records(
    std::string_view video_id, const std::vector<records::FaceAppearance>& appearances);

// Distinct identities of the appearances, in byte order.
std::vector<std::string> distinct_face_ids(std::span<const records::FaceAppearance> appearances);

// Inside the import's transaction: deletes the video's automatic appearances
// (within the window when one is given), registers the identities and inserts
// the appearances 100 at a time, advancing `progress` per statement, then
// prints the count line. Errors name the failing step.
Status write_face_rows_with_tx(db::sqlite::Transaction& tx, std::string_view video_id,
                               const std::vector<records::FaceAppearance>& appearances,
                               std::optional<double> window_start, std::optional<double> window_end,
                               ImportProgress* progress);

// The visual pipeline's batch: identities, then the appearances in one
// statement, each on its own; nothing is deleted and no vector is touched.
Status append_faces(const db::DbPool& pool, std::string_view video_id,
                    const std::vector<records::FaceAppearance>& batch);

}  // namespace zarvo::ingestion::persist
