// The progress record of one video's ingestion job, sent to the user
// interface with every "ingestion-status-update" event; written only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/run_records.h"

namespace zarvo::records {

enum class IngestionPhase : std::uint8_t {
  kPending,
  kPreprocessing,
  kProxy,
  kTranscription,
  kVision,
  kFaceDetection,
  kEmbedding,
  kAnalysis,
  kSpeakerMatching,
  kPaused,
  kFinalizing,
  kCompleted,
  kCanceled,
  kFailed,
};

// "face-detection", "speaker-matching", otherwise the lower-case name.
std::string_view json_text(IngestionPhase phase);
// The variant name ("FaceDetection").
std::string_view debug_name(IngestionPhase phase);

struct IngestionJobStatus {
  std::string video_id;
  IngestionPhase phase = IngestionPhase::kPending;
  std::uint8_t progress = 0;  // percent
  std::string message;
  std::uint64_t start_time = 0;  // Unix milliseconds
  std::optional<std::string> current_frame;
  std::optional<std::string> log;
  // Highest progress seen per phase text; readers must not rely on key order.
  std::map<std::string, std::uint8_t> completed_phases;
  std::optional<IngestionPerformanceSummary> performance_summary;
  friend bool operator==(const IngestionJobStatus&, const IngestionJobStatus&) = default;
};

// Keys in declaration order; absent optional values are left out (not null).
nlohmann::ordered_json to_json_value(const IngestionJobStatus& status);
std::string to_json_text(const IngestionJobStatus& status);

}  // namespace zarvo::records
