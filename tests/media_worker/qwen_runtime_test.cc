// The frame-set artifact operations: manifest reading, the cache key, the
// encode artifact, descriptions, rankings, and their replies.
#include "media_worker/qwen_runtime.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "base/hash.h"
#include "media_worker/dispatch.h"
#include "media_worker/frame_analysis.h"
#include "worker_test_support.h"

namespace zarvo::media_worker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
namespace fs = std::filesystem;
namespace rq = media::worker_request;
namespace rs = media::worker_response;

// A grey JPEG of one value, as ffmpeg would leave in a frame set.
std::string grey_jpeg(int width, int height, unsigned char value) {
  // The size is widened to size_t before multiplying, so the product isn't computed in int. Three
  // bytes per pixel match TJPF_RGB below; with all three equal, every pixel is grey.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, value);
  tjhandle handle = tjInitCompress();
  // A null buffer and zero size make TurboJPEG allocate the output itself, which is why it is
  // released with tjFree and not delete or free.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The first 0 is the row pitch and means rows are packed at width * 3 bytes, as the vector above
  // lays them out. No chroma subsampling and quality 95 keep the decoded value close to the one
  // asked for.
  tjCompress2(handle, pixels.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
  // The bytes are copied out before tjFree releases the buffer they came from.
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return bytes;
}

// Gives each test its own folder and points the output root at it. The environment variable
// belongs to the whole process, so two of these tests can't run at once in one program.
class FrameSetFiles : public ::testing::Test {
 protected:
  // Encode artifacts go beside the manifest, which must lie below the root.
  void SetUp() override { ::setenv("QUORREL_OUTPUT_ROOT", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("QUORREL_OUTPUT_ROOT"); }
  // Returns the full path so that tests can splice it into manifest JSON. Names such as
  // "set/f.jpg" rely on write_file creating the parent folder, since nothing here makes it.
  std::string put(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_.path() / name;
    testing::write_file(path, bytes);
    return path.string();
  }
  // The name is fixed, so a second call overwrites the first manifest. A path kept from an earlier
  // call then reads the new body, which several tests below depend on.
  std::string manifest(const std::string& body) { return put("set/manifest.json", body); }
  TempDir dir_;
};

// Letters are lowercased, and anything outside ASCII letters and digits ends a run. "Set-A" gives
// "set" and drops the lone "a"; "é" and "x" leave nothing.
TEST(FrameTokens, AsciiRunsOfTwoOrMore) {
  EXPECT_THAT(tokenize("/tmp/Set-A/frame_00000.JPG é x Dark"),
              ElementsAre("tmp", "set", "frame", "00000", "jpg", "dark"));
  EXPECT_TRUE(tokenize("a").empty());
}

TEST_F(FrameSetFiles, ManifestSpellingsAndPreparationFailures) {
  const std::string frame = put("f.jpg", "not an image");
  // One frame carries both timestamp spellings, which therefore count as separate fields, and the
  // unknown key "x" is ignored.
  auto read = parse_frame_set_manifest(R"({"frames":[{"artifact_path":"p","timestamp":1,"timestamp_seconds":2}],"x":1})");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->frames[0].path, "p");
  // The path is trimmed, and the last of the two times wins over the first, so 2.0 comes out. The
  // file isn't an image: resolving only reads and hashes bytes, and decoding is left to the
  // analysis.
  auto resolved = resolve_frames({{" " + frame + " ", 1.0, 2.0}});
  ASSERT_TRUE(resolved);
  EXPECT_EQ((*resolved)[0].path, frame);
  EXPECT_EQ((*resolved)[0].timestamp, 2.0);
  EXPECT_EQ((*resolved)[0].sha256, base::sha256_hex("not an image"));
  EXPECT_EQ((*resolved)[0].byte_length, 12u);

  // "path" and "artifactPath" are spellings of the same field, so giving both is a duplicate,
  // reported under the main name. The two timestamps above are not treated this way.
  auto twice = parse_frame_set_manifest(R"({"frames":[{"path":"a","artifactPath":"b"}]})");
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().message(), StartsWith("duplicate field `path`"));
  auto shape = parse_frame_set_manifest(R"({"frames":["x"]})");
  ASSERT_FALSE(shape);
  EXPECT_THAT(shape.error().message(), StartsWith("invalid type: string \"x\", expected struct FrameSetManifestFrame"));

  struct Case {
    std::string manifest;
    std::string message;
  };
  // The path is worked out before any manifest exists because the parse failure in the table
  // quotes it. It has to match the place manifest() writes to.
  const std::string m = (dir_.path() / "set/manifest.json").string();
  // The first case has a wrong id and an empty list, and the id is what gets reported. In the
  // third, two frames naming the same file pass, and the blank path is refused by its zero-based
  // index, 2. The cases without a frameSetId get as far as their frames, so that key is optional.
  const std::vector<Case> cases = {
      {R"({"frameSetId":"other","frames":[]})", "frame set id mismatch: expected qfs_x, found other"},
      {R"({"frameSetId":"qfs_x"})", "frame-set manifest does not contain frames"},
      {R"({"frames":[{"path":")" + frame + R"("},{"path":")" + frame + R"("},{"path":"   "}]})",
       "frame-set manifest frame[2] is missing path"},
      {R"({"frames":[{"path":"/nowhere.jpg"}]})", "failed to read frame artifact /nowhere.jpg: No such file or directory (os error 2)"},
      {"[", "failed to parse frame-set manifest " + m + ": EOF while parsing a list at line 1 column 1"},
  };
  // Each round rewrites the same manifest file, so m always names the case being tried.
  for (const Case& c : cases) {
    manifest(c.manifest);
    auto text = describe_frame_set("qfs_x", m, "", "model", "proc");
    ASSERT_FALSE(text) << c.manifest;
    EXPECT_TRUE(text.error().failed);
    EXPECT_EQ(text.error().message, c.message);
  }
  EXPECT_EQ(describe_frame_set("qfs_x", "/nowhere/m.json", "", "m", "p").error().message,
            "failed to read frame-set manifest /nowhere/m.json: No such file or directory (os error 2)");
}

// Covers both sides of the cache key: equal input must reuse the artifact, and a change to the
// model id or a frame's bytes must give another key.
TEST_F(FrameSetFiles, EncodeIsStableAndKeyedByBytesAndLabels) {
  const std::string a = put("set/frame_00000.jpg", grey_jpeg(8, 8, 10));
  const std::string b = put("set/frame_00001.jpg", grey_jpeg(8, 8, 200));
  // Only the first frame has a time. The second shows how a missing one appears in the key and in
  // the artifact.
  const std::string m = manifest(R"({"frameSetId":"qfs_x","frames":[{"path":")" + a + R"(","timestamp":1.5},{"path":")" +
                                 b + R"("}]})");
  auto first = encode_qwen_input("qfs_x", m, "model", "proc");
  ASSERT_TRUE(first) << first.error().message;
  // The file name holds the frame set id and the first 16 hex digits of the key, so inputs with
  // different keys normally land in different files beside the manifest.
  EXPECT_EQ(first->artifact_path, (dir_.path() / "set" / ("qfs_x.qwen-encode." + first->cache_key.substr(0, 16) + ".json")).string());

  // The key is the digest of the documented byte layout.
  std::string input = "qwen_encode_v1qfs_xmodelproc";
  // Writes eight bytes, lowest first, whatever the byte order of the machine. The bits of 1500.0
  // are 0x4097700000000000, so they come out as 00 00 00 00 00 70 97 40.
  auto le = [](std::uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  };
  const std::string a_bytes = testing::read_file(a), b_bytes = testing::read_file(b);
  // Per frame the layout is path, hex digest, byte length and time, with no separators. The time
  // goes in as milliseconds in the bits of a double, so 1.5 seconds becomes 1500.0.
  input += a + base::sha256_hex(a_bytes) + le(a_bytes.size()) + le(std::bit_cast<std::uint64_t>(1500.0));
  // A frame without a time adds nothing in its place, not even a zero, so it can't be confused
  // with a frame at time 0.
  input += b + base::sha256_hex(b_bytes) + le(b_bytes.size());
  EXPECT_EQ(first->cache_key, base::sha256_hex(input));

  const std::string artifact = testing::read_file(first->artifact_path);
  // Field order and the two-space indent are part of what is checked. Reordering the writer's
  // fields breaks this even though the JSON would mean the same.
  EXPECT_THAT(artifact, StartsWith("{\n  \"schemaVersion\": \"qwen_encode_v1\",\n  \"frameSetId\": \"qfs_x\",\n"));
  EXPECT_THAT(artifact, HasSubstr("\"byteLength\": " + std::to_string(b_bytes.size()) + ",\n      \"timestampSeconds\": null\n"));
  EXPECT_THAT(artifact, HasSubstr("\"timestampSeconds\": 1.5\n"));

  // The file is dated back an hour, so a rewrite by the second call would show. Comparing against
  // the original time could miss a rewrite that falls within the file system's time resolution.
  const auto written = fs::last_write_time(first->artifact_path);
  fs::last_write_time(first->artifact_path, written - std::chrono::hours(1));
  auto second = encode_qwen_input("qfs_x", m, "model", "proc");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->cache_key, first->cache_key);
  EXPECT_EQ(fs::last_write_time(first->artifact_path), written - std::chrono::hours(1));  // untouched

  EXPECT_NE(encode_qwen_input("qfs_x", m, "model2", "proc")->cache_key, first->cache_key);
  // One extra byte changes both digest and length. This comes last because it alters a frame that
  // the earlier comparisons need unchanged.
  testing::write_file(b, b_bytes + "!");
  EXPECT_NE(encode_qwen_input("qfs_x", m, "model", "proc")->cache_key, first->cache_key);
  // By now the folder has received artifacts for three different keys, and none of those writes
  // may leave a temporary name behind.
  for (const auto& entry : fs::directory_iterator(dir_.path() / "set")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos);
  }
}

TEST_F(FrameSetFiles, EncodeRefusesAnIdentifierThatLeavesTheFolder) {
  const std::string a = put("set/frame_00000.jpg", "x");
  // The manifest names no frame set id, so the id mismatch check can't answer first and hide the
  // refusal under test.
  const std::string m = manifest(R"({"frames":[{"path":")" + a + R"("}]})");
  // The id becomes part of a file name, so separators, the parent folder and the empty string are
  // all refused. The error repeats the id as it was given.
  for (const std::string id : {"../escape", "a/b", "..", ""}) {
    auto encoded = encode_qwen_input(id, m, "model", "proc");
    ASSERT_FALSE(encoded) << id;
    EXPECT_EQ(encoded.error().message, "frame set id is not a single path component: " + id);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.qwen-encode"));
}

TEST_F(FrameSetFiles, DescriptionAndRanking) {
  const std::string dark = put("set/frame_00000.jpg", grey_jpeg(640, 360, 0));
  const std::string bright = put("set/tall_frame.jpg", grey_jpeg(20, 40, 255));
  const std::string grey = put("set/mid.jpg", grey_jpeg(30, 30, 128));
  const std::string junk = put("set/junk.bin", "plain text");
  // The frames are out of time order on purpose, with a negative time, a missing one and a file
  // that can't be decoded.
  const std::string m = manifest(R"({"frames":[{"path":")" + dark + R"(","timestamp":2.5},{"path":")" + bright +
                                 R"(","timestampSeconds":-0.4},{"path":")" + grey + R"("},{"path":")" + junk +
                                 R"(","timestamp":7}]})");
  auto text = describe_frame_set("qfs_x", m, "  find   the\tdog ", "model", "proc");
  ASSERT_TRUE(text) << text.error().message;
  // The frames are resolved a second time here to learn the JPEG sizes and the key, which depend
  // on the encoder and the temporary folder and so can't be written as constants.
  std::vector<ResolvedFrame> frames = *resolve_frames(parse_frame_set_manifest(testing::read_file(m))->frames);
  const std::string key = compute_cache_key("qfs_x", "model", "proc", frames);
  // The span is the smallest and largest known time, not the first and last frame: -0.40 to 7.00,
  // skipping the undated one. Whitespace in the prompt is collapsed to single spaces. The
  // undecodable file is still listed, with its 10 bytes and unknown for the rest.
  EXPECT_EQ(*text,
            "Quorrel Qwen frame-set summary for qfs_x: 4 frame(s) spanning -0.40s to 7.00s. model_id=model "
            "processor_hash=proc cache_key=" + key + ". Prompt zarvo: find the dog. Frames: "
            "qfs_x:0 at 2.50s (640x360 landscape, dark, " + std::to_string(frames[0].byte_length) + " bytes); "
            "qfs_x:1 at -0.40s (20x40 portrait, bright, " + std::to_string(frames[1].byte_length) + " bytes); "
            "qfs_x:2 at unknown time (30x30 square, balanced, " + std::to_string(frames[2].byte_length) + " bytes); "
            "qfs_x:3 at 7.00s (unknown size unknown, unknown, 10 bytes)");
  // The last tag is the time in whole seconds. 2.5 rounds up to t3, and -0.4 gives t0 with no
  // minus sign.
  EXPECT_EQ(analyze_frame("qfs_x", frames[3]).tags.back(), "t7");
  EXPECT_EQ(analyze_frame("qfs_x", frames[0]).tags.back(), "t3");
  EXPECT_EQ(analyze_frame("qfs_x", frames[1]).tags.back(), "t0");

  // This overwrites the four-frame manifest. With a blank prompt and one undated frame, the
  // summary leaves out both the prompt sentence and the span.
  auto blank = describe_frame_set("qfs_x", manifest(R"({"frames":[{"path":")" + grey + R"("}]})"), "   ", "m", "p");
  EXPECT_THAT(*blank, Not(HasSubstr("Prompt")));
  EXPECT_THAT(*blank, Not(HasSubstr("spanning")));

  // Puts the four frames back, since m names the file just overwritten and the rankings read it
  // again.
  manifest(R"({"frames":[{"path":")" + dark + R"(","timestamp":2.5},{"path":")" + bright +
           R"(","timestampSeconds":-0.4},{"path":")" + grey + R"("},{"path":")" + junk + R"(","timestamp":7}]})");
  // Frames that score the same stay in manifest order, so the two that match nothing follow as 2
  // and 3.
  EXPECT_THAT(*rerank_frame_set("qfs_x", m, "Dark frame", "m", "p"), ElementsAre("qfs_x:0", "qfs_x:1", "qfs_x:2", "qfs_x:3"));
  EXPECT_THAT(*rerank_frame_set("qfs_x", m, "bright square", "m", "p"), ElementsAre("qfs_x:1", "qfs_x:2", "qfs_x:0", "qfs_x:3"));
  // "land" is only the beginning of the tag "landscape", yet a partial match still counts. As
  // frame 0 already comes first, the order alone can't show this; the score of 2 below does.
  EXPECT_THAT(*rerank_frame_set("qfs_x", m, "land", "m", "p"), ElementsAre("qfs_x:0", "qfs_x:1", "qfs_x:2", "qfs_x:3"));
  // Words from the file name and the time tag both count, which lifts the undecodable frame from
  // last to first.
  EXPECT_THAT(*rerank_frame_set("qfs_x", m, "bin t7", "m", "p"), ElementsAre("qfs_x:3", "qfs_x:0", "qfs_x:1", "qfs_x:2"));
  // A single letter yields no tokens, so nothing scores and manifest order remains.
  EXPECT_THAT(*rerank_frame_set("qfs_x", m, "x", "m", "p"), ElementsAre("qfs_x:0", "qfs_x:1", "qfs_x:2", "qfs_x:3"));
  const AnalyzedFrame analyzed = analyze_frame("qfs_x", frames[0]);
  // Two whole-word matches make 10 together, against 2 for the partial one, so exact words
  // outweigh fragments.
  EXPECT_EQ(score_frame(tokenize("Dark frame"), analyzed), 10u);
  EXPECT_EQ(score_frame(tokenize("land"), analyzed), 2u);
}

// One request reads a bounded number of frames and bytes: a small manifest
// naming many or large frames is refused instead of holding the worker.
TEST_F(FrameSetFiles, ArtifactRequestsReadBoundedFramesAndBytes) {
  // 60 MB each, under the per-frame cap, sparse so they cost no disk.
  const std::string large = put("set/large.jpg", "");
  ASSERT_EQ(::truncate(large.c_str(), 60'000'000), 0);
  // Repeats one path count times. Each entry is charged separately against the byte limit, so a
  // single file on disk is enough to exceed it.
  auto listing = [](std::size_t count, const std::string& path) {
    std::string frames;
    for (std::size_t i = 0; i < count; ++i) frames += (i ? ",{\"path\":\"" : "{\"path\":\"") + path + "\"}";
    return R"({"frames":[)" + frames + "]}";
  };
  struct Case {
    std::string name;
    std::string manifest;
    std::string message;
  };
  // The first case names a file that doesn't exist, so getting the count error proves that the
  // count is checked before any frame is read. In the second, four frames make 240,000,000 bytes
  // and fit; the fifth makes 300,000,000 and is refused at index 4.
  const std::vector<Case> cases = {
      {"too many frames", listing(kMaxManifestFrames + 1, "/nowhere.jpg"),
       "frame-set manifest lists 1025 frames, more than the 1024 a request may read"},
      {"too many bytes", listing(5, large),
       "frame-set frames hold more than the 268435456 bytes a request may read (at frame[4])"},
  };
  // Pairs each operation with its error code, since all three must apply the same limits but
  // answer under their own code.
  const std::vector<std::pair<std::string, std::string>> kinds = {{"encode_qwen_input", "qwen_encode_failed"},
                                                                  {"describe_frame_set", "qwen_describe_failed"},
                                                                  {"rerank_frame_set", "qwen_rerank_failed"}};
  for (const Case& c : cases) {
    const std::string m = manifest(c.manifest);
    for (const auto& [kind, code] : kinds) {
      SCOPED_TRACE(c.name + " / " + kind);
      media::WorkerRequest request;
      if (kind == "encode_qwen_input") request = rq::EncodeQwenInput{"qfs_x", m, "mo", "pr"};
      if (kind == "describe_frame_set") request = rq::DescribeFrameSet{"qfs_x", m, "", "mo", "pr"};
      if (kind == "rerank_frame_set") request = rq::RerankFrameSet{"qfs_x", m, "q", "mo", "pr"};
      auto reply = handle_request({1, "x", request});
      const auto* error = std::get_if<rs::Error>(&reply.response);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->code, code);
      // Only the end is compared because the dispatcher puts the operation, ids and processor hash
      // in front of the cause.
      EXPECT_THAT(error->message, ::testing::EndsWith(c.message));
    }
  }
  // Four of them fit.
  auto four = describe_frame_set("qfs_x", manifest(listing(4, large)), "", "mo", "pr");
  EXPECT_TRUE(four) << four.error().message;
}

TEST_F(FrameSetFiles, DispatcherAnswersTheArtifactKinds) {
  const std::string a = put("set/frame_00000.jpg", grey_jpeg(8, 8, 10));
  const std::string m = manifest(R"({"frameSetId":"qfs_x","frames":[{"path":")" + a + R"("}]})");
  auto encoded = handle_request({1, "e", rq::EncodeQwenInput{"qfs_x", m, "mo", "pr"}});
  // std::get throws when the reply holds another kind, so an error reply fails the test here.
  const auto& e = std::get<rs::QwenEncoded>(encoded.response);
  EXPECT_EQ(e.frame_set_id, "qfs_x");
  EXPECT_TRUE(fs::exists(e.artifact_path));
  auto described = handle_request({1, "d", rq::DescribeFrameSet{"qfs_x", m, "", "mo", "pr"}});
  EXPECT_THAT(std::get<rs::FrameSetDescribed>(described.response).text, StartsWith("Quorrel Qwen frame-set summary"));
  auto ranked = handle_request({1, "r", rq::RerankFrameSet{"qfs_x", m, "dark", "mo", "pr"}});
  // Ranked ids are built from the frame set id and the frame's position in the manifest, not from
  // file names.
  EXPECT_THAT(std::get<rs::FrameSetReranked>(ranked.response).ranked_ids, ElementsAre("qfs_x:0"));

  // The manifest declares qfs_x, so asking for qfs_y fails inside the operation. The reply must
  // still carry the request's own id for the caller to match it.
  auto failed = handle_request({1, "f", rq::DescribeFrameSet{"qfs_y", m, "", "mo", "pr"}});
  EXPECT_EQ(failed.request_id, "f");
  const auto& error = std::get<rs::Error>(failed.response);
  EXPECT_EQ(error.code, "qwen_describe_failed");
  EXPECT_EQ(error.message,
            "qwen runtime failed for operation=describe_frame_set frame_set_id=qfs_y model_id=mo processor_hash=pr: "
            "frame set id mismatch: expected qfs_y, found qfs_x");
  // An unavailable runtime and a failed run get different codes, "unsupported" against "failed",
  // so a caller can tell them apart without reading the message.
  const auto unavailable = std::get<rs::Error>(qwen_unavailable_response(2, "rerank_frame_set", "f", "m", "p"));
  EXPECT_EQ(unavailable.code, "qwen_rerank_unsupported");
  EXPECT_EQ(unavailable.message, "qwen runtime unavailable for operation=rerank_frame_set frame_set_id=f model_id=m processor_hash=p");
  EXPECT_EQ(std::get<rs::Error>(qwen_failed_response(0, "encode_qwen_input", "f", "m", "p", "x")).code, "qwen_encode_failed");
}

}  // namespace
}  // namespace zarvo::media_worker
