/*
 * Maps each model type to its fixed name through a switch without a default label.
 */
#include "ai/model_type.h"

namespace zarvo::ai {

std::string_view debug_name(ModelType type) {
  switch (type) {
    case ModelType::kChat: return "Chat";
    case ModelType::kVision: return "Vision";
    case ModelType::kEmbedding: return "Embedding";
    case ModelType::kWhisper: return "Whisper";
    case ModelType::kFaceDetection: return "FaceDetection";
    case ModelType::kFaceRecognition: return "FaceRecognition";
    case ModelType::kSiglip: return "Siglip";
    case ModelType::kClap: return "Clap";
    case ModelType::kFFmpeg: return "FFmpeg";
  }
  // Reached only by a value outside the enumerators, such as 9 cast to ModelType.
  return "Chat";
}

}  // namespace zarvo::ai
