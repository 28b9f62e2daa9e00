/*
 * Builds the fixed JSON state of an audio engine that holds no model.
 */
#include "runtime/engine_handles.h"

namespace zarvo::runtime {

nlohmann::ordered_json audio_engine_unloaded_payload() {
  // ordered_json keeps insertion order, so new keys must be assigned at their alphabetical place.
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["coldStartReason"] = "model_unloaded";
  payload["degradationReason"] = nullptr;
  payload["engine"] = "audio";
  payload["isRunning"] = false;
  payload["loadedModel"] = nullptr;
  payload["loadedModelId"] = nullptr;
  payload["selectedModelId"] = nullptr;
  payload["selectionReason"] = nullptr;
  payload["warmState"] = "cold";
  return payload;
}

}  // namespace zarvo::runtime
