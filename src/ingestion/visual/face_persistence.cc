/*
 * Takes batches of face appearances off a channel and writes each one to SQLite, holding the
 * calling thread until the channel yields nothing more. A failed batch is tried again after a
 * growing pause and finally dropped with a console line, so one bad batch does not end the loop.
 * The pool-backed writer turns a batch into two multi-row inserts, face ids before the appearances
 * that name them. Each insert acquires its own connection and no transaction spans the two, so a
 * retry may find the first half already stored.
 */
#include "ingestion/visual/face_persistence.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/console.h"
#include "base/json/float_format.h"

namespace zarvo::ingestion::visual {
namespace {

// The comma goes in front of each value except the first, so an empty box becomes "[]".
std::string bbox_json(const std::vector<float>& box) {
  std::string out = "[";
  for (std::size_t i = 0; i < box.size(); ++i) {
    if (i > 0) out += ',';
    out += json::format_f32(box[i]);
  }
  return out + "]";
}

// Values are always bound: ids and paths come from files and models.
Status run_bound(db::DbPool& pool, const std::string& sql,
                 const std::function<Status(db::sqlite::Statement&)>& bind) {
  // Declared before the statement, so the statement is destroyed first, while its connection
  // handle is still alive.
  ZARVO_ASSIGN_OR_RETURN(auto conn, pool.acquire());
  ZARVO_ASSIGN_OR_RETURN(auto stmt, conn->prepare(sql));
  ZARVO_TRY(bind(stmt));
  ZARVO_ASSIGN_OR_RETURN(auto changed, stmt.run());
  (void)changed;
  return ok();
}

Status write_face_batch(db::DbPool& pool, std::string_view video_id,
                        std::span<const records::FaceAppearance> batch) {
  std::vector<std::string> face_ids;
  for (const auto& a : batch) {
    if (a.face_id) face_ids.push_back(*a.face_id);
  }
  // std::unique only drops equal neighbours, hence the sort: b, a, b becomes a, b.
  std::sort(face_ids.begin(), face_ids.end());
  face_ids.erase(std::unique(face_ids.begin(), face_ids.end()), face_ids.end());
  if (!face_ids.empty()) {
    std::string sql = "INSERT OR IGNORE INTO faces (id, created_at, updated_at) VALUES ";
    for (std::size_t i = 0; i < face_ids.size(); ++i) {
      sql += i == 0 ? "(?, datetime('now'), datetime('now'))" : ", (?, datetime('now'), datetime('now'))";
    }
    auto upserted = run_bound(pool, sql, [&](db::sqlite::Statement& s) -> Status {
      for (std::size_t i = 0; i < face_ids.size(); ++i) {
        ZARVO_TRY(s.bind(static_cast<int>(i) + 1, face_ids[i]));
      }
      return ok();
    });
    if (!upserted) return make_error(fmt::format("Failed to upsert faces: {}", upserted.error().message()));
  }
  // The batch must not be empty, as "VALUES" with no rows is not valid SQL; run_face_persistence()
  // skips empty batches.
  std::string sql =
      "INSERT OR IGNORE INTO face_appearances (id, video_id, face_id, timestamp, bounding_box, confidence, "
      "image_path, source_frame_path, created_at) VALUES ";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?, datetime('now'))" : ", (?, ?, ?, ?, ?, ?, ?, ?, datetime('now'))";
  }
  auto appended = run_bound(pool, sql, [&](db::sqlite::Statement& s) -> Status {
    // SQLite numbers parameters from 1 and the count runs on across rows: at eight per row, the
    // second appearance starts at 9.
    int k = 0;
    for (const auto& a : batch) {
      ZARVO_TRY(s.bind(++k, a.id));
      ZARVO_TRY(s.bind(++k, std::string(video_id)));
      ZARVO_TRY(s.bind(++k, a.face_id));
      ZARVO_TRY(s.bind(++k, a.timestamp));
      ZARVO_TRY(s.bind(++k, bbox_json(a.bounding_box)));
      ZARVO_TRY(s.bind(++k, static_cast<double>(a.confidence)));
      ZARVO_TRY(s.bind(++k, a.image_path));
      ZARVO_TRY(s.bind(++k, a.source_frame_path));
    }
    return ok();
  });
  if (!appended) {
    return make_error(fmt::format("Failed to append face appearances: {}", appended.error().message()));
  }
  return ok();
}

}  // namespace

FaceBatchWriter pool_face_batch_writer(db::DbPool pool) {
  return [pool = std::move(pool)](std::string_view video_id,
                                  std::span<const records::FaceAppearance> batch) mutable -> Status {
    return write_face_batch(pool, video_id, batch);
  };
}

void run_face_persistence(FacePersistenceIo io) {
  auto sleep = io.sleep ? io.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  while (true) {
    auto next = io.batches.recv();
    if (!next) break;
    if (io.safety) {
      // Comes before the empty check, so an empty batch is reported as well.
      io.safety->notify_frame_dequeued(0);
      io.safety->mark_consumer_unblocked();
    }
    const auto& batch = next->appearances;
    if (batch.empty()) continue;
    int failures = 0;
    while (true) {
      // A missing writer counts as a failed attempt and goes through the same retries.
      Status attempt = io.writer ? io.writer(io.video_id, batch) : make_error("No database for face appearances");
      if (attempt) break;
      ++failures;
      if (failures < kPersistMaxAttempts) {
        // The pauses after failures one to four are 100, 200, 400 and 800 ms; the fifth failure
        // gives up without sleeping.
        sleep(std::chrono::milliseconds(50LL << failures));
        continue;
      }
      base::print_console_error_line(
          fmt::format("[Persistence] Failed to persist batch after 5 attempts: {}", attempt.error().message()));
      break;
    }
  }
  base::print_console_line("[Persistence] Task finished (All pending items written)");
}

}  // namespace zarvo::ingestion::visual
