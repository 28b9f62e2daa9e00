// quorrel against hostile requests: reads that would block it or eat its
// memory, paths the tools would take as options, URLs or patterns, outputs
// that would overwrite the input or pass off an old file. Each is refused
// with an error reply, the source is untouched and the worker keeps serving;
// the names users really have keep working; the worker's tool children die
// with it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "media_worker/core/thumbnail.h"
#include "support/eventually.h"
#include "support/grown_pictures.h"
#include "media_worker/core/frame_set.h"
#include "media_worker/core/output_root.h"
#include "media_worker/core/scene_candidates.h"
#include "media_worker/dispatch.h"
#include "media_worker/frame_set_manifest.h"
#include "media_worker/ffmpeg_tools.h"
#include "media_worker/stdio_main.h"
#include "worker_test_support.h"

namespace zarvo::media_worker {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Far above anything a correct worker needs; it only keeps a wedged worker
// from hanging the test run.
constexpr std::chrono::seconds kSessionLimit{120};

const std::string kPing = R"({"protocolVersion":1,"requestId":"ping","request":{"type":"ping"}})";

std::string request_line(Json request) {
  return Json{{"protocolVersion", 1}, {"requestId", "r"}, {"request", std::move(request)}}.dump();
}

struct Session {
  std::vector<Json> replies;
  bool timed_out = false;
  std::string err;
};

// One quorrel run in `cwd` with the bundled tools (or those under `tools`): every line is sent, then
// standard input is closed and every reply is collected. Outputs may go
// below `output_root` (`cwd` when empty; none at all when nullopt).
Session run_session(const fs::path& cwd, const std::vector<std::string>& lines,
                    std::optional<fs::path> output_root = fs::path(),
                    const fs::path& tools = testing::bundle_resources()) {
  process::Command command(testing::quorrel_program().string());
  command.arg("--quorrel")
      .env("QUORREL_FFMPEG_BUNDLE_ROOT", tools.string())
      .env("QUORREL_SCRATCH_ROOT", (cwd / "scratch").string())
      .env_remove(std::string(core::kOutputRootVariable));
  if (output_root) {
    command.env(std::string(core::kOutputRootVariable), (output_root->empty() ? cwd : *output_root).string());
  }
  command.current_dir(cwd)
      .timeout(kSessionLimit)
      .set_stdin(process::Stdio::piped())
      .set_stdout(process::Stdio::capture())
      .set_stderr(process::Stdio::capture());
  Session session;
  auto child = command.spawn();
  if (!child) {
    ADD_FAILURE() << "cannot start quorrel: " << child.error().message();
    return session;
  }
  for (const std::string& line : lines) (void)child->write_stdin(line + "\n");
  child->close_stdin();
  auto output = child->wait_with_output();
  if (!output) {
    ADD_FAILURE() << output.error().message();
    return session;
  }
  session.timed_out = output->timed_out;
  session.err = output->stderr_data;
  std::istringstream out(output->stdout_data);
  for (std::string line; std::getline(out, line);) session.replies.push_back(Json::parse(line));
  return session;
}

std::string file_digest(const fs::path& path) { return base::sha256_hex(testing::read_file(path)); }

// A loopback listener that tells whether anyone connected to it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  bool was_contacted() const {
    const int peer = ::accept(fd_, nullptr, nullptr);
    if (peer < 0) return false;
    ::close(peer);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class HostileRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(testing::test_clip(), dir_ / "v.mp4");
    // A thumbnail the worker made earlier: only such a file may be replaced.
    testing::write_file(dir_ / "old.jpg", "OLD");
    ASSERT_TRUE(core::mark_worker_output(dir_ / "old.jpg"));
    fs::create_directory(dir_ / "sub");
    testing::write_file(dir_ / "other" / "notes.txt", "mine");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    // A manifest past the cap, sparse so it costs no disk.
    ASSERT_EQ(::truncate(write_empty("big.json").c_str(), (off_t{16} << 20) + 1), 0);
    write_manifest("zero_frame.json", "/dev/zero");
    write_manifest("fifo_frame.json", (dir_ / "fifo").string());
  }

  fs::path write_empty(const std::string& name) {
    testing::write_file(dir_ / name, "");
    return dir_ / name;
  }
  void write_manifest(const std::string& name, const std::string& frame) {
    testing::write_file(dir_ / name, Json{{"frames", {{{"path", frame}}}}}.dump());
  }

  TempDir dir_;
};

Json thumbnail(const std::string& path, const std::string& output, double offset = 1) {
  return {{"type", "generate_thumbnail"}, {"path", path}, {"output_path", output}, {"offset_seconds", offset},
          {"width", 64}};
}
Json probe(const std::string& path) { return {{"type", "probe_video_metadata"}, {"path", path}}; }
Json frame_set_of(const std::string& video, const std::string& output_dir, std::uint64_t width,
                  std::vector<double> times = {1}) {
  return {{"type", "build_frame_set"}, {"video_path", video}, {"output_dir", output_dir},
          {"timestamps_seconds", times}, {"width", width}, {"sampling_profile", "s"}, {"decoder_version", "d"},
          {"source_fingerprint", "f"}};
}
Json scene_candidates(const std::string& path, double start) {
  return {{"type", "extract_scene_candidates"}, {"path", path}, {"start_seconds", start}, {"end_seconds", nullptr},
          {"min_gap_seconds", 0.1}, {"max_frames", 3}, {"width", 64}};
}
Json inspect(const std::string& manifest) {
  return {{"type", "inspect_cache"}, {"frame_set_id", "qfs_x"}, {"manifest_path", manifest}};
}
Json artifact(const std::string& type, const std::string& manifest, const std::string& id = "qfs_x") {
  return {{"type", type}, {"frame_set_id", id}, {"manifest_path", manifest}, {"model_id", "m"},
          {"processor_hash", "p"}, {"prompt", "p"}, {"query", "q"}};
}

// The bundle's tools behind scripts that write every argument they are
// given, one a line, to `log`.
fs::path recording_tools(const fs::path& dir, const fs::path& log) {
  const fs::path tools = dir / "recording-tools";
  for (const fs::path& real : {testing::bundled_ffmpeg(), testing::bundled_ffprobe()}) {
    const fs::path shim = tools / real.filename();
    testing::write_file(shim, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log.string() +
                                  "'\nexec '" + real.string() + "' \"$@\"\n");
    fs::permissions(shim, fs::perms::owner_all);
  }
  return tools;
}

TEST_F(HostileRequests, EachIsRefusedAndTheWorkerServesOn) {
  // A tool given the FIFO or /dev/zero would wait on it for its whole time
  // limit: that no tool is given either is what shows the refusal came first,
  // and it holds however long a busy machine takes to answer.
  TempDir tools_dir;
  const fs::path tool_log = tools_dir / "arguments.log";
  const fs::path tools = recording_tools(tools_dir.path(), tool_log);
  Listener listener;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/v.mp4";
  const std::string nul("\0x", 2);
  const std::string video_digest = file_digest(dir_ / "v.mp4");
  struct Case {
    std::string name;
    std::string line;
    std::string code;
    std::string message;  // a part of the reply's message
  };
  const std::string d = dir_.path().string();
  const std::vector<Case> cases = {
      {"manifest /dev/zero", request_line(inspect("/dev/zero")), "cache_manifest_missing", "not a regular file"},
      {"manifest FIFO", request_line(inspect(d + "/fifo")), "cache_manifest_missing", "not a regular file"},
      {"manifest directory", request_line(artifact("describe_frame_set", d)), "qwen_describe_failed",
       "Is a directory (os error 21)"},
      {"manifest past the cap", request_line(inspect(d + "/big.json")), "cache_manifest_missing",
       "file is larger than 16777216 bytes"},
      {"frame /dev/zero", request_line(artifact("encode_qwen_input", d + "/zero_frame.json")), "qwen_encode_failed",
       "failed to read frame artifact /dev/zero: not a regular file"},
      {"frame FIFO", request_line(artifact("rerank_frame_set", d + "/fifo_frame.json")), "qwen_rerank_failed",
       "not a regular file"},
      {"oversize line", std::string((16 << 20) + 1, ' '), "invalid_request",
       "request line is longer than 16777216 bytes"},
      {"NUL in a video path", request_line(probe("v.mp4" + nul)), "probe_failed", "media path contains a NUL byte"},
      {"NUL in an output path", request_line(thumbnail("v.mp4", "t.jpg" + nul)), "thumbnail_failed",
       "invalid thumbnail output path: path contains a NUL byte"},
      {"NUL in a manifest path", request_line(inspect(d + "/zero_frame.json" + nul)), "cache_manifest_missing",
       "path contains a NUL byte"},
      {"NUL in a frame-set folder", request_line({{"type", "build_frame_set"}, {"video_path", "v.mp4"},
                                                  {"output_dir", "set" + nul}, {"timestamps_seconds", {1}},
                                                  {"width", 64}, {"sampling_profile", "s"},
                                                  {"decoder_version", "d"}, {"source_fingerprint", "f"}}),
       "frame_set_build_failed", "path contains a NUL byte"},
      {"%d input", request_line(thumbnail("v%d.mp4", "t.jpg")), "thumbnail_failed", "No such file or directory"},
      {"file: input", request_line(probe("file:v.mp4")), "probe_failed", "No such file or directory"},
      {"concat: input", request_line(probe("concat:v.mp4|v.mp4")), "probe_failed", "No such file or directory"},
      {"http: input", request_line(probe(url)), "probe_failed", "No such file or directory"},
      {"http: output", request_line(thumbnail("v.mp4", url + ".jpg")), "thumbnail_failed", ""},
      {"-report input", request_line(thumbnail("-report", "t.jpg")), "thumbnail_failed",
       "No such file or directory"},
      {"output is the input through ./", request_line(thumbnail(d + "/v.mp4", d + "/./v.mp4")), "thumbnail_failed",
       "thumbnail output is the input video: " + fs::canonical(dir_.path()).string() + "/v.mp4"},
      {"past the end onto an existing file", request_line(thumbnail("v.mp4", "old.jpg", 100)), "thumbnail_failed",
       "ffmpeg finished but thumbnail file was not created"},
      {"output is a folder", request_line(thumbnail("v.mp4", "sub")), "thumbnail_failed",
       "/sub, which the worker did not make"},
      {"frame set over a folder of other files", request_line({{"type", "build_frame_set"}, {"video_path", "v.mp4"},
                                                               {"output_dir", "other"}, {"timestamps_seconds", {1}},
                                                               {"width", 64}, {"sampling_profile", "s"},
                                                               {"decoder_version", "d"}, {"source_fingerprint", "f"}}),
       "frame_set_build_failed", "which is not part of a frame set"},
      // A FIFO as the video is refused at once, not after ffmpeg waited on
      // it for its whole time limit.
      {"video FIFO thumbnail", request_line(thumbnail("fifo", "t.jpg")), "thumbnail_failed",
       "thumbnail source refused: not a regular file"},
      {"video FIFO probe", request_line(probe("fifo")), "probe_failed", "probe source refused: not a regular file"},
      {"video FIFO scene candidates", request_line(scene_candidates("fifo", 0)),
       "scene_candidate_extraction_failed", "scene source refused: not a regular file"},
      {"video FIFO frame set", request_line(frame_set_of("fifo", "fifo-set", 64)), "frame_set_build_failed",
       "frame set source refused: not a regular file"},
      // The manifest records the width asked for, so a width ffmpeg would
      // build otherwise (0 is the source's width) is refused.
      {"frame set width 0", request_line(frame_set_of("v.mp4", "zero-set", 0)), "frame_set_build_failed",
       "thumbnail width 0 is outside 1 to 8192"},
      {"frame set width 4294967295", request_line(frame_set_of("v.mp4", "huge-set", 4294967295u)),
       "frame_set_build_failed", "thumbnail width 4294967295 is outside 1 to 8192"},
      {"thumbnail width 0", request_line({{"type", "generate_thumbnail"}, {"path", "v.mp4"}, {"output_path", "t.jpg"},
                                          {"offset_seconds", 1}, {"width", 0}}),
       "thumbnail_failed", "thumbnail width 0 is outside 1 to 8192"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(tool_log, "");
    Session session = run_session(dir_.path(), {c.line, kPing}, fs::path(), tools);
    ASSERT_FALSE(session.timed_out);
    EXPECT_EQ(session.err, "");
    ASSERT_EQ(session.replies.size(), 2u);
    const Json& response = session.replies[0]["response"];
    EXPECT_EQ(response["type"], "error") << response.dump();
    EXPECT_EQ(response["code"], c.code) << response.dump();
    EXPECT_THAT(response.value("message", ""), HasSubstr(c.message));
    EXPECT_EQ(session.replies[1]["response"]["type"], "pong");
    std::istringstream arguments(testing::read_file(tool_log));
    for (std::string argument; std::getline(arguments, argument);) {
      EXPECT_FALSE(argument.ends_with("fifo") || argument.ends_with("/dev/zero"))
          << "a tool was given " << argument << ", which it would wait on for its time limit";
    }
    // Nothing was written, fetched or reported on the side.
    EXPECT_EQ(file_digest(dir_ / "v.mp4"), video_digest);
    EXPECT_EQ(testing::read_file(dir_ / "old.jpg"), "OLD");
    EXPECT_EQ(testing::read_file(dir_ / "other" / "notes.txt"), "mine");
    EXPECT_FALSE(listener.was_contacted());
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_THAT(name, ::testing::Not(StartsWith(".tmp."))) << "left behind";
      EXPECT_THAT(name, ::testing::Not(StartsWith("ffmpeg-"))) << "a report file";
      EXPECT_NE(name, "t.jpg");
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "sub"));
  for (const char* set : {"fifo-set", "zero-set", "huge-set"}) EXPECT_FALSE(fs::exists(dir_ / set)) << set;
}

// A 100 KB file whose parameter sets grow its pictures to 16000x16000 (or
// whose header states that size), and a Motion JPEG file whose pictures
// state it beside a container that says 320x240: every request that reads
// them is refused with that cause, and no tool child comes near the
// gigabytes such pictures take (4.8 GB for one thumbnail, 1.3 GB for the
// probe of the header): the largest child the program waited for (the
// worker's children are waited for by the worker) stays under 1 GiB.
TEST(GrownPictures, AreRefusedByEveryRequestWithinBoundedMemory) {
  TempDir dir;
  const std::string ffmpeg = testing::bundled_ffmpeg().string();
  const fs::path grown = zarvo::testing::grown_pictures_clip(dir.path(), ffmpeg, 16000, 16000);
  const fs::path header = zarvo::testing::grown_pictures_clip(dir.path(), ffmpeg, 16000, 16000, true);
  const fs::path mjpeg = zarvo::testing::mjpeg_stated_size_clip(dir.path(), ffmpeg, "avi", 16000, 16000);
  const std::string bound = "pictures of 16000x16000 are larger than the 8192x8192 a video may have here";
  struct Case {
    std::string name;
    Json request;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"thumbnail in the grown part", thumbnail(grown.string(), "t.jpg", 0.6), "thumbnail_failed"},
      {"scene candidates from the grown part", scene_candidates(grown.string(), 0.45),
       "scene_candidate_extraction_failed"},
      {"frame set reaching the grown part", frame_set_of(grown.string(), "set", 64, {0.1, 0.6}),
       "frame_set_build_failed"},
      {"probe of a grown header", probe(header.string()), "probe_failed"},
      {"thumbnail of a grown header", thumbnail(header.string(), "h.jpg", 0.1), "thumbnail_failed"},
      {"thumbnail of motion jpeg", thumbnail(mjpeg.string(), "m.jpg", 0.1), "thumbnail_failed"},
      {"probe of motion jpeg", probe(mjpeg.string()), "probe_failed"},
      {"frame set of motion jpeg", frame_set_of(mjpeg.string(), "mset", 64, {0.1}), "frame_set_build_failed"},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.push_back(request_line(c.request));
  // The largest child this program waited for so far, the session's
  // workers and their tool children (waited for by the worker) included.
  const auto peak_child_kib = [] {
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
  };
  constexpr long kBoundKib = 1L << 20;
  ASSERT_LT(peak_child_kib(), kBoundKib) << "an earlier child of this program already took that much";
  Session session = run_session(dir.path(), lines);
  std::fprintf(stderr, "peak resident size of a tool child: %ld KiB\n", peak_child_kib());
  EXPECT_LT(peak_child_kib(), kBoundKib);
  Json all = Json::array();
  for (const Json& reply : session.replies) all.push_back(reply);
  ASSERT_EQ(all.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Json& response = all[i]["response"];
    EXPECT_EQ(response["type"], "error") << response.dump();
    EXPECT_EQ(response["code"], cases[i].code) << response.dump();
    EXPECT_THAT(response.value("message", ""), HasSubstr(bound));
    EXPECT_THAT(response.value("message", ""), ::testing::Not(HasSubstr("top block unavailable")));
  }
}

// A decoder that ran out of memory says so first, before the complaints it
// wrote on the way, and no retry without audio follows.
TEST(OutOfMemory, LeadsTheThumbnailError) {
  TempDir dir;
  const fs::path fake = dir / "ffmpeg";
  std::string noise;
  for (int i = 0; i < 40; ++i) noise += "echo '[h264 @ 0x1] top block unavailable for requested intra mode' >&2\n";
  testing::write_file(fake, "#!/bin/sh\necho run >> " + (dir / "calls").string() + "\n" + noise +
                                "echo '[h264 @ 0x1] get_buffer() failed' >&2\n"
                                "echo 'Error while decoding stream #0:0: Cannot allocate memory' >&2\nexit 1\n");
  fs::permissions(fake, fs::perms::owner_all);
  set_ffmpeg_path(fake.string());
  Status made = core::generate_thumbnail(testing::test_clip().string(), (dir / "t.jpg").string(), 1, 64);
  reset_ffmpeg_tool_paths();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "ffmpeg thumbnail generation failed: out of memory (the decoder may map 8 GiB): Error while decoding "
            "stream #0:0: Cannot allocate memory");
  EXPECT_EQ(testing::read_file(dir / "calls"), "run\n");
}

Json frame_set(const std::string& output_dir) {
  return {{"type", "build_frame_set"}, {"video_path", "v.mp4"}, {"output_dir", output_dir},
          {"timestamps_seconds", {1}}, {"width", 64}, {"sampling_profile", "s"}, {"decoder_version", "d"},
          {"source_fingerprint", "f"}};
}

// Every path a request names for the worker to write: outside the output
// root (absolute, "..", through links) nothing is made, and inside it
// nothing the worker did not make is replaced.
TEST_F(HostileRequests, OutputsStayBelowTheRootAndSpareFilesTheWorkerDidNotMake) {
  const fs::path root = dir_ / "out";
  fs::create_directory(root);
  fs::copy_file(testing::test_clip(), dir_ / "victim.mp4");
  testing::write_file(root / "user.jpg", "USER");
  fs::create_symlink(dir_ / "victim.mp4", root / "link.jpg");
  fs::create_symlink(dir_ / "nowhere.jpg", root / "dangling.jpg");
  fs::create_directory_symlink(dir_.path(), root / "up");
  testing::write_file(root / "theirs" / "frame_00000.jpg", "THEIRS");
  testing::write_file(root / "theirs" / "manifest.json", "{}");
  testing::write_file(dir_ / "m" / "frame_00000.jpg", "frame");
  testing::write_file(dir_ / "m" / "manifest.json",
                      Json{{"frames", {{{"path", (dir_ / "m" / "frame_00000.jpg").string()}}}}}.dump());
  const std::string victim_digest = file_digest(dir_ / "victim.mp4");
  const std::string d = dir_.path().string();
  const std::string outside = "lies outside the worker output root " + fs::canonical(root).string();
  const std::string not_made = "which the worker did not make";
  struct Case {
    std::string name;
    Json request;
    std::string code;
    std::string message;  // a part of the reply's message
  };
  const std::vector<Case> cases = {
      {"thumbnail over a video elsewhere", thumbnail("v.mp4", d + "/victim.mp4"), "thumbnail_failed", outside},
      {"thumbnail up with ..", thumbnail("v.mp4", "out/../victim.mp4"), "thumbnail_failed", outside},
      {"thumbnail through a link to a file", thumbnail("v.mp4", "out/link.jpg"), "thumbnail_failed", outside},
      {"thumbnail through a linked folder", thumbnail("v.mp4", "out/up/new.jpg"), "thumbnail_failed", outside},
      {"thumbnail over the user's file", thumbnail("v.mp4", "out/user.jpg"), "thumbnail_failed", not_made},
      {"thumbnail over a dangling link", thumbnail("v.mp4", "out/dangling.jpg"), "thumbnail_failed", not_made},
      {"frame set elsewhere", frame_set(d + "/set"), "frame_set_build_failed", outside},
      {"frame set as the root itself", frame_set("out"), "frame_set_build_failed",
       "out is the worker output root itself; outputs go below it"},
      {"frame set as the root itself, by its full path", frame_set(fs::canonical(root).string() + "/"),
       "frame_set_build_failed", fs::canonical(root).string() + " is the worker output root itself"},
      {"thumbnail as the root itself", thumbnail("v.mp4", "out"), "thumbnail_failed",
       "is the worker output root itself"},
      {"frame set through a linked folder", frame_set("out/up/set"), "frame_set_build_failed", outside},
      {"frame set over frames the worker did not make", frame_set("out/theirs"), "frame_set_build_failed",
       "it holds files the worker did not make"},
      {"encode artifact beside a manifest elsewhere", artifact("encode_qwen_input", d + "/m/manifest.json"),
       "qwen_encode_failed", outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session = run_session(dir_.path(), {request_line(c.request), kPing}, root);
    ASSERT_FALSE(session.timed_out);
    ASSERT_EQ(session.replies.size(), 2u);
    const Json& response = session.replies[0]["response"];
    EXPECT_EQ(response["type"], "error") << response.dump();
    EXPECT_EQ(response["code"], c.code) << response.dump();
    EXPECT_THAT(response.value("message", ""), HasSubstr(c.message));
    EXPECT_EQ(session.replies[1]["response"]["type"], "pong");
    EXPECT_EQ(file_digest(dir_ / "victim.mp4"), victim_digest);
    EXPECT_EQ(testing::read_file(root / "user.jpg"), "USER");
    EXPECT_EQ(testing::read_file(root / "theirs" / "frame_00000.jpg"), "THEIRS");
    EXPECT_TRUE(fs::is_symlink(root / "dangling.jpg"));
    for (const char* made : {"new.jpg", "set", "nowhere.jpg"}) EXPECT_FALSE(fs::exists(dir_ / made)) << made;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "m"), fs::directory_iterator()), 2);
  }

  // Inside the root the worker writes, and replaces what it made itself.
  const std::string set_manifest = (root / "set" / "manifest.json").string();
  Session made = run_session(
      dir_.path(),
      {request_line(thumbnail("v.mp4", "out/t.jpg")), request_line(thumbnail("v.mp4", "out/t.jpg", 2)),
       request_line(frame_set("out/set")), request_line(frame_set("out/set")),
       request_line(artifact("encode_qwen_input", set_manifest,
                             core::frame_set_id({"v.mp4", "out/set", {1}, 64, "f", "s", "d"})))},
      root);
  ASSERT_EQ(made.replies.size(), 5u);
  const std::vector<std::string> kinds = {"thumbnail_generated", "thumbnail_generated", "frame_set_built",
                                          "frame_set_built", "qwen_encoded"};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(made.replies[i]["response"]["type"], kinds[i]) << made.replies[i].dump();
  }
  EXPECT_EQ(testing::read_file(root / "t.jpg").substr(0, 2), "\xff\xd8");

  // A launcher that names no root gets no output written at all.
  Session unset = run_session(dir_.path(), {request_line(thumbnail("v.mp4", "t.jpg"))}, std::nullopt);
  ASSERT_EQ(unset.replies.size(), 1u);
  EXPECT_EQ(unset.replies[0]["response"]["message"],
            "invalid thumbnail output path: QUORREL_OUTPUT_ROOT must be set by the launcher");
  EXPECT_FALSE(fs::exists(dir_ / "t.jpg"));
}

// Names users really have: "%", ":", spaces, leading dashes, and texts that
// look like protocols or options. Every kind that takes a path works on them.
TEST(AwkwardNames, WorkEndToEnd) {
  TempDir dir;
  const std::vector<std::string> names = {"-lead.mp4", "a%d b.mp4", "c:d.mp4", "file:e.mp4", "sp ace %03d.mp4",
                                          "-report"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    fs::copy_file(testing::test_clip(), dir / name);
    const std::string thumb = "-t%d " + name + ":.jpg";
    const std::string set = "-set %d:" + name;
    Session session = run_session(
        dir.path(),
        {request_line(probe(name)), request_line(thumbnail(name, thumb)),
         request_line({{"type", "extract_scene_candidates"}, {"path", name}, {"start_seconds", 0},
                       {"min_gap_seconds", 1.5}, {"max_frames", 3}, {"width", 64}}),
         request_line({{"type", "build_frame_set"}, {"video_path", name}, {"output_dir", set},
                       {"timestamps_seconds", {0.5, 2}}, {"width", 64}, {"sampling_profile", "s"},
                       {"decoder_version", "d"}, {"source_fingerprint", "f"}}),
         request_line(artifact("describe_frame_set", set + "/manifest.json",
                               core::frame_set_id({name, set, {0.5, 2}, 64, "f", "s", "d"})))});
    ASSERT_FALSE(session.timed_out);
    ASSERT_EQ(session.replies.size(), 5u);
    const std::vector<std::string> kinds = {"video_metadata", "thumbnail_generated", "scene_candidates",
                                            "frame_set_built", "frame_set_described"};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      EXPECT_EQ(session.replies[i]["response"]["type"], kinds[i]) << session.replies[i].dump();
    }
    EXPECT_EQ(session.replies[0]["response"]["width"], 320);
    EXPECT_EQ(testing::read_file(dir / thumb).substr(0, 2), "\xff\xd8");
    EXPECT_EQ(session.replies[2]["response"]["frames"].size(), 2u);
    EXPECT_EQ(testing::read_file(dir / set / "frame_00001.jpg").substr(0, 2), "\xff\xd8");
    EXPECT_EQ(file_digest(dir / name), file_digest(testing::test_clip()));
  }
  // Exactly the files asked for: no "x1.jpg" from a pattern, no report.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, names.size() * 3 + 1);  // videos, thumbnails, frame sets, scratch
}

// The state letter and parent of a process, from /proc; none once it is gone.
std::optional<std::pair<char, int>> process_state(int pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  char state = '?';
  int ppid = 0;
  rest >> state >> ppid;
  return std::make_pair(state, ppid);
}

std::optional<int> child_named(int parent, std::string_view name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto state = process_state(std::stoi(pid));
    if (!state || state->second != parent) continue;
    std::string comm = testing::read_file(entry.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return std::stoi(pid);
  }
  return std::nullopt;
}

// A quorrel worker whose outputs go below `root`, reading requests from a
// pipe this test writes to; its replies are not read. Its tools are the
// bundle's, or those under `tools`.
Result<process::Child> spawn_worker_below(const fs::path& root, const std::optional<fs::path>& tools = std::nullopt) {
  process::Command command(testing::quorrel_program().string());
  command.arg("--quorrel")
      .env("QUORREL_FFMPEG_BUNDLE_ROOT", tools.value_or(testing::bundle_resources()).string())
      .env(std::string(core::kOutputRootVariable), root.string())
      .timeout(kSessionLimit)
      .set_stdin(process::Stdio::piped());
  return command.spawn();
}

// Tools that never finish, under `dir`: the shell keeps its name while it
// waits (an exec would rename the process), and each second's sleep ends by
// itself once the shell is gone.
fs::path blocking_tools(const fs::path& dir) {
  const fs::path tools = dir / "blocking-tools";
  for (const char* name : {"ffmpeg", "ffprobe"}) {
    testing::write_file(tools / name, "#!/bin/sh\nwhile :; do sleep 1; done\n");
    fs::permissions(tools / name, fs::perms::owner_all);
  }
  return tools;
}

// A probe that answers and exits, leaving a helper that holds its output
// pipes: the request is answered with the probe's answer and the worker
// serves on; the helper, in the probe's process group, is ended with it.
TEST(WorkerChildren, AHelperLeftHoldingAToolsPipesDoesNotHoldTheRequest) {
  TempDir dir;
  fs::copy_file(testing::test_clip(), dir / "v.mp4");
  const fs::path tools = dir / "forking-tools";
  const fs::path helper = dir / "helper.pid";
  for (const char* name : {"ffmpeg", "ffprobe"}) {
    testing::write_file(tools / name, "#!/bin/sh\nsleep 300 &\necho $! > '" + helper.string() +
                                          "'\necho '{\"streams\":[{\"codec_type\":\"video\",\"codec_name\":\"h264\","
                                          "\"width\":160,\"height\":120,\"duration\":\"3.0\"}]}'\nexit 0\n");
    fs::permissions(tools / name, fs::perms::owner_all);
  }
  Session session = run_session(dir.path(), {request_line(probe("v.mp4")), kPing}, fs::path(), tools);
  ASSERT_FALSE(session.timed_out) << session.err;
  ASSERT_EQ(session.replies.size(), 2u) << session.err;
  EXPECT_EQ(session.replies[0]["response"]["type"], "video_metadata") << session.replies[0].dump();
  EXPECT_EQ(session.replies[0]["response"]["width"], 160);
  EXPECT_EQ(session.replies[1]["response"]["type"], "pong");
  const std::string pid = testing::read_file(helper);
  ASSERT_FALSE(pid.empty());
  const auto ended = [&] {
    const auto state = process_state(std::stoi(pid));
    return !state || state->first == 'Z' || state->first == 'X';
  };
  EXPECT_TRUE(zarvo::testing::eventually(ended, 20s)) << "helper " << pid << " outlived the probe";
  if (!ended()) (void)::kill(std::stoi(pid), SIGKILL);
}

// SIGKILL leaves the worker no chance to clean up: its ffmpeg child, blocked
// on a video it never finishes, must go by its parent-death signal.
TEST(WorkerChildren, DieWhenTheWorkerIsKilled) {
  TempDir dir;
  const fs::path video = dir / "blocked.mp4";
  testing::write_file(video, "not read in process");
  auto worker = spawn_worker_below(dir.path(), blocking_tools(dir.path()));
  ASSERT_TRUE(worker) << worker.error().message();
  ASSERT_TRUE(worker->write_stdin(request_line(thumbnail(video.string(), (dir / "t.jpg").string())) + "\n"));

  std::optional<int> ffmpeg;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; !ffmpeg && std::chrono::steady_clock::now() < deadline;) {
    ffmpeg = child_named(worker->pid(), "ffmpeg");
    if (!ffmpeg) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ffmpeg) << "the worker never started ffmpeg";

  ASSERT_TRUE(worker->kill());
  EXPECT_EQ(worker->wait()->signal(), SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() - killed < 30s) {
    auto state = process_state(*ffmpeg);
    gone = !state || state->first == 'Z' || state->first == 'X';  // reaped, or dead and waiting for init
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  EXPECT_TRUE(gone) << "ffmpeg outlived its worker";
  RecordProperty("ffmpeg_gone_after_ms", static_cast<int>(took.count()));
  if (!gone) (void)::kill(*ffmpeg, SIGKILL);
}

// The line cap without a process: a line of exactly the cap is read (and is
// blank, so it gets no reply); one byte more is answered and skipped.
TEST(RequestLines, LongerThanTheCapAreAnsweredAndSkipped) {
  TempDir dir;
  const fs::path input = dir / "in";
  const fs::path output = dir / "out";
  const std::string at_cap(kMaxRequestLineBytes, ' ');
  const std::string past_cap(kMaxRequestLineBytes + 1, '[');
  testing::write_file(input, at_cap + "\n" + past_cap + "\r\n" + kPing + "\n" + past_cap);
  const int in_fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(out_fd, 0);
  EXPECT_EQ(run_worker({}, WorkerStreams{in_fd, out_fd, 2}, handle_request), kExitOk);
  ::close(in_fd);
  ::close(out_fd);
  const std::string too_long =
      R"({"protocolVersion":1,"requestId":"unknown","response":{"type":"error","code":"invalid_request","message":"request line is longer than 16777216 bytes"}})";
  EXPECT_EQ(testing::read_file(output),
            too_long + "\n" + R"({"protocolVersion":1,"requestId":"ping","response":{"type":"pong","worker_version":"0.1.0"}})" +
                "\n" + too_long + "\n");
}

class FrameSetRebuilds : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ffmpeg_path(testing::bundled_ffmpeg().string());
    set_ffprobe_path(testing::bundled_ffprobe().string());
    ::setenv(std::string(core::kOutputRootVariable).c_str(), dir_.path().c_str(), 1);
  }
  void TearDown() override {
    reset_ffmpeg_tool_paths();
    ::unsetenv(std::string(core::kOutputRootVariable).c_str());
  }

  core::FrameSetRequest request(std::vector<double> times, std::string video = testing::test_clip().string()) {
    return {std::move(video), (dir_ / "sets" / "one").string(), std::move(times), 64, "fp", "s", "d"};
  }
  std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
};

TEST_F(FrameSetRebuilds, ReplaceTheWholeSetOrNothing) {
  ASSERT_TRUE(core::build_frame_set(request({0.5, 1.5, 2.5})));
  const std::string old_manifest = testing::read_file(dir_ / "sets" / "one" / "manifest.json");
  testing::write_file(dir_ / "sets" / "one" / "qfs_x.qwen-encode.0123.json", "{}");

  // A failed rebuild leaves the old set exactly as it was.
  auto failed = core::build_frame_set(request({1}, (dir_ / "missing.mp4").string()));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("ffmpeg thumbnail generation failed: "));
  EXPECT_EQ(testing::read_file(dir_ / "sets" / "one" / "manifest.json"), old_manifest);
  EXPECT_EQ(entries(dir_ / "sets"), std::vector<std::string>{"one"});

  // A shorter rebuild lists only its own frames, with no old frame beside them.
  auto rebuilt = core::build_frame_set(request({1}));
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(entries(dir_ / "sets" / "one"), (std::vector<std::string>{"frame_00000.jpg", "manifest.json"}));
  EXPECT_EQ(entries(dir_ / "sets"), std::vector<std::string>{"one"});

  // A folder that holds anything else is not replaced, and keeps its files.
  testing::write_file(dir_ / "sets" / "one" / "notes.txt", "mine");
  auto refused = core::build_frame_set(request({1}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to create frame set dir " + request({}).output_dir +
                                           ": it holds notes.txt, which is not part of a frame set");
  EXPECT_EQ(testing::read_file(dir_ / "sets" / "one" / "notes.txt"), "mine");

  core::FrameSetRequest nowhere = request({1});
  nowhere.output_dir = "";
  EXPECT_EQ(core::build_frame_set(nowhere).error().message(),
            "failed to create frame set dir : an empty path names no folder");
}

// Entries named like frames that are not the worker's files: the swap
// would take them (and all a folder holds) with the old set.
TEST_F(FrameSetRebuilds, KeepEntriesNamedLikeFramesThatAreNotFiles) {
  const fs::path set = dir_ / "sets" / "one";
  testing::write_file(dir_ / "elsewhere.txt", "target");
  struct Case {
    std::string entry;
    std::function<void(const fs::path&)> plant;
    std::function<bool(const fs::path&)> survives;
  };
  const std::vector<Case> cases = {
      {"frame_keep.jpg", [](const fs::path& p) { testing::write_file(p / "holiday.mp4", "keep"); },
       [](const fs::path& p) { return testing::read_file(p / "holiday.mp4") == "keep"; }},
      {"frame_00009.jpg", [&](const fs::path& p) { fs::create_symlink(dir_ / "elsewhere.txt", p); },
       [](const fs::path& p) { return fs::is_symlink(p); }},
      {"manifest.json", [](const fs::path& p) { fs::remove(p); ::mkfifo(p.c_str(), 0600); },
       [](const fs::path& p) { return fs::is_fifo(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    fs::remove_all(dir_ / "sets");
    ASSERT_TRUE(core::build_frame_set(request({1})));
    c.plant(set / c.entry);
    auto refused = core::build_frame_set(request({2}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "failed to create frame set dir " + set.string() + ": it holds " + c.entry + ", which is not a regular file");
    EXPECT_TRUE(c.survives(set / c.entry));
    EXPECT_TRUE(fs::exists(set / "frame_00000.jpg"));
    EXPECT_EQ(entries(dir_ / "sets"), std::vector<std::string>{"one"});
  }
  EXPECT_EQ(testing::read_file(dir_ / "elsewhere.txt"), "target");
}

// A set longer than the artifact requests read is refused before anything
// is made: one limit for building and reading.
TEST_F(FrameSetRebuilds, ASetLongerThanTheReadersTakeIsRefusedAtOnce) {
  std::vector<double> times(kMaxManifestFrames + 1, 1.0);
  auto refused = core::build_frame_set(request(times));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), fmt::format("a frame set holds at most {} frames; {} were asked for",
                                                   kMaxManifestFrames, kMaxManifestFrames + 1));
  EXPECT_FALSE(fs::exists(dir_ / "sets"));
}

// A folder the user made stays theirs: the set is put in it, and the folder
// keeps its inode and mode, also over a rebuild.
TEST_F(FrameSetRebuilds, AUsersEmptyFolderIsFilledNotReplaced) {
  const fs::path set = dir_ / "sets" / "one";
  fs::create_directories(set);
  ASSERT_EQ(::chmod(set.c_str(), 0750), 0);
  struct stat before{};
  ASSERT_EQ(::stat(set.c_str(), &before), 0);
  for (const std::vector<double>& times : {std::vector<double>{0.5, 1.5}, std::vector<double>{2.5}}) {
    auto built = core::build_frame_set(request(times));
    ASSERT_TRUE(built) << built.error().message();
    struct stat after{};
    ASSERT_EQ(::stat(set.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0750u);
    std::vector<std::string> expected{"manifest.json"};
    for (std::size_t i = 0; i < times.size(); ++i) expected.push_back(core::frame_file_name(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(set), expected);
    EXPECT_EQ(core::inspect_cache_manifest(built->frame_set_id, built->manifest_path).value(), times.size());
  }
  EXPECT_EQ(entries(dir_ / "sets"), std::vector<std::string>{"one"});
  // A file of the user's put in beside the set stops the next build.
  testing::write_file(set / "frame_00007.jpg", "mine");
  auto refused = core::build_frame_set(request({1}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to create frame set dir " + set.string() + ": it holds files the worker did not make");
  EXPECT_EQ(testing::read_file(set / "frame_00007.jpg"), "mine");
}

// A worker killed while it cuts frames leaves its staging folder; the next
// worker removes it at its start, and leaves a live worker's staging and a
// user's folder that only looks like one.
TEST(WorkerStaging, AKilledWorkersStagingIsRemovedByTheNextWorker) {
  TempDir dir;
  const fs::path video = dir / "blocked.mp4";
  testing::write_file(video, "not read in process");
  const fs::path sets = dir / "sets";
  fs::create_directories(sets);
  auto worker = spawn_worker_below(dir.path(), blocking_tools(dir.path()));
  ASSERT_TRUE(worker) << worker.error().message();
  const Json build{{"type", "build_frame_set"}, {"video_path", video.string()}, {"output_dir", (sets / "one").string()},
                   {"timestamps_seconds", {1.0}}, {"width", 64}, {"source_fingerprint", "f"},
                   {"sampling_profile", "s"}, {"decoder_version", "d"}};
  ASSERT_TRUE(worker->write_stdin(request_line(build) + "\n"));
  auto staging_entries = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(sets)) {
      if (e.path().filename().string().starts_with(".one.tmp-")) found.push_back(e.path().filename().string());
    }
    return found;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       staging_entries().empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(staging_entries().size(), 1u) << "the worker never staged the set";
  ASSERT_TRUE(worker->kill());
  EXPECT_EQ(worker->wait()->signal(), SIGKILL);
  ASSERT_EQ(staging_entries().size(), 1u);

  // A staging folder of a worker that still runs (this process) and a user's
  // hidden folder with a staging-like name.
  auto held = core::HeldFolder::open(sets);
  ASSERT_TRUE(held);
  auto live = core::PrivateFolder::make(*held, ".two.tmp-");
  ASSERT_TRUE(live) << live.error().message();
  const std::string users = ".mine.tmp-0123456789abcdef0123456789abcdef";
  testing::write_file(sets / users / "keep.txt", "mine");

  Session next = run_session(dir.path(), {kPing}, dir.path());
  ASSERT_EQ(next.replies.size(), 1u);
  EXPECT_EQ(next.replies[0]["response"]["type"], "pong");
  EXPECT_TRUE(staging_entries().empty());
  EXPECT_TRUE(fs::is_directory(sets / live->name()));
  EXPECT_EQ(testing::read_file(sets / users / "keep.txt"), "mine");
}

TEST_F(FrameSetRebuilds, FailedSceneExtractionRemovesItsFolder) {
  const fs::path fake = dir_ / "ffmpeg";
  testing::write_file(fake, "#!/bin/sh\necho 'video trouble' >&2\nexit 1\n");
  fs::permissions(fake, fs::perms::owner_all);
  set_ffmpeg_path(fake.string());
  const fs::path scratch = dir_ / "scratch";
  ::setenv("QUORREL_SCRATCH_ROOT", scratch.c_str(), 1);
  auto frames = core::extract_scene_candidates(testing::test_clip().string(), 0, std::nullopt, 1, 3, 64);
  ::unsetenv("QUORREL_SCRATCH_ROOT");
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().message(), "ffmpeg thumbnail generation failed: video trouble\n");
  EXPECT_TRUE(fs::is_empty(scratch));
}

}  // namespace
}  // namespace zarvo::media_worker
