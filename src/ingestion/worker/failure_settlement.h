// What a failed queue job leaves on its video and its source: 'imported' for
// unreadable media, 'failed' otherwise, and a source marked disconnected when
// its root can no longer be listed. Also the terminal failure of a job row.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ingestion/worker/worker_services.h"
#include "records/options_loader.h"

namespace zarvo::ingestion::worker {

// Contains one of the texts a vanished volume or network share produces.
bool is_source_unavailable_error(std::string_view message);

// The path's metadata reads, it is a directory and it can be listed.
bool is_directory_readable(const std::filesystem::path& path);

// "Invalid ingestion options (source=.., outcome=.., payload=..)[: issues]".
std::string build_invalid_options_log(const records::IngestionOptionsParseContext& context);

// Whether a failed job's media may be skipped: a skippable text, unless the
// text also says the source is unavailable and the video's source root
// cannot be listed (an unplugged drive reads as "No such file or
// directory" too, and must fail so that recovery requeues it).
Result<bool> is_skippable_job_failure(const WorkerServices& services, std::string_view video_id,
                                      std::string_view error_text);

// Sets the video 'imported' (skippable media, with the skipped-file notice)
// or 'failed'; for a source-unavailable text whose source root cannot be
// listed, marks the source disconnected. A missing file on an unreachable
// source is a source failure, not a skip: the file may come back.
Status handle_job_failure(const WorkerServices& services, std::string_view video_id,
                          std::string_view error_text);

// Sets the video 'failed' and tells the user interface why.
Status fail_job_for_invalid_options(const WorkerServices& services, std::string_view video_id,
                                    const records::IngestionOptionsParseContext& context);

// Sets the row 'failed' with `error_text` when `lease_owner` still holds it.
Status mark_queue_job_failed_terminal(const WorkerServices& services, std::string_view job_id,
                                      std::string_view lease_owner, std::string_view error_text);

}  // namespace zarvo::ingestion::worker
