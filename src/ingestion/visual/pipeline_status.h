// How the visual pipeline reports its state: the job's status record and
// two user-interface events, plus the coordinator's view of which analysis
// stage is furthest behind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ingestion/scheduler/context.h"
#include "ingestion/scheduler/progress_coalescer.h"
#include "ingestion/visual/decode_producer.h"
#include "records/job_status.h"

namespace zarvo::ingestion::visual {

// Updates the registry entry (if any) and sends "ingestion-status-update"
// and "processing-progress". Never fails.
void emit_ingestion_status(scheduler::JobRegistry& registry, scheduler::ProgressCoalescer* coalescer,
                           std::string_view video_id, records::IngestionPhase phase, std::uint8_t progress,
                           std::string_view message, const std::optional<std::string>& current_frame,
                           const std::optional<std::string>& log);

// The decode producer's status callback on top of emit_ingestion_status.
std::function<void(const ProducerStatus&)> producer_status_reporter(
    std::shared_ptr<scheduler::JobRegistry> registry, std::shared_ptr<scheduler::ProgressCoalescer> coalescer,
    std::string video_id);

struct StageProgress {
  double last_result_secs = 0;
  double dispatch_mark_secs = 0;
  bool enabled = false;
  bool finished = false;
};

std::string_view resolve_candidate_building_message(const StageProgress& vision, const StageProgress& face,
                                                    const StageProgress& image_embedding);
std::optional<std::uint8_t> compute_candidate_building_progress(const StageProgress& vision,
                                                                const StageProgress& face,
                                                                const StageProgress& image_embedding,
                                                                double duration);

}  // namespace zarvo::ingestion::visual
