/*
 * Pins the line protocol spoken with the media worker, one JSON object to a line. Requests are
 * compared byte for byte as they are written, and responses are parsed from text and checked by
 * field or by their debug text. Reading is lenient about key order and unknown keys but strict
 * about missing fields, repeated fields and types. A separate path recovers the request id from a
 * line that fails to parse, so that a refusal can still be matched to its request.
 */
#include "media/worker_protocol.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarvo::media {
namespace {

using ::testing::HasSubstr;
namespace rq = worker_request;
namespace rs = worker_response;

TEST(WorkerRequestLine, CompactWithEveryFieldInOrder) {
  struct Case {
    WorkerRequest request;
    std::string json;
  };
  // Absent values are written as null instead of being left out, as end_seconds shows, and a NaN
  // offset becomes null too since JSON has no NaN. Whole doubles keep their fraction, so 2.0 is
  // not shortened to 2.
  const std::vector<Case> cases = {
      {rq::Ping{}, R"({"type":"ping"})"},
      {rq::ProbeVideoMetadata{"/v/a \"b\".mp4"}, R"({"type":"probe_video_metadata","path":"/v/a \"b\".mp4"})"},
      {rq::ExtractSceneCandidates{"/a", 1.5, std::nullopt, 2.0, 10, 320},
       R"({"type":"extract_scene_candidates","path":"/a","start_seconds":1.5,"end_seconds":null,"min_gap_seconds":2.0,"max_frames":10,"width":320})"},
      {rq::GenerateThumbnail{"/a", "/o.jpg", NAN, 420},
       R"({"type":"generate_thumbnail","path":"/a","output_path":"/o.jpg","offset_seconds":null,"width":420})"},
      {rq::BuildFrameSet{"/a", "/d", {0.5, 1.0}, 224, "p", "d1", "fp"},
       R"({"type":"build_frame_set","video_path":"/a","output_dir":"/d","timestamps_seconds":[0.5,1.0],"width":224,"sampling_profile":"p","decoder_version":"d1","source_fingerprint":"fp"})"},
      {rq::InspectCache{"fs", "/m.json"}, R"({"type":"inspect_cache","frame_set_id":"fs","manifest_path":"/m.json"})"},
  };
  for (const Case& c : cases) {
    std::string line = serialize_worker_request_envelope({1, "id-1", c.request});
    // The comparison is on text, not on parsed JSON, so a change in key order or spacing fails
    // here even when the meaning is the same.
    EXPECT_EQ(line, R"({"protocolVersion":1,"requestId":"id-1","request":)" + c.json + "}");
  }
}

// A refusal carries the id of the request it refuses whenever the line is
// an object holding one, whatever else in it is wrong.
TEST(WorkerRequestLine, TheIdOfALineThatIsNoRequest) {
  struct Case {
    std::string line;
    std::string id;
  };
  // An id is given back only when the whole line is well-formed JSON and holds exactly one
  // requestId that is a string. A number, a repeated key, a line cut short or an array at the top
  // all give "unknown", even where an id can be seen in the text.
  const std::vector<Case> cases = {
      {R"({"protocolVersion":1,"requestId":"r-7","request":{"type":"probe_video_metadata"}})", "r-7"},
      {R"({"request":{"type":"nonsense","x":[[{}]]},"requestId":"r-8"})", "r-8"},
      {R"({"protocolVersion":"one","requestId":"r-9","request":{"type":"ping"}})", "r-9"},
      {R"({"protocolVersion":1,"requestId":7,"request":{"type":"ping"}})", "unknown"},
      {R"({"protocolVersion":1,"request":{"type":"ping"}})", "unknown"},
      {R"({"requestId":"a","requestId":"b"})", "unknown"},
      {R"({"requestId":"r-1","request":{)", "unknown"},
      {R"(["r-1"])", "unknown"},
      {"not json", "unknown"},
      {"", "unknown"},
  };
  for (const Case& c : cases) {
    // Each line must first fail as a request; the id lookup matters only for such lines.
    ASSERT_FALSE(parse_worker_request_envelope(c.line)) << c.line;
    EXPECT_EQ(readable_request_id(c.line), c.id) << c.line;
  }
}

TEST(WorkerResponseLine, ReadsEveryKindStrictly) {
  // One line gathers what the reader tolerates: blanks around the object, the type key last,
  // unknown keys at both levels, and the integer 3 for a double field.
  auto meta = parse_worker_response_envelope(
      R"(  {"requestId":"r","response":{"codec":"h264","width":160,"height":120,"has_audio":true,"duration_seconds":3,"type":"video_metadata","extra":[1]},"protocolVersion":1,"more":0}  )");
  ASSERT_TRUE(meta) << meta.error().message();
  const auto& m = std::get<rs::VideoMetadata>(meta->response);
  EXPECT_EQ(m.duration_seconds, 3.0);
  EXPECT_EQ(m.width, 160u);
  EXPECT_TRUE(m.has_audio);

  auto scenes = parse_worker_response_envelope(
      R"({"protocolVersion":1,"requestId":"r","response":{"type":"scene_candidates","frames":[{"path":"/f.jpg","timestamp":0.5}]}})");
  ASSERT_TRUE(scenes) << scenes.error().message();
  EXPECT_EQ(worker_response_debug_text(scenes->response),
            R"(SceneCandidates { frames: [WorkerFrameCandidate { path: "/f.jpg", timestamp: 0.5 }] })");

  struct Bad {
    std::string line;
    std::string message;
  };
  // Cases that must be refused, each with the part of the message that names the cause. A null
  // duration is an error here, although a request may carry null for its offset. The width of -1
  // is valid JSON but falls outside an unsigned field, so it is reported as a bad value and not as
  // a bad type.
  const std::vector<Bad> bad = {
      {R"({"requestId":"r","response":{"type":"pong","worker_version":"1"}})", "missing field `protocolVersion`"},
      {R"({"protocolVersion":1,"protocolVersion":1,"requestId":"r","response":{"type":"pong","worker_version":"1"}})",
       "duplicate field `protocolVersion`"},
      {R"({"protocolVersion":1,"requestId":"r","response":{"worker_version":"1"}})", "missing field `type`"},
      {R"({"protocolVersion":1,"requestId":"r","response":{"type":"pang"}})",
       "unknown variant `pang`, expected one of `pong`, `video_metadata`, `scene_candidates`, "
       "`thumbnail_generated`, `frame_set_built`, `qwen_encoded`, `frame_set_described`, "
       "`frame_set_reranked`, `cache_inspected`, `error`"},
      {R"({"protocolVersion":1,"requestId":"r","response":"pong"})",
       "expected internally tagged enum WorkerResponse"},
      {R"({"protocolVersion":1,"requestId":"r","response":{"type":"video_metadata","duration_seconds":null,"width":1,"height":1,"codec":"c","has_audio":false}})",
       "invalid type: null, expected f64"},
      {R"({"protocolVersion":1,"requestId":"r","response":{"type":"video_metadata","duration_seconds":1,"width":-1,"height":1,"codec":"c","has_audio":false}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"protocolVersion":1,"requestId":"r","response":{"type":"error","code":"x"}})", "missing field `message`"},
      {R"({"protocolVersion":1,"requestId":"r","response":{"type":"pong","worker_version":"1"}} x)", "trailing characters"},
      {"", "EOF while parsing a value"},
      {R"([1,"r"])", "struct WorkerResponseEnvelope"},
  };
  for (const Bad& b : bad) {
    auto parsed = parse_worker_response_envelope(b.line);
    ASSERT_FALSE(parsed) << b.line;
    // Only a part of the message is compared, so text around it may change without breaking the
    // case.
    EXPECT_THAT(parsed.error().message(), HasSubstr(b.message)) << b.line;
  }
}

TEST(WorkerResponseText, DebugFormOfEachShape) {
  // The debug text ends up in error messages for replies of the wrong kind, so its form is fixed
  // here. Strings are quoted and escaped, a whole double keeps its .0, and a small one such as
  // 0.00001 is shown as 1e-5.
  EXPECT_EQ(worker_response_debug_text(rs::VideoMetadata{12.0, 160, 120, "h\"264", false}),
            R"(VideoMetadata { duration_seconds: 12.0, width: 160, height: 120, codec: "h\"264", has_audio: false })");
  EXPECT_EQ(worker_response_debug_text(rs::Pong{"0.1"}), R"(Pong { worker_version: "0.1" })");
  EXPECT_EQ(worker_response_debug_text(rs::FrameSetReranked{"f", {"a", "b"}}),
            R"(FrameSetReranked { frame_set_id: "f", ranked_ids: ["a", "b"] })");
  EXPECT_EQ(worker_response_debug_text(rs::ThumbnailGenerated{"/o\n"}),
            R"(ThumbnailGenerated { output_path: "/o\n" })");
  EXPECT_EQ(worker_response_debug_text(rs::FrameSetBuilt{"f", "/m", 3}),
            R"(FrameSetBuilt { frame_set_id: "f", manifest_path: "/m", frame_count: 3 })");
  EXPECT_EQ(worker_response_debug_text(rs::SceneCandidates{{{"/p", 1e-5}}}),
            R"(SceneCandidates { frames: [WorkerFrameCandidate { path: "/p", timestamp: 1e-5 }] })");
}

}  // namespace
}  // namespace zarvo::media
