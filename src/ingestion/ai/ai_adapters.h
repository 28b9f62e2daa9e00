// The real model store, resolver and engines behind the manager's interfaces.
// Each adapter holds a shared reference and forwards; nothing more.
#pragma once

#include <memory>

#include "ai/embedding_engine.h"
#include "ai/siglip_engine.h"
#include "ingestion/ai/ai_ports.h"
#include "llm/chat_server_engine.h"
#include "llm/llm_engine.h"
#include "llm/vision_engine.h"
#include "model_store/model_manager.h"
#include "model_store/model_resolver.h"
#include "perception/clap_engine.h"
#include "perception/face_detector.h"
#include "perception/transcription_engine.h"

namespace zarvo::ingestion::ai {

std::shared_ptr<ModelStore> adapt_model_store(std::shared_ptr<const model_store::ModelManager> store);
std::shared_ptr<TaskModelResolver> adapt_resolver(std::shared_ptr<const model_store::ModelResolver> resolver);
std::shared_ptr<VisionEnginePort> adapt_vision_engine(std::shared_ptr<llm::VisionEngine> engine);
// Fills AiEngines::chat_server, the engine the manager drives when use_sidecar is true;
// adapt_text_engine supplies the one used when it is false.
std::shared_ptr<ChatServerEnginePort> adapt_chat_server_engine(std::shared_ptr<llm::ChatLlamaServerEngine> engine);
std::shared_ptr<TextEnginePort> adapt_text_engine(std::shared_ptr<llm::LlmEngine> engine);
std::shared_ptr<TranscriptionEnginePort> adapt_transcription_engine(
    std::shared_ptr<perception::TranscriptionEngine> engine);
std::shared_ptr<EmbeddingEnginePort> adapt_embedding_engine(std::shared_ptr<const zarvo::ai::EmbeddingEngine> engine);
// Returns the same port type as adapt_clap_engine, so the compiler cannot notice the two being
// swapped when AiEngines is filled.
std::shared_ptr<LoadableEnginePort> adapt_siglip_engine(std::shared_ptr<const zarvo::ai::SiglipEngine> engine);
std::shared_ptr<LoadableEnginePort> adapt_clap_engine(std::shared_ptr<const perception::ClapEngine> engine);
// The result is non-null even for a null engine, and the manager tests just the adapter pointer. A
// build without a face engine must therefore leave AiEngines::face empty instead of calling this.
std::shared_ptr<FaceEnginePort> adapt_face_detector(std::shared_ptr<perception::FaceDetector> engine);

}  // namespace zarvo::ingestion::ai
