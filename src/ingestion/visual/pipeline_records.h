// Records the decode producer hands to the vision and face stages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ingestion/visual/frame_sharing.h"
#include "records/records.h"

namespace zarvo::ingestion::visual {

struct PipelineVisionResult {
  std::optional<std::uint64_t> anchor_index;
  std::optional<std::uint64_t> anchor_end_index;
  std::string description;
  std::optional<std::string> title;
  std::uint64_t frame_id = 0;
  double timestamp = 0;
  SharedJpeg jpeg_bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One face the face stage found: box (centre x, centre y, width, height as
// fractions of the frame), recognition vector and crop; the coordinator
// fills in the cluster.
struct PipelineFaceDetection {
  std::string detection_id;
  std::vector<float> bbox;
  std::vector<float> embedding;
  std::string thumbnail_path;
  std::optional<std::string> cluster_id;
  float confidence = 0;
};

// The face stage fills in the faces it finds; the producer sends the frame.
struct PipelineFaceResult {
  std::optional<std::uint64_t> frame_id;
  std::vector<PipelineFaceDetection> faces;
  std::string source_frame_path;
  double timestamp = 0;
  SharedJpeg jpeg_bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One embedded frame of the image-embedding stage.
struct PipelineSiglipResult {
  std::string source_text;
  std::vector<float> embedding;
  std::uint64_t sample_index = 0;
  double timestamp = 0;
  bool sample_flag = false;
  bool plan_flag = false;
};

// One batch of face appearances for the persistence stage.
struct PipelinePersistenceEvent {
  std::vector<records::FaceAppearance> appearances;
};

}  // namespace zarvo::ingestion::visual
