// The batched persistence stage of a visual pipeline run: writes the face
// appearances the coordinator collects, one batch at a time, with two bulk
// statements straight on the pool and up to five attempts per batch. Runs
// on the calling thread until the channel is closed and drained.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "concurrency/bounded_channel.h"
#include "db/pool.h"
#include "ingestion/visual/pipeline_records.h"
#include "ingestion/visual/pipeline_safety.h"
#include "records/records.h"

namespace zarvo::ingestion::visual {

inline constexpr int kPersistMaxAttempts = 5;

// One attempt at a batch: the face ids, then the appearances, each
// "INSERT OR IGNORE" so a repeated attempt changes nothing already written.
using FaceBatchWriter =
    std::function<Status(std::string_view video_id, std::span<const records::FaceAppearance> batch)>;
FaceBatchWriter pool_face_batch_writer(db::DbPool pool);

struct FacePersistenceIo {
  std::string video_id;
  concurrency::BoundedChannel<PipelinePersistenceEvent>::Receiver batches;
  FaceBatchWriter writer;
  // Reported for every batch taken off, so the process-wide queue depth
  // falls again.
  std::shared_ptr<PipelineSafetyManager> safety;
  std::function<void(std::chrono::milliseconds)> sleep;  // real sleep when empty
};

void run_face_persistence(FacePersistenceIo io);

}  // namespace zarvo::ingestion::visual
