// What the engine registry needs of an engine: whether it holds a model and
// how to drop it (or, for the chat server, whether it runs and how to stop it).
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zarvo::runtime {

// An engine whose model can be dropped and loaded again on next use. For
// the transcription engine "loaded" means a Whisper model is held, for the
// text-embedding engine that a model path is current.
class UnloadableEngine {
 public:
  virtual ~UnloadableEngine() = default;
  virtual bool is_loaded() const = 0;
  // Leaves the engine constructed but empty.
  virtual Status unload() = 0;
};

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
