// The static rare-event pipeline of one video: decides whether and how to
// scan, loads or creates the video's rare-event profile, runs the static
// camera scan engine (jobs with an application handle) or the dense gray-frame
// detector (jobs without), and publishes each stage's records and summary to
// the job's outputs, the database and the "rare-events" progress phase.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "ingestion/prescan/rare_event_extract.h"
#include "ingestion/prescan/rare_event_records.h"
#include "ingestion/scheduler/context.h"
#include "records/ingestion_options.h"
#include "records/rare_event_profile.h"
#include "records/scene_map_records.h"
#include "static_scan/records.h"

namespace zarvo::ingestion::prescan {

enum class RareEventDetector { kStaticScan, kDense };

// Limits of one run; the defaults are the product's, tests shorten them.
struct RareEventPipelineSettings {
  // A dense extraction with no output for this long is killed.
  std::chrono::milliseconds stall_limit = kDenseStallLimit;
  // The writer's limit for one snapshot.
  std::chrono::milliseconds persist_time_limit = kPersistRareEventsTimeLimit;
  // Unset: the static scan engine when the job has an application handle,
  // the dense detector otherwise.
  std::optional<RareEventDetector> detector;
};

// "rare-profile-segment:{segment}" or "rare-profile-full:{video}".
std::string profile_id_for_scope(std::string_view video_id, const std::optional<std::string>& segment_id);

records::RareEventScanSettings default_scan_settings_for_sensitivity(records::RareEventSensitivity sensitivity);
// Field by field: the stored value when present, else the sensitivity's.
records::RareEventScanSettings merge_scan_settings(const records::RareEventScanSettings& stored,
                                                 records::RareEventSensitivity sensitivity);

// Exactly one window, in milliseconds: the first second of a full video, or
// the second before (else after, else the start of) a segment.
std::vector<records::RareEventReferenceWindow> default_reference_windows_for_scope(bool is_segment,
                                                                                 double start, double end,
                                                                                 double duration);
std::vector<static_scan::StaticCameraScanReferenceWindow> static_scan_reference_windows(
    const records::VideoRareEventProfile& profile, const records::IngestionOptions& options, double duration);

// "uniform" or "keyframes", exactly; anything else leaves the engine's default.
std::optional<static_scan::StaticCameraScanMode> parse_scan_mode(const std::optional<std::string>& text);

// "static_experimental" for footage the route calls static (routed to the
// rare-event finder, or confidence at least 0.65 and a low-cut or static
// long-take mode), else "static_experimental_forced".
std::string_view rare_event_scan_mode_text(const records::SceneMapRouteDiagnostics& route);

static_scan::StaticCameraScanRequest build_static_scan_request(
    const records::VideoRareEventProfile& profile, const records::IngestionOptions& options,
    const std::string& video_path, double duration);

// The stored profile (settings merged, default windows when it has none) or
// a new in-memory one; a missing table or a failed table check means new.
Result<records::VideoRareEventProfile> load_or_create_profile(const scheduler::IngestionContext& context,
                                                            const records::IngestionOptions& options,
                                                            double duration);

Status run_static_rare_event_pipeline(scheduler::IngestionContext& context,
                                      const records::IngestionOptions& options,
                                      const std::string& video_path, double duration,
                                      const records::SceneMapRouteDiagnostics& route,
                                      const RareEventPipelineSettings& settings = {});

}  // namespace zarvo::ingestion::prescan
