// What the engine registry needs of an engine: whether it holds a model and
// how to drop it (or, for the chat server, whether it runs and how to stop it).
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "ai/unloadable_engine.h"
#include "base/result.h"

namespace zarvo::runtime {

// Defined with the engines (module ai), which implement it.
using ai::UnloadableEngine;

// The chat engine: a llama.cpp server child that is either hot or not.
class ChatServerEngine {
 public:
  virtual ~ChatServerEngine() = default;
  // The server is up and answering (its status reads ready).
  virtual bool is_server_hot() const = 0;
  // Stops the server process and waits for it.
  virtual Status shutdown() = 0;
};

// One reference per engine family; any may be null.
struct EngineSet {
  std::shared_ptr<UnloadableEngine> vision;
  std::shared_ptr<ChatServerEngine> chat;
  std::shared_ptr<UnloadableEngine> transcription;
  std::shared_ptr<UnloadableEngine> embedding;
  std::shared_ptr<UnloadableEngine> siglip;
  std::shared_ptr<UnloadableEngine> clap;
  std::shared_ptr<UnloadableEngine> face;
  std::shared_ptr<UnloadableEngine> transnet;
};

// The "engine-status-update" payload a transcription engine emits after it
// dropped its model (keys in ascending order).
nlohmann::ordered_json audio_engine_unloaded_payload();

}  // namespace zarvo::runtime
