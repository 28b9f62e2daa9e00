#include "ingestion/steps/task_model_readiness.h"

#include <utility>

namespace zarvo::ingestion::steps {

Status ensure_task_model(const ai::AiModelManager& manager, zarvo::ai::ModelType type) {
  // Never retried or softened here: a kind that cannot be made ready fails
  // the node that needs it.
  return manager.ensure_ingestion_model_ready(type);
}

std::function<Status(scheduler::IngestionContext&, zarvo::ai::ModelType)> task_model_readiness(
    std::shared_ptr<const ai::AiModelManager> manager) {
  return [manager = std::move(manager)](scheduler::IngestionContext&, zarvo::ai::ModelType type) {
    return ensure_task_model(*manager, type);
  };
}

}  // namespace zarvo::ingestion::steps
