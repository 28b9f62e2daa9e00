// The work that graph nodes hand over to later subsystems (model readiness,
// the analysis steps, the visual pipeline, prescan and rare events, the proxy
// and object-enrichment tasks). Nodes call through these so the scheduler
// stands alone; the engine composition fills them in, tests fake them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ai/model_type.h"
#include "base/result.h"
#include "records/ingestion_options.h"
#include "records/scene_map_records.h"

namespace zarvo::ingestion::scheduler {

class IngestionContext;

struct NodeSeams {
  // Provisions, loads and warms the model of a kind; its error fails the node.
  std::function<Status(IngestionContext&, zarvo::ai::ModelType)> ensure_model;
  // The transcription step with the node's time range, switch and proxy choice.
  std::function<Status(IngestionContext&, const std::optional<records::TimeRange>&, bool enabled,
                       bool analyze_from_proxy)>
      transcription_step;
  std::function<Status(IngestionContext&)> derived_visual_search_step;
  std::function<Status(IngestionContext&, const records::IngestionOptions&)>
      run_optimized_pipeline_inner;
  std::function<Status(IngestionContext&, const records::IngestionOptions&, const std::string& video_id)>
      run_moment_prescan_inner;
  std::function<Status(IngestionContext&, const records::IngestionOptions&, const std::string& video_id,
                       const std::string& video_path, double duration_seconds,
                       const records::SceneMapRouteDiagnostics& route)>
      run_static_rare_event_pipeline;
  std::function<Status(IngestionContext&, const std::string& video_id)> proxy_task;
  std::function<Status(IngestionContext&)> object_enrichment_task;
};

// The error of a node whose seam this program did not fill in.
Error missing_seam_error(std::string_view what);

}  // namespace zarvo::ingestion::scheduler
