// The kind of a catalog model. Declaration order is part of the contract
// (discriminants 0 to 8); the debug name is the variant name as written.
#pragma once

#include <cstdint>
#include <string_view>

namespace zarvo::ai {

enum class ModelType : std::uint8_t {
  kChat = 0,
  kVision = 1,
  kEmbedding = 2,
  kWhisper = 3,
  kFaceDetection = 4,
  kFaceRecognition = 5,
  kSiglip = 6,
  kClap = 7,
  kFFmpeg = 8,
};

// "Chat", "Vision", "Embedding", "Whisper", "FaceDetection",
// "FaceRecognition", "Siglip", "Clap", "FFmpeg".
std::string_view debug_name(ModelType type);

}  // namespace zarvo::ai
