/*
 * Turns one request envelope into at most one reply envelope. The protocol version is checked
 * first, and only a matching request is dispatched on its variant type to the code that does the
 * work. Failures come back as values and become error replies, while an empty optional travels out
 * unchanged to tell the caller that the request kind is not answered here. Nothing is kept between
 * calls.
 */
#include "media_worker/core/handler.h"

#include <fmt/format.h>

#include "media_worker/core/frame_set.h"
#include "media_worker/core/output_root.h"
#include "media_worker/core/probe.h"
#include "media_worker/core/scene_candidates.h"
#include "media_worker/core/thumbnail.h"

namespace zarvo::media_worker::core {
namespace {

namespace rq = media::worker_request;
namespace rs = media::worker_response;
using media::WorkerResponse;

// Merges the lambdas' call operators into one overload set, so a lambda naming the exact request
// type wins over the generic one.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Takes the result by value so its payload can be moved into `to_reply`, which runs only on
// success; a failure keeps its message and gains `code`.
template <typename T>
WorkerResponse success_or(Result<T> result, const char* code, auto to_reply) {
  if (!result) return error_response(code, result.error().message());
  return to_reply(std::move(*result));
}

// The generic last lambda yields nullopt, so a request kind added without its own lambda still
// compiles and goes unanswered.
std::optional<WorkerResponse> respond(const media::WorkerRequest& request) {
  // std::visit needs one return type from every lambda, hence the spelled-out optional on each.
  return std::visit(
      Overloaded{
          [](const rq::Ping&) -> std::optional<WorkerResponse> {
            return rs::Pong{std::string(media::kWorkerVersion)};
          },
          [](const rq::ProbeVideoMetadata& r) -> std::optional<WorkerResponse> {
            return success_or(probe_video_metadata(r.path), "probe_failed",
                              [](rs::VideoMetadata meta) { return WorkerResponse(std::move(meta)); });
          },
          [](const rq::ExtractSceneCandidates& r) -> std::optional<WorkerResponse> {
            return success_or(extract_scene_candidates(r.path, r.start_seconds, r.end_seconds,
                                                       r.min_gap_seconds, r.max_frames, r.width),
                              "scene_candidate_extraction_failed", [](auto frames) {
                                return WorkerResponse(rs::SceneCandidates{std::move(frames)});
                              });
          },
          [](const rq::GenerateThumbnail& r) -> std::optional<WorkerResponse> {
            // With `false` a missing parent folder is an error and is not created. For root /out,
            // "/out/a/b.jpg" gives the opened folder /out/a and the name "b.jpg".
            Result<ConfinedOutput> output = confine_output(r.output_path, false);
            if (!output) {
              return error_response("thumbnail_failed",
                                    fmt::format("invalid thumbnail output path: {}", output.error().message()));
            }
            Status s = generate_thumbnail_in(r.path, output->folder, output->name, r.offset_seconds, r.width);
            if (!s) return error_response("thumbnail_failed", s.error().message());
            // Echoes the path as requested, not the resolved one.
            return rs::ThumbnailGenerated{r.output_path};
          },
          [](const rq::BuildFrameSet& r) -> std::optional<WorkerResponse> {
            // Filled by position: the order must follow FrameSetRequest's fields, since swapped
            // strings would still compile.
            FrameSetRequest request{r.video_path,         r.output_dir,       r.timestamps_seconds,
                                    r.width,              r.source_fingerprint, r.sampling_profile,
                                    r.decoder_version};
            return success_or(build_frame_set(request), "frame_set_build_failed", [](BuiltFrameSet built) {
              return WorkerResponse(rs::FrameSetBuilt{std::move(built.frame_set_id),
                                                      std::move(built.manifest_path), built.frame_count});
            });
          },
          [](const rq::InspectCache& r) -> std::optional<WorkerResponse> {
            // Inspection failures bring their own code, so success_or with its fixed code does not
            // fit.
            auto count = inspect_cache_manifest(r.frame_set_id, r.manifest_path);
            if (!count) return error_response(std::move(count.error().code), std::move(count.error().message));
            return rs::CacheInspected{r.frame_set_id, r.manifest_path, *count};
          },
          [](const auto&) -> std::optional<WorkerResponse> { return std::nullopt; },
      },
      request);
}

}  // namespace

WorkerResponse error_response(std::string code, std::string message) {
  return rs::Error{std::move(code), std::move(message)};
}

std::optional<media::WorkerResponseEnvelope> handle_request(const media::WorkerRequestEnvelope& envelope) {
  std::optional<WorkerResponse> response;
  // On a mismatch the request body is never looked at, so even kinds that otherwise get no reply
  // receive this error.
  if (envelope.protocol_version != media::kWorkerProtocolVersion) {
    response = error_response("protocol_version_mismatch",
                              fmt::format("worker protocol is {}, request protocol is {}",
                                          media::kWorkerProtocolVersion, envelope.protocol_version));
  } else {
    response = respond(envelope.request);
  }
  if (!response) return std::nullopt;
  // Carries the worker's own version, also after a mismatch, and the request's id.
  return media::WorkerResponseEnvelope{media::kWorkerProtocolVersion, envelope.request_id,
                                       std::move(*response)};
}

}  // namespace zarvo::media_worker::core
