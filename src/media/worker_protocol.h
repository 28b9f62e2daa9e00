// The line protocol between the application and its `quorrel` media worker:
// one compact JSON request envelope per line, one reply envelope per line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace zarvo::media {

inline constexpr std::uint32_t kWorkerProtocolVersion = 1;
// The worker's own version, sent in every "pong".
inline constexpr std::string_view kWorkerVersion = "0.1.0";
// The request identifier of replies to lines that could not be read.
inline constexpr std::string_view kUnknownRequestId = "unknown";

namespace worker_request {
struct Ping {};
struct ProbeVideoMetadata {
  std::string path;
};
struct ExtractSceneCandidates {
  std::string path;
  double start_seconds = 0;
  std::optional<double> end_seconds;
  double min_gap_seconds = 0;
  std::uint64_t max_frames = 0;
  std::uint32_t width = 0;
};
struct GenerateThumbnail {
  std::string path;
  std::string output_path;
  double offset_seconds = 0;
  std::uint32_t width = 0;
};
struct BuildFrameSet {
  std::string video_path;
  std::string output_dir;
  std::vector<double> timestamps_seconds;
  std::uint32_t width = 0;
  std::string sampling_profile;
  std::string decoder_version;
  std::string source_fingerprint;
};
struct EncodeQwenInput {
  std::string frame_set_id, manifest_path, model_id, processor_hash;
};
struct DescribeFrameSet {
  std::string frame_set_id, manifest_path, prompt, model_id, processor_hash;
};
struct RerankFrameSet {
  std::string frame_set_id, manifest_path, query, model_id, processor_hash;
};
struct InspectCache {
  std::string frame_set_id, manifest_path;
};
}  // namespace worker_request

using WorkerRequest =
    std::variant<worker_request::Ping, worker_request::ProbeVideoMetadata,
                 worker_request::ExtractSceneCandidates, worker_request::GenerateThumbnail,
                 worker_request::BuildFrameSet, worker_request::EncodeQwenInput,
                 worker_request::DescribeFrameSet, worker_request::RerankFrameSet,
                 worker_request::InspectCache>;

// The request's "type" tag, which is also its operation name in messages.
std::string_view worker_request_type(const WorkerRequest& request);

struct WorkerRequestEnvelope {
  std::uint32_t protocol_version = kWorkerProtocolVersion;
  std::string request_id;
  WorkerRequest request;
};

// Compact JSON, keys in protocol order, non-finite numbers as null; no newline.
std::string serialize_worker_request_envelope(const WorkerRequestEnvelope& envelope);

// The worker's reading of one request line: exactly one JSON object (JSON
// white space around it allowed), keys in any order, unknown keys skipped,
// repeated keys refused, 127 nesting levels at most. Array forms are refused.
// The error text is the reader's description with its line and column.
Result<WorkerRequestEnvelope> parse_worker_request_envelope(std::string_view line);

// The "requestId" of a line that is one JSON object but not a request the
// worker can read (a missing or mistyped field, an unknown type), so that
// its refusal still reaches the caller waiting on that id;
// kUnknownRequestId when the line is no such object or its id no string.
std::string readable_request_id(std::string_view line);

struct WorkerFrameCandidate {
  std::string path;
  double timestamp = 0;
};

namespace worker_response {
struct Pong {
  std::string worker_version;
};
struct VideoMetadata {
  double duration_seconds = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string codec;
  bool has_audio = false;
};
struct SceneCandidates {
  std::vector<WorkerFrameCandidate> frames;
};
struct ThumbnailGenerated {
  std::string output_path;
};
struct FrameSetBuilt {
  std::string frame_set_id;
  std::string manifest_path;
  std::uint64_t frame_count = 0;
};
struct QwenEncoded {
  std::string frame_set_id, cache_key, artifact_path;
};
struct FrameSetDescribed {
  std::string frame_set_id, text;
};
struct FrameSetReranked {
  std::string frame_set_id;
  std::vector<std::string> ranked_ids;
};
struct CacheInspected {
  std::string frame_set_id;
  std::string manifest_path;
  std::uint64_t frame_count = 0;
};
struct Error {
  std::string code;
  std::string message;
};
}  // namespace worker_response

using WorkerResponse =
    std::variant<worker_response::Pong, worker_response::VideoMetadata,
                 worker_response::SceneCandidates, worker_response::ThumbnailGenerated,
                 worker_response::FrameSetBuilt, worker_response::QwenEncoded,
                 worker_response::FrameSetDescribed, worker_response::FrameSetReranked,
                 worker_response::CacheInspected, worker_response::Error>;

struct WorkerResponseEnvelope {
  std::uint32_t protocol_version = 0;
  std::string request_id;
  WorkerResponse response;
};

// Exactly one JSON value (blanks around it allowed) with the strict rules.
Result<WorkerResponseEnvelope> parse_worker_response_envelope(std::string_view line);

// The worker's reply line: compact JSON, `type` first and the fields in
// protocol order, non-finite numbers as null; no newline. The wire is UTF-8
// text, so a reply holding a string that is not UTF-8 cannot be encoded.
Result<std::string> serialize_worker_response_envelope(const WorkerResponseEnvelope& envelope);

// The reply's text form used in messages: `Name { field: value, ... }`.
std::string worker_response_debug_text(const WorkerResponse& response);

}  // namespace zarvo::media
