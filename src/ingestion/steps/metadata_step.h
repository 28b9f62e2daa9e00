// MetadataStep: the first node of every ingestion job. It fills the run's
// VideoMetadata from one ffprobe run (technical facts, recording time, the raw
// probe output as the file's metadata snapshot), amends it with an XMP
// sidecar's descriptive fields, and turns embedded cover art into the run's
// thumbnail and thumbnail candidates. It writes nothing to the database.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/scheduler/task.h"
#include "records/records.h"

namespace zarvo::ingestion::steps {

struct MetadataStepSettings {
  // One cover-art extraction may take this long before its ffmpeg is killed.
  std::chrono::milliseconds cover_art_time_limit{std::chrono::seconds(15)};
};

class MetadataStep final : public scheduler::IngestionStep {
 public:
  MetadataStep(bool enabled, bool require_dimensions, MetadataStepSettings settings = {})
      : enabled_(enabled), require_dimensions_(require_dimensions), settings_(settings) {}

  std::string node_name() const override { return scheduler::node_names::kMetadata; }
  Status process(scheduler::IngestionContext& context) const override;

 private:
  bool enabled_;
  bool require_dimensions_;
  MetadataStepSettings settings_;
};

// The record one metadata probe's JSON output gives for `source_path` (whose
// file system entry supplies the size and modification time when the probe
// has none). Errors: "Failed to parse ffprobe json: {}", "No format info".
Result<records::VideoMetadata> video_metadata_from_probe(std::string_view probe_json, const std::string& source_path);

// Whether a held record lacks what the run needs, so the file is probed.
bool metadata_needs_probe(const std::optional<records::VideoMetadata>& held, bool require_dimensions);

}  // namespace zarvo::ingestion::steps
