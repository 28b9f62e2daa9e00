// The worker's reading of request lines: the accepted forms and the exact
// description of every refusal.
#include <string>

#include <gtest/gtest.h>

#include "media/worker_protocol.h"

namespace zarvo::media {
namespace {

namespace rq = worker_request;

// The text before the request is 47 characters long, so the request starts at column 48. The
// columns expected below count from there; changing this prefix shifts them all.
std::string envelope(std::string_view request) {
  return R"({"protocolVersion":1,"requestId":"r","request":)" + std::string(request) + "}";
}

// Builds that many arrays inside one another, so nested(2) is "[[]]".
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(WorkerRequestReader, KeyOrderDoesNotMatterAndUnknownKeysAreSkipped) {
  // The request's type comes after its path here, so fields met before the type must be kept until
  // the kind is known. Spaces around the envelope are accepted too.
  auto read = parse_worker_request_envelope(
      R"( {"requestId":"id","extra":{"a":[1,{"b":null}]},"request":{"path":"/v.mp4","more":[1,2],"type":"probe_video_metadata"},"protocolVersion":1} )");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->request_id, "id");
  EXPECT_EQ(std::get<rq::ProbeVideoMetadata>(read->request).path, "/v.mp4");

  auto ping = parse_worker_request_envelope(envelope(R"({"type":"ping","x":[1]})"));
  ASSERT_TRUE(ping);
  EXPECT_TRUE(std::holds_alternative<rq::Ping>(ping->request));
}

TEST(WorkerRequestReader, OptionalEndAndEdgeValues) {
  // The width is the largest 32-bit unsigned value and must survive unchanged. start_seconds is
  // written as an integer but read as a floating point number.
  const std::string base = R"("type":"extract_scene_candidates","path":"/a","start_seconds":1,"min_gap_seconds":0.5,"max_frames":3,"width":4294967295)";
  // A missing end_seconds and an explicit null mean the same: no end.
  for (const std::string& end : {std::string(), std::string(R"(,"end_seconds":null)")}) {
    auto read = parse_worker_request_envelope(envelope("{" + base + end + "}"));
    ASSERT_TRUE(read) << read.error().message();
    const auto& r = std::get<rq::ExtractSceneCandidates>(read->request);
    EXPECT_FALSE(r.end_seconds.has_value());
    EXPECT_EQ(r.start_seconds, 1.0);
    EXPECT_EQ(r.width, 4294967295u);
  }
  // The reader accepts an empty list of timestamps; it checks the shape of a request, not whether
  // there is work in it.
  auto empty = parse_worker_request_envelope(envelope(
      R"({"type":"build_frame_set","video_path":"v","output_dir":"d","timestamps_seconds":[],"width":1,"sampling_profile":"s","decoder_version":"d","source_fingerprint":"f"})"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(std::get<rq::BuildFrameSet>(empty->request).timestamps_seconds.empty());
}

TEST(WorkerRequestReader, DepthLimitHoldsInsideTheRequestOnly) {
  // The envelope is level 1 and the request level 2: 125 more levels fit.
  EXPECT_TRUE(parse_worker_request_envelope(envelope(R"({"type":"ping","x":)" + nested(125) + "}")));
  // The opening text of the envelope and request takes 66 characters, so column 192 is the 126th
  // bracket. That one would open level 128, and reading stops right there.
  auto deep = parse_worker_request_envelope(envelope(R"({"type":"ping","x":)" + nested(126) + "}"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 192");
  // An unknown envelope key is skipped without the limit, and without recursion.
  EXPECT_TRUE(parse_worker_request_envelope(
      R"({"x":)" + nested(100000) + R"(,"protocolVersion":1,"requestId":"r","request":{"type":"ping"}})"));
}

TEST(WorkerRequestReader, RefusalsAreDescribedWithTheirPosition) {
  // Each message is compared whole, position included, so both wording and column are fixed by
  // this table.
  struct Case {
    std::string line;
    std::string message;
  };
  // Lists the accepted kinds in the order the message gives them. Adding a kind to the protocol
  // means extending this text.
  const std::string kinds =
      "one of `ping`, `probe_video_metadata`, `extract_scene_candidates`, `generate_thumbnail`, "
      "`build_frame_set`, `encode_qwen_input`, `describe_frame_set`, `rerank_frame_set`, `inspect_cache`";
  // A thumbnail request without braces or width, so that each width case can add just the value it
  // tests.
  const std::string thumb = R"("type":"generate_thumbnail","path":"/a","output_path":"/o","offset_seconds":1)";
  // The column shows when a fault is noticed. A bad or repeated type is reported where it stands,
  // and so is 1e400, which fails while the number is read. Faults in the fields of a known kind
  // appear only at the envelope's closing brace: with width -1 the number ends at column 136, but
  // 138 is reported. A missing type is reported at the request's own brace. A no-break space and a
  // form feed are not JSON whitespace, so both are refused, while the plain space before "x" is
  // skipped and moves the column by one.
  const std::vector<Case> cases = {
      // Missing keys, named in declaration order.
      {R"({"requestId":"r","request":{"type":"ping"}})", "missing field `protocolVersion` at line 1 column 43"},
      {R"({"protocolVersion":1,"request":{"type":"ping"}})", "missing field `requestId` at line 1 column 47"},
      {R"({"protocolVersion":1,"requestId":"r"})", "missing field `request` at line 1 column 37"},
      {envelope(R"({"path":"/a"})"), "missing field `type` at line 1 column 60"},
      {envelope(R"({"type":"extract_scene_candidates","path":"/a"})"),
       "missing field `start_seconds` at line 1 column 95"},
      // Repeated keys.
      {R"({"protocolVersion":1,"requestId":"r","requestId":"s","request":{"type":"ping"}})",
       "duplicate field `requestId` at line 1 column 48"},
      {envelope(R"({"type":"ping","type":"ping"})"), "duplicate field `type` at line 1 column 68"},
      {envelope(R"({"type":"probe_video_metadata","path":"/a","path":"/b"})"),
       "duplicate field `path` at line 1 column 103"},
      // Kinds.
      {envelope(R"({"type":"Ping"})"), "unknown variant `Ping`, expected " + kinds + " at line 1 column 61"},
      {envelope(R"({"type":7})"), "invalid type: integer `7`, expected variant identifier at line 1 column 56"},
      {envelope(R"("ping")"), "invalid type: string \"ping\", expected internally tagged enum WorkerRequest at line 1 column 53"},
      // Value types and ranges.
      {R"("ping")", "invalid type: string \"ping\", expected struct WorkerRequestEnvelope at line 1 column 6"},
      {R"([1,"r",{"type":"ping"}])", "invalid type: sequence, expected struct WorkerRequestEnvelope at line 1 column 0"},
      {R"({"protocolVersion":-1,"requestId":"r","request":{"type":"ping"}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {R"({"protocolVersion":1.0,"requestId":"r","request":{"type":"ping"}})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 22"},
      {R"({"protocolVersion":1,"requestId":5,"request":{"type":"ping"}})",
       "invalid type: integer `5`, expected a string at line 1 column 34"},
      {envelope(R"({"type":"probe_video_metadata","path":null})"),
       "invalid type: null, expected a string at line 1 column 91"},
      {envelope("{" + thumb + R"(,"width":320.0})"), "invalid type: floating point `320.0`, expected u32 at line 1 column 141"},
      {envelope("{" + thumb + R"(,"width":-1})"), "invalid value: integer `-1`, expected u32 at line 1 column 138"},
      {envelope("{" + thumb + R"(,"width":4294967296})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 146"},
      {envelope(R"({"type":"generate_thumbnail","path":"/a","output_path":"/o","offset_seconds":1e400,"width":1})"),
       "number out of range at line 1 column 129"},
      {envelope(
           R"({"type":"build_frame_set","video_path":"v","output_dir":"d","timestamps_seconds":[1,"2"],"width":1,"sampling_profile":"s","decoder_version":"d","source_fingerprint":"f"})"),
       "invalid type: string \"2\", expected f64 at line 1 column 217"},
      // Framing.
      {envelope(R"({"type":"ping"})") + envelope(R"({"type":"ping"})"), "trailing characters at line 1 column 64"},
      {envelope(R"({"type":"ping"})") + " x", "trailing characters at line 1 column 65"},
      {"\u00a0" + envelope(R"({"type":"ping"})"), "expected value at line 1 column 1"},
      {envelope(R"({"type":"ping"})") + "\f", "trailing characters at line 1 column 64"},
      {R"({"protocolVersion":1,"requestId":"r","request":{"type":"ping")", "EOF while parsing an object at line 1 column 61"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto read = parse_worker_request_envelope(c.line);
    // Stops at the first line that is wrongly accepted, because reading error() from a successful
    // result makes no sense. A wrong message only records a failure and lets the other cases run.
    ASSERT_FALSE(read) << c.line;
    EXPECT_EQ(read.error().message(), c.message) << c.line;
  }
}

}  // namespace
}  // namespace zarvo::media
