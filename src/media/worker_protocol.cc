#include "media/worker_protocol.h"

#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "base/json/dump.h"
#include "base/json/float_format.h"
#include "base/json/reader.h"
#include "base/unicode.h"

namespace zarvo::media {
namespace {

using Json = nlohmann::ordered_json;
namespace rq = worker_request;
namespace rs = worker_response;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

Json number(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }

Json request_json(const WorkerRequest& request) {
  Json j;
  j["type"] = std::string(worker_request_type(request));
  std::visit(Overloaded{
                 [](const rq::Ping&) {},
                 [&](const rq::ProbeVideoMetadata& r) { j["path"] = r.path; },
                 [&](const rq::ExtractSceneCandidates& r) {
                   j["path"] = r.path;
                   j["start_seconds"] = number(r.start_seconds);
                   j["end_seconds"] = r.end_seconds ? number(*r.end_seconds) : Json(nullptr);
                   j["min_gap_seconds"] = number(r.min_gap_seconds);
                   j["max_frames"] = r.max_frames;
                   j["width"] = r.width;
                 },
                 [&](const rq::GenerateThumbnail& r) {
                   j["path"] = r.path;
                   j["output_path"] = r.output_path;
                   j["offset_seconds"] = number(r.offset_seconds);
                   j["width"] = r.width;
                 },
                 [&](const rq::BuildFrameSet& r) {
                   j["video_path"] = r.video_path;
                   j["output_dir"] = r.output_dir;
                   Json times = Json::array();
                   for (double t : r.timestamps_seconds) times.push_back(number(t));
                   j["timestamps_seconds"] = std::move(times);
                   j["width"] = r.width;
                   j["sampling_profile"] = r.sampling_profile;
                   j["decoder_version"] = r.decoder_version;
                   j["source_fingerprint"] = r.source_fingerprint;
                 },
                 [&](const rq::EncodeQwenInput& r) {
                   j["frame_set_id"] = r.frame_set_id;
                   j["manifest_path"] = r.manifest_path;
                   j["model_id"] = r.model_id;
                   j["processor_hash"] = r.processor_hash;
                 },
                 [&](const rq::DescribeFrameSet& r) {
                   j["frame_set_id"] = r.frame_set_id;
                   j["manifest_path"] = r.manifest_path;
                   j["prompt"] = r.prompt;
                   j["model_id"] = r.model_id;
                   j["processor_hash"] = r.processor_hash;
                 },
                 [&](const rq::RerankFrameSet& r) {
                   j["frame_set_id"] = r.frame_set_id;
                   j["manifest_path"] = r.manifest_path;
                   j["query"] = r.query;
                   j["model_id"] = r.model_id;
                   j["processor_hash"] = r.processor_hash;
                 },
                 [&](const rq::InspectCache& r) {
                   j["frame_set_id"] = r.frame_set_id;
                   j["manifest_path"] = r.manifest_path;
                 },
             },
             request);
  return j;
}

constexpr std::array<std::string_view, 10> kResponseTags = {
    "pong",           "video_metadata",      "scene_candidates",   "thumbnail_generated",
    "frame_set_built", "qwen_encoded",       "frame_set_described", "frame_set_reranked",
    "cache_inspected", "error"};

constexpr std::array<std::string_view, 9> kRequestTags = {
    "ping",        "probe_video_metadata", "extract_scene_candidates",
    "generate_thumbnail", "build_frame_set", "encode_qwen_input",
    "describe_frame_set", "rerank_frame_set", "inspect_cache"};

Json response_json(const WorkerResponse& response) {
  Json j;
  j["type"] = std::string(kResponseTags[response.index()]);
  std::visit(Overloaded{
                 [&](const rs::Pong& r) { j["worker_version"] = r.worker_version; },
                 [&](const rs::VideoMetadata& r) {
                   j["duration_seconds"] = number(r.duration_seconds);
                   j["width"] = r.width;
                   j["height"] = r.height;
                   j["codec"] = r.codec;
                   j["has_audio"] = r.has_audio;
                 },
                 [&](const rs::SceneCandidates& r) {
                   Json frames = Json::array();
                   for (const WorkerFrameCandidate& f : r.frames) {
                     Json frame;
                     frame["path"] = f.path;
                     frame["timestamp"] = number(f.timestamp);
                     frames.push_back(std::move(frame));
                   }
                   j["frames"] = std::move(frames);
                 },
                 [&](const rs::ThumbnailGenerated& r) { j["output_path"] = r.output_path; },
                 [&](const rs::FrameSetBuilt& r) {
                   j["frame_set_id"] = r.frame_set_id;
                   j["manifest_path"] = r.manifest_path;
                   j["frame_count"] = r.frame_count;
                 },
                 [&](const rs::QwenEncoded& r) {
                   j["frame_set_id"] = r.frame_set_id;
                   j["cache_key"] = r.cache_key;
                   j["artifact_path"] = r.artifact_path;
                 },
                 [&](const rs::FrameSetDescribed& r) {
                   j["frame_set_id"] = r.frame_set_id;
                   j["text"] = r.text;
                 },
                 [&](const rs::FrameSetReranked& r) {
                   j["frame_set_id"] = r.frame_set_id;
                   j["ranked_ids"] = r.ranked_ids;
                 },
                 [&](const rs::CacheInspected& r) {
                   j["frame_set_id"] = r.frame_set_id;
                   j["manifest_path"] = r.manifest_path;
                   j["frame_count"] = r.frame_count;
                 },
                 [&](const rs::Error& r) {
                   j["code"] = r.code;
                   j["message"] = r.message;
                 },
             },
             response);
  return j;
}

// The request object is taken whole before its kind is known ("type" may
// stand anywhere); each kind then reads its own fields from the buffer.
json::ReadStatus read_request(json::ValueReader& v, WorkerRequest& out) {
  return v.read_tagged(
      "type", "WorkerRequest", kRequestTags,
      [&out](std::size_t tag, json::ValueReader& c) -> json::ReadStatus {
        switch (tag) {
          case 0:
            return c.read_record("Ping", out.emplace<rq::Ping>(), [](json::ObjectReader&, rq::Ping&) {});
          case 1:
            return c.read_record("ProbeVideoMetadata", out.emplace<rq::ProbeVideoMetadata>(),
                                 [](json::ObjectReader& r, rq::ProbeVideoMetadata& x) { r.field("path", x.path); });
          case 2:
            return c.read_record("ExtractSceneCandidates", out.emplace<rq::ExtractSceneCandidates>(),
                                 [](json::ObjectReader& r, rq::ExtractSceneCandidates& x) {
                                   r.field("path", x.path);
                                   r.field("start_seconds", x.start_seconds);
                                   r.optional("end_seconds", x.end_seconds);
                                   r.field("min_gap_seconds", x.min_gap_seconds);
                                   r.field("max_frames", x.max_frames);
                                   r.field("width", x.width);
                                 });
          case 3:
            return c.read_record("GenerateThumbnail", out.emplace<rq::GenerateThumbnail>(),
                                 [](json::ObjectReader& r, rq::GenerateThumbnail& x) {
                                   r.field("path", x.path);
                                   r.field("output_path", x.output_path);
                                   r.field("offset_seconds", x.offset_seconds);
                                   r.field("width", x.width);
                                 });
          case 4:
            return c.read_record("BuildFrameSet", out.emplace<rq::BuildFrameSet>(),
                                 [](json::ObjectReader& r, rq::BuildFrameSet& x) {
                                   r.field("video_path", x.video_path);
                                   r.field("output_dir", x.output_dir);
                                   r.field("timestamps_seconds", x.timestamps_seconds);
                                   r.field("width", x.width);
                                   r.field("sampling_profile", x.sampling_profile);
                                   r.field("decoder_version", x.decoder_version);
                                   r.field("source_fingerprint", x.source_fingerprint);
                                 });
          case 5:
            return c.read_record("EncodeQwenInput", out.emplace<rq::EncodeQwenInput>(),
                                 [](json::ObjectReader& r, rq::EncodeQwenInput& x) {
                                   r.field("frame_set_id", x.frame_set_id);
                                   r.field("manifest_path", x.manifest_path);
                                   r.field("model_id", x.model_id);
                                   r.field("processor_hash", x.processor_hash);
                                 });
          case 6:
            return c.read_record("DescribeFrameSet", out.emplace<rq::DescribeFrameSet>(),
                                 [](json::ObjectReader& r, rq::DescribeFrameSet& x) {
                                   r.field("frame_set_id", x.frame_set_id);
                                   r.field("manifest_path", x.manifest_path);
                                   r.field("prompt", x.prompt);
                                   r.field("model_id", x.model_id);
                                   r.field("processor_hash", x.processor_hash);
                                 });
          case 7:
            return c.read_record("RerankFrameSet", out.emplace<rq::RerankFrameSet>(),
                                 [](json::ObjectReader& r, rq::RerankFrameSet& x) {
                                   r.field("frame_set_id", x.frame_set_id);
                                   r.field("manifest_path", x.manifest_path);
                                   r.field("query", x.query);
                                   r.field("model_id", x.model_id);
                                   r.field("processor_hash", x.processor_hash);
                                 });
          default:
            return c.read_record("InspectCache", out.emplace<rq::InspectCache>(),
                                 [](json::ObjectReader& r, rq::InspectCache& x) {
                                   r.field("frame_set_id", x.frame_set_id);
                                   r.field("manifest_path", x.manifest_path);
                                 });
        }
      });
}

}  // namespace

json::ReadStatus read_json(json::ValueReader& v, WorkerFrameCandidate& f) {
  return v.read_record("WorkerFrameCandidate", f, [](json::ObjectReader& r, WorkerFrameCandidate& x) {
    r.field("path", x.path);
    r.field("timestamp", x.timestamp);
  });
}

namespace {

json::ReadStatus read_response(json::ValueReader& v, WorkerResponse& out) {
  return v.read_tagged(
      "type", "WorkerResponse", kResponseTags,
      [&out](std::size_t tag, json::ValueReader& c) -> json::ReadStatus {
        switch (tag) {
          case 0:
            return c.read_record("Pong", out.emplace<rs::Pong>(), [](json::ObjectReader& r, rs::Pong& x) {
              r.field("worker_version", x.worker_version);
            });
          case 1:
            return c.read_record("VideoMetadata", out.emplace<rs::VideoMetadata>(),
                                 [](json::ObjectReader& r, rs::VideoMetadata& x) {
                                   r.field("duration_seconds", x.duration_seconds);
                                   r.field("width", x.width);
                                   r.field("height", x.height);
                                   r.field("codec", x.codec);
                                   r.field("has_audio", x.has_audio);
                                 });
          case 2:
            return c.read_record("SceneCandidates", out.emplace<rs::SceneCandidates>(),
                                 [](json::ObjectReader& r, rs::SceneCandidates& x) { r.field("frames", x.frames); });
          case 3:
            return c.read_record("ThumbnailGenerated", out.emplace<rs::ThumbnailGenerated>(),
                                 [](json::ObjectReader& r, rs::ThumbnailGenerated& x) {
                                   r.field("output_path", x.output_path);
                                 });
          case 4:
            return c.read_record("FrameSetBuilt", out.emplace<rs::FrameSetBuilt>(),
                                 [](json::ObjectReader& r, rs::FrameSetBuilt& x) {
                                   r.field("frame_set_id", x.frame_set_id);
                                   r.field("manifest_path", x.manifest_path);
                                   r.field("frame_count", x.frame_count);
                                 });
          case 5:
            return c.read_record("QwenEncoded", out.emplace<rs::QwenEncoded>(),
                                 [](json::ObjectReader& r, rs::QwenEncoded& x) {
                                   r.field("frame_set_id", x.frame_set_id);
                                   r.field("cache_key", x.cache_key);
                                   r.field("artifact_path", x.artifact_path);
                                 });
          case 6:
            return c.read_record("FrameSetDescribed", out.emplace<rs::FrameSetDescribed>(),
                                 [](json::ObjectReader& r, rs::FrameSetDescribed& x) {
                                   r.field("frame_set_id", x.frame_set_id);
                                   r.field("text", x.text);
                                 });
          case 7:
            return c.read_record("FrameSetReranked", out.emplace<rs::FrameSetReranked>(),
                                 [](json::ObjectReader& r, rs::FrameSetReranked& x) {
                                   r.field("frame_set_id", x.frame_set_id);
                                   r.field("ranked_ids", x.ranked_ids);
                                 });
          case 8:
            return c.read_record("CacheInspected", out.emplace<rs::CacheInspected>(),
                                 [](json::ObjectReader& r, rs::CacheInspected& x) {
                                   r.field("frame_set_id", x.frame_set_id);
                                   r.field("manifest_path", x.manifest_path);
                                   r.field("frame_count", x.frame_count);
                                 });
          default:
            return c.read_record("Error", out.emplace<rs::Error>(), [](json::ObjectReader& r, rs::Error& x) {
              r.field("code", x.code);
              r.field("message", x.message);
            });
        }
      });
}

// Text form helpers: `Name { a: 1.0, b: "x" }`.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(std::string(name) + " { ") {}
  DebugStruct& field(std::string_view name, const std::string& value) {
    return raw(name, base::debug_quote(value));
  }
  DebugStruct& field(std::string_view name, double value) { return raw(name, json::debug_f64(value)); }
  DebugStruct& field(std::string_view name, std::uint64_t value) {
    return raw(name, std::to_string(value));
  }
  DebugStruct& field(std::string_view name, bool value) { return raw(name, value ? "true" : "false"); }
  DebugStruct& raw(std::string_view name, const std::string& text) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += std::string(name) + ": " + text;
    return *this;
  }
  std::string done() { return out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace

std::string_view worker_request_type(const WorkerRequest& request) {
  return kRequestTags[request.index()];
}

Result<WorkerRequestEnvelope> parse_worker_request_envelope(std::string_view line) {
  json::RecordOptions options;
  options.allow_array_form = false;
  return json::read_record<WorkerRequestEnvelope>(
      line, "WorkerRequestEnvelope",
      [](json::ObjectReader& r, WorkerRequestEnvelope& e) {
        r.field("protocolVersion", e.protocol_version);
        r.field("requestId", e.request_id);
        r.field("request", e.request, read_request);
      },
      options);
}

Result<std::string> serialize_worker_response_envelope(const WorkerResponseEnvelope& envelope) {
  Json j;
  j["protocolVersion"] = envelope.protocol_version;
  j["requestId"] = envelope.request_id;
  j["response"] = response_json(envelope.response);
  std::string text = json::dump(j);
  // Everything but string contents is ASCII, so checking the whole text
  // checks every string of the reply.
  if (!base::is_valid_utf8(text)) {
    return make_error("reply text is not valid UTF-8", ErrorKind::kInvalidInput);
  }
  return text;
}

std::string serialize_worker_request_envelope(const WorkerRequestEnvelope& envelope) {
  Json j;
  j["protocolVersion"] = envelope.protocol_version;
  j["requestId"] = envelope.request_id;
  j["request"] = request_json(envelope.request);
  return json::dump(j);
}

Result<WorkerResponseEnvelope> parse_worker_response_envelope(std::string_view line) {
  return json::read_record<WorkerResponseEnvelope>(
      line, "WorkerResponseEnvelope", [](json::ObjectReader& r, WorkerResponseEnvelope& e) {
        r.field("protocolVersion", e.protocol_version);
        r.field("requestId", e.request_id);
        r.field("response", e.response, read_response);
      });
}

std::string worker_response_debug_text(const WorkerResponse& response) {
  return std::visit(
      Overloaded{
          [](const rs::Pong& x) { return DebugStruct("Pong").field("worker_version", x.worker_version).done(); },
          [](const rs::VideoMetadata& x) {
            return DebugStruct("VideoMetadata")
                .field("duration_seconds", x.duration_seconds)
                .field("width", std::uint64_t{x.width})
                .field("height", std::uint64_t{x.height})
                .field("codec", x.codec)
                .field("has_audio", x.has_audio)
                .done();
          },
          [](const rs::SceneCandidates& x) {
            std::string frames = "[";
            for (std::size_t i = 0; i < x.frames.size(); ++i) {
              if (i > 0) frames += ", ";
              frames += DebugStruct("WorkerFrameCandidate")
                            .field("path", x.frames[i].path)
                            .field("timestamp", x.frames[i].timestamp)
                            .done();
            }
            return DebugStruct("SceneCandidates").raw("frames", frames + "]").done();
          },
          [](const rs::ThumbnailGenerated& x) {
            return DebugStruct("ThumbnailGenerated").field("output_path", x.output_path).done();
          },
          [](const rs::FrameSetBuilt& x) {
            return DebugStruct("FrameSetBuilt")
                .field("frame_set_id", x.frame_set_id)
                .field("manifest_path", x.manifest_path)
                .field("frame_count", x.frame_count)
                .done();
          },
          [](const rs::QwenEncoded& x) {
            return DebugStruct("QwenEncoded")
                .field("frame_set_id", x.frame_set_id)
                .field("cache_key", x.cache_key)
                .field("artifact_path", x.artifact_path)
                .done();
          },
          [](const rs::FrameSetDescribed& x) {
            return DebugStruct("FrameSetDescribed").field("frame_set_id", x.frame_set_id).field("text", x.text).done();
          },
          [](const rs::FrameSetReranked& x) {
            std::string ids = "[";
            for (std::size_t i = 0; i < x.ranked_ids.size(); ++i) {
              ids += (i > 0 ? ", " : "") + base::debug_quote(x.ranked_ids[i]);
            }
            return DebugStruct("FrameSetReranked").field("frame_set_id", x.frame_set_id).raw("ranked_ids", ids + "]").done();
          },
          [](const rs::CacheInspected& x) {
            return DebugStruct("CacheInspected")
                .field("frame_set_id", x.frame_set_id)
                .field("manifest_path", x.manifest_path)
                .field("frame_count", x.frame_count)
                .done();
          },
          [](const rs::Error& x) { return DebugStruct("Error").field("code", x.code).field("message", x.message).done(); },
      },
      response);
}

}  // namespace zarvo::media
