/*
 * Builds the JSON form of a job's progress record and supplies the two spellings of its phase.
 * Both spellings come from one table indexed by the enumerator's value, and to_json_text() dumps
 * the object that to_json_value() assembles.
 */
#include "records/job_status.h"

#include <array>

#include "base/json/dump.h"

namespace zarvo::records {
namespace {

struct PhaseNames {
  std::string_view json;
  std::string_view debug;
};

// Rows must follow the declaration order of IngestionPhase: row 5 is kFaceDetection, hence
// "face-detection" and "FaceDetection". A new phase needs its row at the same position.
constexpr std::array<PhaseNames, 14> kPhaseNames = {{
    {"pending", "Pending"},
    {"preprocessing", "Preprocessing"},
    {"proxy", "Proxy"},
    {"transcription", "Transcription"},
    {"vision", "Vision"},
    {"face-detection", "FaceDetection"},
    {"embedding", "Embedding"},
    {"analysis", "Analysis"},
    {"speaker-matching", "SpeakerMatching"},
    {"paused", "Paused"},
    {"finalizing", "Finalizing"},
    {"completed", "Completed"},
    {"canceled", "Canceled"},
    {"failed", "Failed"},
}};

}  // namespace

std::string_view json_text(IngestionPhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)].json;
}

std::string_view debug_name(IngestionPhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)].debug;
}

nlohmann::ordered_json to_json_value(const IngestionJobStatus& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["videoId"] = s.video_id;
  out["phase"] = json_text(s.phase);
  out["progress"] = s.progress;
  out["message"] = s.message;
  out["startTime"] = s.start_time;
  // Only an absent value drops the key; an empty string that is present is still written.
  if (s.current_frame) out["currentFrame"] = *s.current_frame;
  if (s.log) out["log"] = *s.log;
  // Created explicitly as an object so that an empty map is written as {} and not as null.
  nlohmann::ordered_json phases = nlohmann::ordered_json::object();
  for (const auto& [name, percent] : s.completed_phases) phases[name] = percent;
  out["completedPhases"] = std::move(phases);
  if (s.performance_summary) out["performanceSummary"] = to_json_value(*s.performance_summary);
  return out;
}

std::string to_json_text(const IngestionJobStatus& status) {
  return json::dump(to_json_value(status));
}

}  // namespace zarvo::records
