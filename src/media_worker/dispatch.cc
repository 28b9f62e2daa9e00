/*
 * Turns one request envelope into one reply envelope. Media requests first need working ffmpeg and
 * ffprobe paths, which are stored process-wide for later tool runs; then the core handler is
 * asked, and a request it leaves unanswered goes to one of three qwen operations. Each qwen result
 * passes through a shared helper that builds either the success reply or one of two error replies,
 * with codes taken from a table by row number. The tool paths must be set before the core handler
 * runs.
 */
#include "media_worker/dispatch.h"

#include <array>

#include <fmt/format.h>

#include "media/tool_paths.h"
#include "media_worker/core/handler.h"
#include "media_worker/ffmpeg_tools.h"
#include "media_worker/qwen_runtime.h"

namespace zarvo::media_worker {
namespace {

namespace rq = media::worker_request;
namespace rs = media::worker_response;
using media::WorkerResponse;

struct ArtifactRow {
  std::string_view failed_code;
  std::string_view unsupported_code;
};
// The row order is a contract: the artifact branches below pass the literal rows 0, 1 and 2, so
// reordering these entries would put the wrong codes in replies.
constexpr std::array<ArtifactRow, 3> kArtifactRows = {{
    {"qwen_encode_failed", "qwen_encode_unsupported"},
    {"qwen_describe_failed", "qwen_describe_unsupported"},
    {"qwen_rerank_failed", "qwen_rerank_unsupported"},
}};

bool is_media_kind(const media::WorkerRequest& request) {
  return std::holds_alternative<rq::ProbeVideoMetadata>(request) ||
         std::holds_alternative<rq::ExtractSceneCandidates>(request) ||
         std::holds_alternative<rq::GenerateThumbnail>(request) ||
         std::holds_alternative<rq::BuildFrameSet>(request);
}

// Resolution runs for every media request; only the bundle root counts here.
bool ready_ffmpeg_tools() {
  std::optional<media::ResolvedAvTools> tools = media::resolve_ffmpeg_tools_internal(true);
  if (!tools) return false;
  // Both paths are stored together, so a later ffprobe lookup finds its own configured path and
  // does not fall back to the directory of ffmpeg.
  set_ffmpeg_path(tools->ffmpeg_path);
  set_ffprobe_path(tools->ffprobe_path);
  return true;
}

// The operation has already run by the time this is entered, since its result is an argument. The
// `failed` flag of the error selects the reply: set, it gives the row's failed code with the
// message; clear, it gives the unsupported code and the message is dropped.
template <typename T>
WorkerResponse artifact_reply(std::size_t row, std::string_view operation, std::string_view frame_set_id,
                              std::string_view model_id, std::string_view processor_hash,
                              std::expected<T, QwenRuntimeError> result, auto to_reply) {
  if (result) return to_reply(std::move(*result));
  if (result.error().failed) {
    return qwen_failed_response(row, operation, frame_set_id, model_id, processor_hash, result.error().message);
  }
  return qwen_unavailable_response(row, operation, frame_set_id, model_id, processor_hash);
}

WorkerResponse answer_artifact_request(const media::WorkerRequest& request) {
  const std::string_view operation = media::worker_request_type(request);
  if (const auto* r = std::get_if<rq::EncodeQwenInput>(&request)) {
    return artifact_reply(0, operation, r->frame_set_id, r->model_id, r->processor_hash,
                          encode_qwen_input(r->frame_set_id, r->manifest_path, r->model_id, r->processor_hash),
                          [&](QwenEncoded e) {
                            return WorkerResponse(rs::QwenEncoded{r->frame_set_id, std::move(e.cache_key),
                                                                  std::move(e.artifact_path)});
                          });
  }
  if (const auto* r = std::get_if<rq::DescribeFrameSet>(&request)) {
    return artifact_reply(
        1, operation, r->frame_set_id, r->model_id, r->processor_hash,
        describe_frame_set(r->frame_set_id, r->manifest_path, r->prompt, r->model_id, r->processor_hash),
        [&](std::string text) { return WorkerResponse(rs::FrameSetDescribed{r->frame_set_id, std::move(text)}); });
  }
  // std::get throws std::bad_variant_access for another kind, so this last branch relies on the
  // core handler having answered everything except the three artifact kinds.
  const auto& r = std::get<rq::RerankFrameSet>(request);
  return artifact_reply(
      2, operation, r.frame_set_id, r.model_id, r.processor_hash,
      rerank_frame_set(r.frame_set_id, r.manifest_path, r.query, r.model_id, r.processor_hash),
      [&](std::vector<std::string> ids) { return WorkerResponse(rs::FrameSetReranked{r.frame_set_id, std::move(ids)}); });
}

}  // namespace

WorkerResponse qwen_failed_response(std::size_t row, std::string_view operation, std::string_view frame_set_id,
                                    std::string_view model_id, std::string_view processor_hash,
                                    std::string_view message) {
  // at() throws std::out_of_range for a row of 3 or more. Row 1, for example, gives
  // "qwen_describe_failed" here and "qwen_describe_unsupported" in the function below.
  return rs::Error{std::string(kArtifactRows.at(row).failed_code),
                   fmt::format("qwen runtime failed for operation={} frame_set_id={} model_id={} processor_hash={}: {}",
                               operation, frame_set_id, model_id, processor_hash, message)};
}

WorkerResponse qwen_unavailable_response(std::size_t row, std::string_view operation, std::string_view frame_set_id,
                                         std::string_view model_id, std::string_view processor_hash) {
  return rs::Error{std::string(kArtifactRows.at(row).unsupported_code),
                   fmt::format("qwen runtime unavailable for operation={} frame_set_id={} model_id={} processor_hash={}",
                               operation, frame_set_id, model_id, processor_hash)};
}

media::WorkerResponseEnvelope handle_request(media::WorkerRequestEnvelope envelope) {
  // The kind is tested first, so a qwen request is answered even on a machine without ffmpeg.
  if (is_media_kind(envelope.request) && !ready_ffmpeg_tools()) {
    return {media::kWorkerProtocolVersion, std::move(envelope.request_id),
            rs::Error{"av_runtime_unavailable", std::string(kAvRuntimeUnavailable)}};
  }
  // The envelope is passed without a move because its id and request are read again below when the
  // core gives no reply.
  if (std::optional<media::WorkerResponseEnvelope> reply = core::handle_request(envelope)) return std::move(*reply);
  return {media::kWorkerProtocolVersion, std::move(envelope.request_id), answer_artifact_request(envelope.request)};
}

}  // namespace zarvo::media_worker
