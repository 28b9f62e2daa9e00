// The body of the "Object Enrichment" graph node: shows the vision model the
// frame of every scene the scene signal step queued, parses the salient
// objects of each reply, and replaces the video's object rows of its own
// source with what was found (also when nothing was).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ingestion/ai/ai_model_manager.h"
#include "ingestion/ai/ai_ports.h"
#include "ingestion/scheduler/context.h"
#include "llm/vision_engine.h"

namespace zarvo::ingestion::steps {

inline constexpr std::string_view kObjectEnrichmentEngine = "object-enrichment";
inline constexpr std::string_view kObjectEnrichmentWriteLabel = "ingestion.persist_object_enrichment";
inline constexpr std::chrono::seconds kObjectEnrichmentWriteLimit{30};
inline constexpr const char* kObjectEnrichmentNotReady =
    "Object enrichment model is not ready for ingestion";

// What the node needs of the vision-language engine.
class ObjectEnrichmentVision {
 public:
  virtual ~ObjectEnrichmentVision() = default;
  virtual llm::VisionStatus status() const = 0;
  virtual Status load_model(const std::filesystem::path& path) = 0;
  // The reply texts for one request.
  virtual Result<std::vector<std::string>> describe_images_from_memory(
      std::vector<std::vector<std::uint8_t>> images, std::string_view prompt,
      const llm::VisionRequestOptions& options) = 0;
};

// The application's vision engine behind that interface.
std::shared_ptr<ObjectEnrichmentVision> object_enrichment_vision(
    std::shared_ptr<llm::VisionEngine> engine);

// The services the node runs on; the engine composition fills them in.
struct ObjectEnrichmentServices {
  std::shared_ptr<ObjectEnrichmentVision> vision;
  // Model resolution for the Vision task and engine status events.
  std::shared_ptr<const ai::AiModelManager> model_manager;
  // The model store the manager uses, for provisioning by model id.
  std::shared_ptr<const ai::ModelStore> model_store;
  // One JPEG frame of a video at a time in seconds.
  std::function<Result<std::string>(std::string_view video_path, double seconds)> extract_frame;
};

// The request options of every enrichment request: 320 new tokens,
// temperature 0.1, top-p 0.9, images scaled to 384 pixels at most.
llm::VisionRequestOptions object_enrichment_request_options();

// Makes the vision model ready for the node and reports the engine status
// under "object-enrichment". False when no model is chosen for the Vision
// task; errors of resolution, provisioning and loading are returned.
Result<bool> ensure_object_enrichment_ready(const ObjectEnrichmentServices& services);

// The node's body on the job's context. Fails only when the model cannot be
// made ready; frames, replies and the database write that fail are logged
// and skipped.
Status run_object_enrichment_task(scheduler::IngestionContext& context,
                                  const ObjectEnrichmentServices& services);

// The scheduler's object enrichment seam over `services`.
std::function<Status(scheduler::IngestionContext&)> object_enrichment_task(
    ObjectEnrichmentServices services);

}  // namespace zarvo::ingestion::steps
