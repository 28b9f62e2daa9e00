// Brings a disconnected source back when a job of it finds its own file and
// the source root readable again: the source turns 'active' and its videos
// that failed because the source was gone are queued again.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "ingestion/worker/worker_services.h"

namespace zarvo::ingestion::worker {

// The path's metadata reads, it is a regular file and it opens for reading.
bool is_video_path_accessible(const std::filesystem::path& path);

// Succeeds without change unless the trigger file is readable, its source is
// exactly "disconnected" and the source root can be listed. Every failed
// candidate of the source is considered, not only the first page.
Status recover_source_and_requeue_from_queue_state(const WorkerServices& services,
                                                   std::string_view trigger_video_id,
                                                   std::string_view file_path);

}  // namespace zarvo::ingestion::worker
