// One console warning per job and minute when a job's options had to be
// defaulted, so a bad payload does not flood the log on every retry.
#pragma once

#include "records/options_loader.h"

namespace zarvo::ingestion::worker {

void log_options_parse_warning_once(const records::IngestionOptionsParseContext& context);

// The status a claimed or requeued video takes: "makingsearchable" when the
// options ask for any analysis, else "importing".
std::string_view claimed_video_status(const records::IngestionOptions& options);

}  // namespace zarvo::ingestion::worker
