// Both sides of the worker protocol are built from one module: every request
// the client writes is read back by the worker, every reply the worker writes
// is read back by the client.
#include <cmath>

#include <gtest/gtest.h>

#include "media/worker_protocol.h"

namespace zarvo::media {
namespace {

namespace rq = worker_request;
namespace rs = worker_response;

// Sends sample requests and replies through the writer and then the reader of the worker protocol,
// and writes what was read once more to compare the two texts. Requests are checked only against
// themselves, while replies are also held to literal JSON, which fixes their key order and number
// format. The last two tests cover values JSON cannot carry: a non-finite number is written but
// refused on reading, and text that is not UTF-8 is refused on writing.
TEST(WorkerProtocolRoundTrip, EveryRequestKindReadsBackUnchanged) {
  // The values sit at the edges: a quote and a newline in a path, an absent and a present
  // optional, an empty list, a number small enough for exponent form, and the largest unsigned
  // 64-bit and 32-bit integers. Reading 18446744073709551615 through a double would round it up by
  // one and change the text.
  const std::vector<WorkerRequest> requests = {
      rq::Ping{},
      rq::ProbeVideoMetadata{"/v/a \"b\"\n.mp4"},
      rq::ExtractSceneCandidates{"/a", 1.5, std::nullopt, 2.0, 10, 320},
      rq::ExtractSceneCandidates{"/a", 0, 12.25, 0, 18446744073709551615ull, 4294967295u},
      rq::GenerateThumbnail{"/a", "/o.jpg", 61, 420},
      rq::BuildFrameSet{"/a", "/d", {0.5, 1.0, 1e-7}, 224, "p", "d1", "fp"},
      rq::BuildFrameSet{"/a", "/d", {}, 224, "", "", ""},
      rq::EncodeQwenInput{"qfs_1", "/m.json", "model", "proc"},
      rq::DescribeFrameSet{"qfs_1", "/m.json", "find the dog", "model", "proc"},
      rq::RerankFrameSet{"qfs_1", "/m.json", "dark frame", "model", "proc"},
      rq::InspectCache{"qfs_1", "/m.json"},
  };
  for (const WorkerRequest& request : requests) {
    const std::string line = serialize_worker_request_envelope({1, "2b0c-\u00e9", request});
    Result<WorkerRequestEnvelope> read = parse_worker_request_envelope(line);
    ASSERT_TRUE(read) << line << ": " << read.error().message();
    EXPECT_EQ(read->request.index(), request.index());
    EXPECT_EQ(read->request_id, "2b0c-\u00e9");
    // Equal text stands in for comparing field by field, so it relies on the writer putting out
    // every field.
    EXPECT_EQ(serialize_worker_request_envelope(*read), line);
  }
}

TEST(WorkerProtocolRoundTrip, EveryReplyKindIsWrittenInOrderAndReadByTheClient) {
  struct Case {
    WorkerResponse response;
    // Only the inner response object; the loop below adds the envelope around it.
    std::string json;
  };
  const std::vector<Case> cases = {
      {rs::Pong{"0.1.0"}, R"({"type":"pong","worker_version":"0.1.0"})"},
      {rs::VideoMetadata{4.0, 320, 240, "mpeg4", true},
       R"({"type":"video_metadata","duration_seconds":4.0,"width":320,"height":240,"codec":"mpeg4","has_audio":true})"},
      {rs::SceneCandidates{{{"/s/scene_00000.jpg", 0.0}, {"/s/scene_00001.jpg", 1e-7}}},
       R"({"type":"scene_candidates","frames":[{"path":"/s/scene_00000.jpg","timestamp":0.0},{"path":"/s/scene_00001.jpg","timestamp":1e-7}]})"},
      {rs::ThumbnailGenerated{"/t.jpg"}, R"({"type":"thumbnail_generated","output_path":"/t.jpg"})"},
      {rs::FrameSetBuilt{"qfs_1", "/d/manifest.json", 2},
       R"({"type":"frame_set_built","frame_set_id":"qfs_1","manifest_path":"/d/manifest.json","frame_count":2})"},
      {rs::QwenEncoded{"qfs_1", "ab", "/d/a.json"},
       R"({"type":"qwen_encoded","frame_set_id":"qfs_1","cache_key":"ab","artifact_path":"/d/a.json"})"},
      {rs::FrameSetDescribed{"qfs_1", "t\u00e9xt"},
       "{\"type\":\"frame_set_described\",\"frame_set_id\":\"qfs_1\",\"text\":\"t\u00e9xt\"}"},
      {rs::FrameSetReranked{"qfs_1", {"qfs_1:1", "qfs_1:0"}},
       R"({"type":"frame_set_reranked","frame_set_id":"qfs_1","ranked_ids":["qfs_1:1","qfs_1:0"]})"},
      {rs::FrameSetReranked{"qfs_1", {}}, R"({"type":"frame_set_reranked","frame_set_id":"qfs_1","ranked_ids":[]})"},
      {rs::CacheInspected{"qfs_1", "/m.json", 3},
       R"({"type":"cache_inspected","frame_set_id":"qfs_1","manifest_path":"/m.json","frame_count":3})"},
      {rs::Error{"probe_failed", "line\nbreak \"q\" \x01 tab\t"},
       R"({"type":"error","code":"probe_failed","message":"line\nbreak \"q\" \u0001 tab\t"})"},
  };
  for (const Case& c : cases) {
    Result<std::string> line = serialize_worker_response_envelope({1, "r-1", c.response});
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, R"({"protocolVersion":1,"requestId":"r-1","response":)" + c.json + "}");
    // Replies are framed by newlines, so one inside a message has to be escaped or the client
    // would see two broken lines.
    EXPECT_EQ(line->find('\n'), std::string::npos);
    Result<WorkerResponseEnvelope> read = parse_worker_response_envelope(*line);
    ASSERT_TRUE(read) << *line << ": " << read.error().message();
    EXPECT_EQ(read->response.index(), c.response.index());
    EXPECT_EQ(worker_response_debug_text(read->response), worker_response_debug_text(c.response));
    EXPECT_EQ(serialize_worker_response_envelope(*read), line);
  }
}

TEST(WorkerProtocolRoundTrip, NonFiniteNumbersAreWrittenAsNullAndRefusedByTheClient) {
  // Writing succeeds here: JSON has no NaN, so the field becomes null, and it is the reader that
  // refuses null where it needs a number.
  Result<std::string> line = serialize_worker_response_envelope({1, "r", rs::VideoMetadata{NAN, 1, 1, "c", false}});
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("duration_seconds":null)"), std::string::npos);
  EXPECT_FALSE(parse_worker_response_envelope(*line));
}

TEST(WorkerProtocolRoundTrip, ReplyWithTextThatIsNotUtf8CannotBeEncoded) {
  EXPECT_FALSE(serialize_worker_response_envelope({1, "r", rs::Error{"x", "bad \xff byte"}}));
  // The id is checked like any other text: 0xc3 opens a two-byte sequence that never gets its
  // second byte.
  EXPECT_FALSE(serialize_worker_response_envelope({1, "\xc3", rs::Pong{"0.1.0"}}));
}

}  // namespace
}  // namespace zarvo::media
