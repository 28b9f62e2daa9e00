/*
 * Turns worker requests and responses into JSON text and back, and responses into a readable debug
 * form. Each message kind has one declare overload listing its fields, and the reader, the writer
 * and DebugFields all walk that list, so the forms can't drift apart. A message is an object whose
 * "type" tag stands for the variant's alternative at the same position in the tag table. Codecs
 * place that object inside an envelope carrying the protocol version and request id. The envelopes
 * are only read and written here; comparing version and id is left to the caller.
 */
#include "media/worker_protocol.h"

#include <array>
#include <cmath>
#include <concepts>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "base/json/dump.h"
#include "base/json/float_format.h"
#include "base/json/object_writer.h"
#include "base/json/reader.h"
#include "base/unicode.h"

namespace zarvo::media {
namespace {

using Json = nlohmann::ordered_json;
namespace rq = worker_request;
namespace rs = worker_response;

// Matches a kind whether const or not: writers pass const records, readers pass ones to fill.
// Because the type has to be the same otherwise, each kind selects its own declare.
template <typename R, typename T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

// One field list per message kind, used by its reader and its writer (and
// by the envelope's tag, which picks the kind). Non-finite numbers are
// written as null by the writer's dump.
template <typename F, Is<rq::Ping> R>
void declare(F&, R&) {}
// The quoted names here and below are the keys on the wire. Renaming one changes reading and
// writing together, so the process at the other end has to change with it.
template <typename F, Is<rq::ProbeVideoMetadata> R>
void declare(F& f, R& x) {
  f.field("path", x.path);
}
template <typename F, Is<rq::ExtractSceneCandidates> R>
void declare(F& f, R& x) {
  f.field("path", x.path);
  f.field("start_seconds", x.start_seconds);
  // The one field declared through optional. DebugFields has no such method, so this kind can't be
  // given to debug_record, which is used for responses and frame candidates.
  f.optional("end_seconds", x.end_seconds);
  f.field("min_gap_seconds", x.min_gap_seconds);
  f.field("max_frames", x.max_frames);
  f.field("width", x.width);
}
template <typename F, Is<rq::GenerateThumbnail> R>
void declare(F& f, R& x) {
  f.field("path", x.path);
  f.field("output_path", x.output_path);
  f.field("offset_seconds", x.offset_seconds);
  f.field("width", x.width);
}
template <typename F, Is<rq::BuildFrameSet> R>
void declare(F& f, R& x) {
  f.field("video_path", x.video_path);
  f.field("output_dir", x.output_dir);
  // The number of entries also sets how long the client waits for the reply (worker_read_timeout).
  f.field("timestamps_seconds", x.timestamps_seconds);
  f.field("width", x.width);
  f.field("sampling_profile", x.sampling_profile);
  f.field("decoder_version", x.decoder_version);
  f.field("source_fingerprint", x.source_fingerprint);
}
template <typename F, Is<rq::EncodeQwenInput> R>
void declare(F& f, R& x) {
  f.field("frame_set_id", x.frame_set_id);
  f.field("manifest_path", x.manifest_path);
  f.field("model_id", x.model_id);
  f.field("processor_hash", x.processor_hash);
}
template <typename F, Is<rq::DescribeFrameSet> R>
void declare(F& f, R& x) {
  f.field("frame_set_id", x.frame_set_id);
  f.field("manifest_path", x.manifest_path);
  f.field("prompt", x.prompt);
  f.field("model_id", x.model_id);
  f.field("processor_hash", x.processor_hash);
}
template <typename F, Is<rq::RerankFrameSet> R>
void declare(F& f, R& x) {
  f.field("frame_set_id", x.frame_set_id);
  f.field("manifest_path", x.manifest_path);
  f.field("query", x.query);
  f.field("model_id", x.model_id);
  f.field("processor_hash", x.processor_hash);
}
template <typename F, Is<rq::InspectCache> R>
void declare(F& f, R& x) {
  f.field("frame_set_id", x.frame_set_id);
  f.field("manifest_path", x.manifest_path);
}

// Not a message kind but an element of SceneCandidates::frames; it has no tag and no place in the
// tables below.
template <typename F, Is<WorkerFrameCandidate> R>
void declare(F& f, R& x) {
  f.field("path", x.path);
  f.field("timestamp", x.timestamp);
}
template <typename F, Is<rs::Pong> R>
void declare(F& f, R& x) {
  f.field("worker_version", x.worker_version);
}
template <typename F, Is<rs::VideoMetadata> R>
void declare(F& f, R& x) {
  f.field("duration_seconds", x.duration_seconds);
  f.field("width", x.width);
  f.field("height", x.height);
  f.field("codec", x.codec);
  f.field("has_audio", x.has_audio);
}
template <typename F, Is<rs::SceneCandidates> R>
void declare(F& f, R& x) {
  f.field("frames", x.frames);
}
template <typename F, Is<rs::ThumbnailGenerated> R>
void declare(F& f, R& x) {
  f.field("output_path", x.output_path);
}
template <typename F, Is<rs::FrameSetBuilt> R>
void declare(F& f, R& x) {
  f.field("frame_set_id", x.frame_set_id);
  f.field("manifest_path", x.manifest_path);
  f.field("frame_count", x.frame_count);
}
template <typename F, Is<rs::QwenEncoded> R>
void declare(F& f, R& x) {
  f.field("frame_set_id", x.frame_set_id);
  f.field("cache_key", x.cache_key);
  f.field("artifact_path", x.artifact_path);
}
template <typename F, Is<rs::FrameSetDescribed> R>
void declare(F& f, R& x) {
  f.field("frame_set_id", x.frame_set_id);
  f.field("text", x.text);
}
template <typename F, Is<rs::FrameSetReranked> R>
void declare(F& f, R& x) {
  f.field("frame_set_id", x.frame_set_id);
  f.field("ranked_ids", x.ranked_ids);
}
template <typename F, Is<rs::CacheInspected> R>
void declare(F& f, R& x) {
  f.field("frame_set_id", x.frame_set_id);
  f.field("manifest_path", x.manifest_path);
  f.field("frame_count", x.frame_count);
}
template <typename F, Is<rs::Error> R>
void declare(F& f, R& x) {
  f.field("code", x.code);
  f.field("message", x.message);
}

// An overload set can't be passed as an argument, so this lambda stands for it and picks the
// declare once both types are known. Keep new overloads above this line, where the name lookup in
// the lambda finds them.
constexpr auto kFields = [](auto& f, auto& x) { declare(f, x); };

// Position is meaning: the tag at i belongs to alternative i of WorkerResponse, as index() counts
// them. Entry 3, "thumbnail_generated", has to be the place of ThumbnailGenerated. Two swapped
// entries would still compile and give messages the wrong tag, so change the variant, this table
// and kResponseNames together.
constexpr std::array<std::string_view, 10> kResponseTags = {
    "pong",           "video_metadata",      "scene_candidates",   "thumbnail_generated",
    "frame_set_built", "qwen_encoded",       "frame_set_described", "frame_set_reranked",
    "cache_inspected", "error"};
// The record names errors give the kinds, in the order of the tags.
constexpr std::array<std::string_view, 10> kResponseNames = {
    "Pong",          "VideoMetadata", "SceneCandidates",   "ThumbnailGenerated", "FrameSetBuilt",
    "QwenEncoded",   "FrameSetDescribed", "FrameSetReranked", "CacheInspected",  "Error"};

// In the order of WorkerRequest's alternatives, under the same rule as the response tags. These
// are also the operation names in the client's error texts (worker_request_type).
constexpr std::array<std::string_view, 9> kRequestTags = {
    "ping",        "probe_video_metadata", "extract_scene_candidates",
    "generate_thumbnail", "build_frame_set", "encode_qwen_input",
    "describe_frame_set", "rerank_frame_set", "inspect_cache"};
// Same positions as kRequestTags. These names are handed to the record reader and are not written
// to the wire.
constexpr std::array<std::string_view, 9> kRequestNames = {
    "Ping",           "ProbeVideoMetadata", "ExtractSceneCandidates", "GenerateThumbnail",
    "BuildFrameSet",  "EncodeQwenInput",    "DescribeFrameSet",       "RerankFrameSet",
    "InspectCache"};

// {"type": <tag>, ...the kind's fields} for the alternative `message` holds;
// the alternatives stand in the order of `tags`.
template <typename Message, std::size_t N>
Json tagged_json(const Message& message, const std::array<std::string_view, N>& tags) {
  json::ObjectWriter writer;
  // The message has to hold an alternative: the index of a valueless variant is far past the end
  // of the table.
  writer.field("type", std::string(tags[message.index()]));
  std::visit([&writer](const auto& kind) { declare(writer, kind); }, message);
  return std::move(writer).take();
}

// The object is taken whole before its kind is known ("type" may stand
// anywhere); the kind then reads its own fields from the buffer.
template <typename Message, std::size_t N>
json::ReadStatus read_tagged_message(json::ValueReader& v, Message& out, std::string_view name,
                                     const std::array<std::string_view, N>& tags,
                                     const std::array<std::string_view, N>& names) {
  return v.read_tagged("type", name, tags, [&](std::size_t tag, json::ValueReader& c) {
    // Turns the run-time tag into the compile-time index that emplace needs. With tag 2, the
    // comparisons with 0 and 1 fail, then alternative 2 is emplaced and read, and the fold stops
    // there. The ", true" makes it stop whatever the status says. As the alternative is emplaced
    // before its fields are read, a failed read can leave `out` partly filled.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      json::ReadStatus status;
      ((tag == I && (status = c.read_record(names[I], out.template emplace<I>(), kFields), true)) || ...);
      return status;
    }(std::make_index_sequence<N>());
  });
}

json::ReadStatus read_request(json::ValueReader& v, WorkerRequest& out) {
  return read_tagged_message(v, out, "WorkerRequest", kRequestTags, kRequestNames);
}

}  // namespace

// Uses the same field list as to_json_value, so a candidate is read under the keys it was written
// with.
json::ReadStatus read_json(json::ValueReader& v, WorkerFrameCandidate& f) {
  return v.read_record("WorkerFrameCandidate", f, kFields);
}

nlohmann::ordered_json to_json_value(const WorkerFrameCandidate& f) {
  return json::write_record(f, kFields);
}

namespace {

json::ReadStatus read_response(json::ValueReader& v, WorkerResponse& out) {
  return read_tagged_message(v, out, "WorkerResponse", kResponseTags, kResponseNames);
}

// The message inside an envelope, read and written in its tagged form.
struct RequestCodec {
  // The reader calls the codec itself, the writer calls its write. The codec is needed because the
  // message is a variant, for which there is no declare.
  json::ReadStatus operator()(json::ValueReader& v, WorkerRequest& out) const { return read_request(v, out); }
  Json write(const WorkerRequest& request) const { return tagged_json(request, kRequestTags); }
};
struct ResponseCodec {
  json::ReadStatus operator()(json::ValueReader& v, WorkerResponse& out) const { return read_response(v, out); }
  Json write(const WorkerResponse& response) const { return tagged_json(response, kResponseTags); }
};

// The envelope's keys are in camel case, those inside the message in snake case. A ping has the
// shape {"protocolVersion": ..., "requestId": ..., "request": {"type": "ping"}}.
// readable_request_id spells "requestId" a second time, so a change to that key has to be made
// there too.
constexpr auto kRequestEnvelopeFields = [](auto& f, auto& e) {
  f.field("protocolVersion", e.protocol_version);
  f.field("requestId", e.request_id);
  f.field("request", e.request, RequestCodec{});
};
constexpr auto kResponseEnvelopeFields = [](auto& f, auto& e) {
  f.field("protocolVersion", e.protocol_version);
  f.field("requestId", e.request_id);
  f.field("response", e.response, ResponseCodec{});
};

// The text form of a message, `Name { a: 1.0, b: "x" }`, laid out by the
// same field lists.
class DebugFields {
 public:
  // The call each declare makes for a field; the overload of text for the value's type decides how
  // it looks.
  template <typename T>
  void field(std::string_view key, const T& value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += std::string(key) + ": " + text(value);
  }
  // Puts the name and braces around what has been gathered. Each response kind declares at least
  // one field, so the braces aren't left empty for them.
  std::string done(std::string_view name) const { return std::string(name) + " { " + out_ + " }"; }

 private:
  static std::string text(const std::string& value) { return base::debug_quote(value); }
  static std::string text(double value) { return json::debug_f64(value); }
  static std::string text(bool value) { return value ? "true" : "false"; }
  // A bool is integral too, but the plain bool overload above wins over a template. Without that
  // overload, true would print as 1.
  template <std::integral Int>
  static std::string text(Int value) {
    return std::to_string(value);
  }
  // Only declared here, because its body needs debug_record, which in turn needs the finished
  // class.
  static std::string text(const WorkerFrameCandidate& value);
  template <typename T>
  static std::string text(const std::vector<T>& values) {
    std::string out = "[";
    // Each element goes through the overload for its own type, so strings come out quoted and
    // frame candidates as whole records: two ids give ["a", "b"], an empty list [].
    for (std::size_t i = 0; i < values.size(); ++i) out += (i > 0 ? ", " : "") + text(values[i]);
    return out + "]";
  }

  std::string out_;
  bool first_ = true;
};

// Plays the part of a writer: a fresh DebugFields is walked through the record's declare. For
// frame candidates inside a response this runs nested, each with its own DebugFields.
template <typename R>
std::string debug_record(std::string_view name, const R& record) {
  DebugFields fields;
  declare(fields, record);
  return fields.done(name);
}

std::string DebugFields::text(const WorkerFrameCandidate& value) {
  return debug_record("WorkerFrameCandidate", value);
}

}  // namespace

// The view points into the constant table, so it stays valid after the request is gone.
std::string_view worker_request_type(const WorkerRequest& request) {
  return kRequestTags[request.index()];
}

Result<WorkerRequestEnvelope> parse_worker_request_envelope(std::string_view line) {
  json::RecordOptions options;
  // The envelope has to be an object; readable_request_id sets the same option, so both accept the
  // same outer form.
  options.allow_array_form = false;
  return json::read_record<WorkerRequestEnvelope>(line, "WorkerRequestEnvelope", kRequestEnvelopeFields,
                                                  options);
}

// Gets the id even from a line that parse_worker_request_envelope refuses, for example one with an
// unknown request type, so that an answer can still name its request. If this read fails as well,
// the result is kUnknownRequestId.
std::string readable_request_id(std::string_view line) {
  // Only the id is read; the rest of the object is skipped whatever it holds.
  json::RecordOptions options;
  options.allow_array_form = false;
  Result<std::string> id = json::read_record<std::string>(
      line, "WorkerRequestEnvelope", [](json::ObjectReader& r, std::string& out) { r.field("requestId", out); },
      options);
  return id ? std::move(*id) : std::string(kUnknownRequestId);
}

// Can fail, unlike the request's counterpart, because the text is checked as UTF-8; the client
// refuses a reply line that isn't. The text carries no line end, yet the client reads replies by
// the line, so whoever sends it has to add one.
Result<std::string> serialize_worker_response_envelope(const WorkerResponseEnvelope& envelope) {
  std::string text = json::dump(json::write_record(envelope, kResponseEnvelopeFields));
  // Everything but string contents is ASCII, so checking the whole text
  // checks every string of the reply.
  if (!base::is_valid_utf8(text)) {
    return make_error("reply text is not valid UTF-8", ErrorKind::kInvalidInput);
  }
  return text;
}

// Adds no line end either; MediaWorkerSupervisor::request appends it.
std::string serialize_worker_request_envelope(const WorkerRequestEnvelope& envelope) {
  return json::dump(json::write_record(envelope, kRequestEnvelopeFields));
}

// Success means that the line has the right shape, not that it answers the caller's request:
// send_and_receive still compares the version and the id.
Result<WorkerResponseEnvelope> parse_worker_response_envelope(std::string_view line) {
  return json::read_record<WorkerResponseEnvelope>(line, "WorkerResponseEnvelope", kResponseEnvelopeFields);
}

// The index picks the name and visit picks the fields, both from the same alternative, giving for
// example Error { code: "x", message: "y" }.
std::string worker_response_debug_text(const WorkerResponse& response) {
  return std::visit(
      [&response](const auto& kind) { return debug_record(kResponseNames[response.index()], kind); },
      response);
}

}  // namespace zarvo::media
