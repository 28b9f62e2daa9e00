// How graph nodes ask for a model before their step runs: the AI model
// manager makes the kind's files present and its engine loaded, and its
// failure text becomes the node's error unchanged.
#pragma once

#include <functional>
#include <memory>

#include "ai/model_type.h"
#include "base/result.h"
#include "ingestion/ai/ai_model_manager.h"
#include "ingestion/scheduler/context.h"

namespace zarvo::ingestion::steps {

// Success when the manager reports `type` ready; otherwise its error as it is.
Status ensure_task_model(const ai::AiModelManager& manager, zarvo::ai::ModelType type);

// The scheduler's model-readiness seam over `manager`.
std::function<Status(scheduler::IngestionContext&, zarvo::ai::ModelType)> task_model_readiness(
    std::shared_ptr<const ai::AiModelManager> manager);

}  // namespace zarvo::ingestion::steps
