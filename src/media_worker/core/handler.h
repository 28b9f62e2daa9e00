// The media half of request handling: the version check, "ping", the four
// media kinds and the cache inspection. The frame-set artifact kinds are left
// to the dispatcher.
#pragma once

#include <optional>

#include "media/worker_protocol.h"

namespace zarvo::media_worker::core {

// A reply for every envelope except the three frame-set artifact kinds at
// protocol version 1, which get none. Never fails: failures are "error" replies.
std::optional<media::WorkerResponseEnvelope> handle_request(const media::WorkerRequestEnvelope& envelope);

// The "error" reply body.
media::WorkerResponse error_response(std::string code, std::string message);

}  // namespace zarvo::media_worker::core
