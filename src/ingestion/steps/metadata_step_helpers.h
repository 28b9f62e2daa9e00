// Small operations of the metadata step: the three ways its ffprobe runs
// fail, and merging freshly probed metadata with what the job already held.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "ingestion/scheduler/context.h"
#include "records/records.h"

namespace zarvo::ingestion::steps {

// Maps the probe's error to the user's message (map_ffprobe_runtime_error),
// reports it as "metadata" progress and as the job's preprocessing status
// (progress 0), and returns it as the error.
Error handle_ffprobe_runtime_error(const scheduler::IngestionContext& context, std::string_view error);

// "Failed to parse ffprobe json: {}".
Error ffprobe_json_error(std::string_view parse_error);

// Prints "[Metadata] Stream probe failed (can be normal for non-visual
// files): {}" and returns "Stream ffprobe failed: {}".
Error handle_stream_probe_failure(std::string_view error);

// The probed record with its empty fields filled from the held one, and a
// non-positive duration replaced by a positive held one; `has_audio` is
// always the probed value. Without a held record the probed one unchanged.
records::VideoMetadata merge_metadata(std::optional<records::VideoMetadata> held, records::VideoMetadata probed);

}  // namespace zarvo::ingestion::steps
