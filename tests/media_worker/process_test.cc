// quorrel as a program: its two modes, framing of lines, and exit statuses.
#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media_worker/stdio_main.h"
#include "worker_test_support.h"

namespace zarvo::media_worker {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::run_quorrel;

// Runs the worker program with chosen arguments, input and environment, and compares its exit
// status, standard output and standard error, mostly byte for byte. In many cases one fixed ping
// serves as the probe: a pong in the output shows that a request was read and answered, and its
// absence that the worker stopped or refused before that. Line mode reports a refused request as a
// reply and still exits with 0, while one-shot mode turns the refusal into status 2. The last test
// calls run_worker directly, so that it can pass in a handler whose reply cannot be encoded.
constexpr std::string_view kPing = R"({"protocolVersion":1,"requestId":"r1","request":{"type":"ping"}})";
constexpr std::string_view kPong =
    R"({"protocolVersion":1,"requestId":"r1","response":{"type":"pong","worker_version":"0.1.0"}})";

// The whole output line for text that does not parse as JSON; the id is "unknown" because none
// could be read from it. The description goes into the JSON unescaped, so it must hold no quotes,
// backslashes or control characters. The newline that ends a reply is already included.
std::string invalid_reply(std::string_view description) {
  return R"({"protocolVersion":1,"requestId":"unknown","response":{"type":"error","code":"invalid_request","message":"request json parse error: )" +
         std::string(description) + "\"}}\n";
}

TEST(QuorrelProgram, AnswersPingInLineModeAndOneshotMode) {
  // No arguments at all also selects line mode, so both entries must give the same result.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--quorrel"}, std::vector<std::string>{}}) {
    auto run = run_quorrel(args, std::string(kPing) + "\n");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, std::string(kPong) + "\n");
    EXPECT_EQ(run.err, "");
  }
  auto oneshot = run_quorrel({"--oneshot", std::string(kPing)}, "");
  EXPECT_EQ(oneshot.exit_code, 0);
  EXPECT_EQ(oneshot.out, std::string(kPong) + "\n");
}

TEST(QuorrelProgram, HelpPrintsTheUsageWithoutReadingStandardInput) {
  for (const char* flag : {"-h", "--help"}) {
    // The request on standard input stays unanswered: help does not start the loop.
    auto run = run_quorrel({flag}, std::string(kPing) + "\n");
    EXPECT_EQ(run.exit_code, 0);
    // This comparison follows the constant wherever it goes; the literal prefix on the next line
    // also pins the wording itself.
    EXPECT_EQ(run.out, std::string(kWorkerUsage) + "\n");
    EXPECT_THAT(run.out, StartsWith("Usage: quorrel "));
    EXPECT_EQ(run.err, "");
  }
}

// A command line it does not take is refused in one line that names the
// argument, with the usage, and exit status 2, before any request is read;
// --version prints one line.
TEST(QuorrelProgram, UnknownArgumentsAreRefusedAndVersionIsOneLine) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--verbose"}, std::vector<std::string>{"x", "--oneshot"},
        std::vector<std::string>{"--oneshot", std::string(kPing), "extra"},
        std::vector<std::string>{"--quorrel", "--help"}}) {
    // A valid ping waits on standard input in each case, so the empty output below shows that it
    // went unanswered.
    auto run = run_quorrel(args, std::string(kPing) + "\n");
    // Which argument the message has to name: the only one of one, the third of three ("extra",
    // since --oneshot takes a single request), else the second. So "x --oneshot" names
    // "--oneshot", and "--quorrel --help" names "--help", although that flag is accepted when it
    // stands alone.
    const std::string unknown = args.size() == 1 ? args[0] : args.size() == 3 ? args[2] : args[1];
    EXPECT_EQ(run.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(run.out, "") << ::testing::PrintToString(args);
    EXPECT_EQ(run.err, "Unknown argument '" + unknown + "'\n" + std::string(kWorkerUsage) + "\n");
  }
  auto version = run_quorrel({"--version"}, std::string(kPing) + "\n");
  EXPECT_EQ(version.exit_code, 0);
  // regex_match must cover the whole output, so a second line or a pong after the version would
  // fail here.
  EXPECT_TRUE(std::regex_match(version.out, std::regex("quorrel [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
  EXPECT_EQ(version.err, "");
}

TEST(QuorrelProgram, OneshotRefusalExitsWithTwoAfterTheReply) {
  // Without a request after the flag the worker parses empty text, which gives the end-of-input
  // error at column 0.
  auto missing = run_quorrel({"--oneshot"}, "");
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.out, invalid_reply("EOF while parsing a value at line 1 column 0"));
  // No trimming in one-shot mode.
  auto padded = run_quorrel({"--oneshot", std::string(kPing) + "\u00a0"}, "");
  EXPECT_EQ(padded.exit_code, 2);
  // The ping is 64 bytes long, so the no-break space after it starts at column 65.
  EXPECT_EQ(padded.out, invalid_reply("trailing characters at line 1 column 65"));
}

TEST(QuorrelProgram, BlankLinesGetNoReplyAndRepliesKeepRequestOrder) {
  // Three blank lines come first, one of them made of Unicode spaces only. Then four requests: one
  // ended by CRLF, one with the wrong protocol version, one behind a form feed, and one that ends
  // at end of input without a newline.
  const std::string input = "\n   \t\n\u3000\u00a0\n" + std::string(kPing) + "\r\n" +
                            R"({"protocolVersion":2,"requestId":"r2","request":{"type":"ping"}})" "\n" +
                            "\f" + std::string(kPing) + "\n" +
                            R"({"protocolVersion":1,"requestId":"r3","request":{"type":"ping"}})";
  auto run = run_quorrel({"--quorrel"}, input);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  // Four replies for seven lines. The form feed does not make its line blank, and JSON does not
  // count it as white space, so that line fails at column 1 and loses its id. The version mismatch
  // keeps the id "r2", but the reply itself carries version 1.
  EXPECT_EQ(run.out,
            std::string(kPong) + "\n" +
                R"({"protocolVersion":1,"requestId":"r2","response":{"type":"error","code":"protocol_version_mismatch","message":"worker protocol is 1, request protocol is 2"}})" "\n" +
                invalid_reply("expected value at line 1 column 1") +
                R"({"protocolVersion":1,"requestId":"r3","response":{"type":"pong","worker_version":"0.1.0"}})" "\n");
}

// A line that is an object with a readable id, but no request this worker
// knows, is refused under that id: the caller waiting on it hears why.
TEST(QuorrelProgram, ARefusalCarriesTheIdOfARequestItCouldRead) {
  const std::string bad = R"({"protocolVersion":1,"requestId":"r9","request":{"type":"nope"}})";
  for (const bool oneshot : {false, true}) {
    auto run = oneshot ? run_quorrel({"--oneshot", bad}, "") : run_quorrel({"--quorrel"}, bad + "\n");
    EXPECT_EQ(run.exit_code, oneshot ? 2 : 0);
    // The prefix ends before the message, so its wording is left open.
    EXPECT_THAT(run.out, StartsWith(R"({"protocolVersion":1,"requestId":"r9","response":{"type":"error","code":"invalid_request")"))
        << run.out;
  }
}

TEST(QuorrelProgram, InvalidUtf8EndsTheLoopWithTen) {
  // The ping before the bad bytes is answered; the one after them is not, because the read error
  // ends the loop.
  auto run = run_quorrel({"--quorrel"}, std::string(kPing) + "\n\xff\xfe\n" + std::string(kPing) + "\n");
  EXPECT_EQ(run.exit_code, 10);
  EXPECT_EQ(run.out, std::string(kPong) + "\n");
  EXPECT_EQ(run.err, "stdin read error: stream did not contain valid UTF-8\n");
}

TEST(QuorrelProgram, MediaRequestsNeedTheBundledTools) {
  // Wrong in two ways at once, version and missing tools, so the reply shows which check comes
  // first.
  const std::string probe_v2 =
      R"({"protocolVersion":2,"requestId":"p","request":{"type":"probe_video_metadata","path":"/nowhere.mp4"}})";
  const std::string inspect =
      R"({"protocolVersion":1,"requestId":"i","request":{"type":"inspect_cache","frame_set_id":"f","manifest_path":"/nowhere/manifest.json"}})";
  auto without = run_quorrel({"--quorrel"}, probe_v2 + "\n" + inspect + "\n",
                             {{"QUORREL_FFMPEG_BUNDLE_ROOT", std::string()}});
  EXPECT_EQ(without.exit_code, 0);
  EXPECT_EQ(without.err, "");
  // Missing tools are reported ahead of the wrong version, and inspect_cache gets as far as
  // looking for its manifest without them. The raw strings need the j delimiter because the
  // messages contain a closing parenthesis followed by a quote, which would end a plain raw
  // string.
  EXPECT_EQ(without.out,
            R"j({"protocolVersion":1,"requestId":"p","response":{"type":"error","code":"av_runtime_unavailable","message":"ffmpeg/ffprobe runtime unavailable: No healthy ffmpeg/ffprobe runtime found (configured and bundled candidates failed)"}})j" "\n"
            R"j({"protocolVersion":1,"requestId":"i","response":{"type":"error","code":"cache_manifest_missing","message":"cache manifest not found at /nowhere/manifest.json: No such file or directory (os error 2)"}})j" "\n");

  // The same request with the tools in place now reaches the version check.
  auto with = run_quorrel({"--quorrel"}, probe_v2 + "\n",
                          {{"QUORREL_FFMPEG_BUNDLE_ROOT", testing::bundle_resources().string()}});
  EXPECT_THAT(with.out, HasSubstr(R"("code":"protocol_version_mismatch")"));
}

TEST(QuorrelProgram, ProbesAClipThroughTheBundle) {
  // The clip's path is pasted in unescaped, so it must not contain quotes or backslashes.
  const std::string request = R"({"protocolVersion":1,"requestId":"p","request":{"type":"probe_video_metadata","path":")" +
                              testing::test_clip().string() + "\"}}";
  auto run = run_quorrel({"--oneshot", request}, "", {{"QUORREL_FFMPEG_BUNDLE_ROOT", testing::bundle_resources().string()}});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.out, StartsWith(R"({"protocolVersion":1,"requestId":"p","response":{"type":"video_metadata","duration_seconds":4.0)"));
  EXPECT_THAT(run.out, HasSubstr(R"("width":320,"height":240,"codec":"mpeg4","has_audio":true}})"));
}

// A reply that cannot be encoded: in one-shot mode the worker exits with 3
// and says why on standard error; in line mode it reads on.
TEST(QuorrelProgramDeathTest, ReplyThatCannotBeEncoded) {
  // The byte 0xff never occurs in UTF-8, so the handler succeeds and only the encoding of its
  // reply fails.
  const RequestHandler broken = [](media::WorkerRequestEnvelope request) {
    return media::WorkerResponseEnvelope{1, request.request_id, media::worker_response::Error{"x", "\xff"}};
  };
  // EXPECT_EXIT runs this in a child process, and std::exit turns the returned status into that
  // child's exit status. The error stream is descriptor 2 because the pattern is matched against
  // the child's standard error.
  EXPECT_EXIT(std::exit(run_worker({"--oneshot", std::string(kPing)}, WorkerStreams{::open("/dev/null", O_RDONLY), ::open("/dev/null", O_WRONLY), 2}, broken)),
              ::testing::ExitedWithCode(3), "^response serialization failed: reply text is not valid UTF-8\n$");

  // Both lines are written before anyone reads. That does not block, since 2 * 65 = 130 bytes fit
  // in a pipe's buffer. The write end must be closed before the worker runs, or it would wait for
  // more input instead of seeing the end.
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const std::string lines = std::string(kPing) + "\n" + std::string(kPing) + "\n";
  ASSERT_EQ(::write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(in[1]);
  // The message appears twice, once per ping: the first failure did not stop the loop, and the
  // status at end of input is still 0.
  EXPECT_EXIT(std::exit(run_worker({}, WorkerStreams{in[0], ::open("/dev/null", O_WRONLY), 2}, broken)),
              ::testing::ExitedWithCode(0),
              "^response serialization failed: reply text is not valid UTF-8\nresponse serialization failed: "
              "reply text is not valid UTF-8\n$");
  ::close(in[0]);
}

}  // namespace
}  // namespace zarvo::media_worker
