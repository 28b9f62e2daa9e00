// The worker's dispatcher: readies ffmpeg for the media kinds, hands every
// request to the core handler and answers the frame-set artifact kinds itself.
#pragma once

#include <cstddef>
#include <string_view>

#include "media/worker_protocol.h"

namespace zarvo::media_worker {

inline constexpr std::string_view kAvRuntimeUnavailable =
    "ffmpeg/ffprobe runtime unavailable: No healthy ffmpeg/ffprobe runtime found "
    "(configured and bundled candidates failed)";

// Rows of the artifact table: 0 encode_qwen_input, 1 describe_frame_set,
// 2 rerank_frame_set.
media::WorkerResponse qwen_failed_response(std::size_t row, std::string_view operation,
                                           std::string_view frame_set_id, std::string_view model_id,
                                           std::string_view processor_hash, std::string_view message);
media::WorkerResponse qwen_unavailable_response(std::size_t row, std::string_view operation,
                                                std::string_view frame_set_id, std::string_view model_id,
                                                std::string_view processor_hash);

// Never fails: every failure is an "error" reply carrying the request's id.
media::WorkerResponseEnvelope handle_request(media::WorkerRequestEnvelope envelope);

}  // namespace zarvo::media_worker
