/*
 * Tests the JSON file that records running sidecar processes, and the routine that stops a process
 * by its pid. Registering and unregistering each read the file, change the list and write it back,
 * so the tests look at the file itself, the printed lines and concurrent callers. Writing goes
 * through a temporary file and a rename, and is skipped when the bytes would be the same. The
 * stopping tests use real child processes and check both the reported outcome and that no zombie
 * remains.
 */
#include "runtime/sidecar_registry.h"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "platform/process/command.h"
#include "platform/shell/app_handle.h"
#include "test_support.h"

namespace zarvo::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ScratchDir;

// Reads the bytes unchanged, whitespace included, so exact layouts can be compared. A file that
// cannot be opened gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The runtime directory does not exist until something creates it. The temporary stream closes at
// the end of its statement, so the text is in the file before the caller goes on.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class SidecarRegistryTest : public ::testing::Test {
 protected:
  // Must stay the first member: the two below are initialised from its path, and members are
  // initialised in declaration order.
  ScratchDir dir_;
  platform::shell::AppHandle app_ = platform::shell::AppHandle::for_test({.app_data = dir_.path()});
  fs::path file_ = dir_.path() / "runtime" / "sidecars.json";

  // A read error is reported as a failure but still returns an empty registry, so the calling test
  // can carry on.
  SidecarRegistryFile current() {
    auto registry = read_registry(file_);
    EXPECT_TRUE(registry) << registry.error().message();
    return registry.value_or(SidecarRegistryFile{});
  }
  // An ASSERT inside fn leaves only that lambda; the captured text is still returned to the test.
  std::string captured(const std::function<void()>& fn) {
    base::ScopedConsoleCapture console;
    fn();
    return console.out();
  }
};

TEST_F(SidecarRegistryTest, PathLivesUnderAppData) {
  EXPECT_EQ(registry_path(app_).value(), file_);
  auto failing = platform::shell::AppHandle::for_test({});
  auto path = registry_path(failing);
  ASSERT_FALSE(path);
  EXPECT_THAT(path.error().message(), StartsWith("app_data_dir is unavailable"));
}

TEST_F(SidecarRegistryTest, AbsentFileReadsEmpty) {
  EXPECT_EQ(current(), SidecarRegistryFile{});
}

// An absent model path is written as an explicit null, keys keep their declared order instead of
// being sorted, and the file ends without a newline.
TEST_F(SidecarRegistryTest, WritesPrettyPrintedInDeclaredKeyOrder) {
  SidecarRegistryFile registry{{SidecarRecord{SidecarKind::kChatLlamaServer, 42, "s", 7,
                                              "/bin/x", std::nullopt}}};
  ASSERT_TRUE(write_registry(file_, registry));
  EXPECT_EQ(read_text(file_),
            "{\n  \"records\": [\n    {\n      \"kind\": \"chat_llama_server\",\n"
            "      \"pid\": 42,\n      \"sessionId\": \"s\",\n      \"startedAtUnixMs\": 7,\n"
            "      \"binaryPath\": \"/bin/x\",\n      \"modelPath\": null\n    }\n  ]\n}");
  EXPECT_EQ(current(), registry);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), {}), 1);
}

TEST_F(SidecarRegistryTest, ReadsEveryAcceptedForm) {
  const SidecarRecord expected{SidecarKind::kVisionLlamaServer, 9, "a", 5, std::nullopt,
                               std::nullopt};
  // In turn: optional fields left out; the kind as a one-key object together with an unknown
  // field, which is ignored; the record as an array in field order; and the whole registry as an
  // array in field order.
  const char* texts[] = {
      R"({"records":[{"kind":"vision_llama_server","pid":9,"sessionId":"a","startedAtUnixMs":5}]})",
      R"({"records":[{"kind":{"vision_llama_server":null},"pid":9,"sessionId":"a","startedAtUnixMs":5,"extra":1}]})",
      R"({"records":[["vision_llama_server",9,"a",5,null,null]]})",
      R"([[{"kind":"vision_llama_server","pid":9,"sessionId":"a","startedAtUnixMs":5,"binaryPath":null}]])",
  };
  for (const char* text : texts) {
    write_text(file_, text);
    EXPECT_EQ(current(), SidecarRegistryFile{{expected}}) << text;
  }
}

TEST_F(SidecarRegistryTest, ParseFailuresNameTheRegistry) {
  // An empty object is an error even though an absent file reads as empty, and a repeated key is
  // refused instead of the last one winning.
  const char* texts[] = {"{}", "not json",
                         R"({"records":[],"records":[]})"};
  for (const char* text : texts) {
    write_text(file_, text);
    auto registry = read_registry(file_);
    ASSERT_FALSE(registry) << text;
    EXPECT_THAT(registry.error().message(), StartsWith("failed parsing sidecar registry JSON"));
  }
  write_text(file_, "{}");
  EXPECT_THAT(read_registry(file_).error().message(), HasSubstr("missing field `records`"));
}

TEST_F(SidecarRegistryTest, IdenticalBytesAreNotRewritten) {
  SidecarRegistryFile registry{{SidecarRecord{SidecarKind::kChatLlamaServer, 1, "s", 1, {}, {}}}};
  ASSERT_TRUE(write_registry(file_, registry));
  // Setting the time back an hour makes a rewrite visible even on a file system with coarse
  // timestamps.
  const auto old_time = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(file_, old_time);
  ASSERT_TRUE(write_registry(file_, registry));
  EXPECT_EQ(fs::last_write_time(file_), old_time);
}

TEST_F(SidecarRegistryTest, FailedRenameRemovesTheTemporaryFile) {
  // A file cannot be renamed over a directory, so the write gets as far as its last step and then
  // fails.
  fs::create_directories(file_);  // a directory where the file should go
  fs::create_directories(file_ / "child");
  auto written = write_registry(file_, SidecarRegistryFile{});
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message(),
              StartsWith("failed replacing sidecar registry " + file_.string() + " with "));
  // The one remaining entry is the directory itself; a leftover temporary file would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), {}), 1);
}

TEST_F(SidecarRegistryTest, RegisterReplacesOwnSessionRecordAndKeepsOthers) {
  // Same kind and pid as the registrations below but from another session, as happens when the
  // system reuses a pid.
  write_text(file_, R"({"records":[{"kind":"chat_llama_server","pid":77,"sessionId":"old",)"
                    R"("startedAtUnixMs":1}]})");
  std::string out = captured([&] {
    ASSERT_TRUE(register_sidecar(app_, SidecarKind::kChatLlamaServer, 77, "llama-server",
                                 std::nullopt));
    ASSERT_TRUE(register_sidecar(app_, SidecarKind::kChatLlamaServer, 77, "llama-server",
                                 "/m/a.gguf"));
  });
  EXPECT_THAT(out, HasSubstr("[sidecar] [registered] kind=ChatLlamaServer pid=77 session=" +
                             sidecar_session_id() + " binary=\"llama-server\" model=None\n"));
  auto records = current().records;
  // Two registrations of the same process in this session leave one record, which carries the
  // later model path.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].session_id, "old");
  EXPECT_EQ(records[1].session_id, sidecar_session_id());
  EXPECT_EQ(records[1].model_path, "/m/a.gguf");
  EXPECT_THAT(sidecar_session_id(), StartsWith("zarvo-session-"));

  out = captured([&] {
    ASSERT_TRUE(unregister_sidecar(app_, SidecarKind::kChatLlamaServer, 77));
  });
  EXPECT_EQ(out, "[sidecar] [unregister] kind=ChatLlamaServer pid=77\n");
  // Unregistering goes by kind and pid without looking at the session, so the old record goes too.
  EXPECT_TRUE(current().records.empty());
}

TEST_F(SidecarRegistryTest, UnregisteringAnAbsentRecordNeitherWritesNorPrints) {
  std::string out = captured([&] {
    ASSERT_TRUE(unregister_sidecar(app_, SidecarKind::kVisionLlamaServer, 5));
  });
  EXPECT_EQ(out, "");
  // The file had not existed before, so its absence shows that nothing was written.
  EXPECT_FALSE(fs::exists(file_));
}

// Each registration is a read, a change and a write of the whole file. If they were not
// serialised, two threads could start from the same list and one record would vanish.
TEST_F(SidecarRegistryTest, ConcurrentRegistrationsLoseNothing) {
  std::vector<std::thread> threads;
  base::ScopedConsoleCapture console_2;
  for (std::uint32_t pid = 1000; pid < 1016; ++pid) {
    threads.emplace_back([&, pid] {
      EXPECT_TRUE(register_sidecar(app_, SidecarKind::kVisionLlamaServer, pid, {}, {}));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(current().records.size(), 16u);
}

TEST_F(SidecarRegistryTest, DamagedFileIsMovedAsideAndRegistrationGoesOn) {
  write_text(file_, "{\"records\": [ {\"kind\": \"vision_ll");  // torn write
  std::string out = captured([&] {
    ASSERT_TRUE(register_sidecar(app_, SidecarKind::kVisionLlamaServer, 12, {}, {}));
  });
  EXPECT_THAT(out, HasSubstr("[sidecar] [recovered]"));
  // The records in the damaged file are not salvaged; the registry restarts with just the new one.
  ASSERT_EQ(current().records.size(), 1u);
  EXPECT_EQ(current().records[0].pid, 12u);
  // The += appends to the file name of a copy, giving sidecars.json.damaged, whereas / would name
  // a child of the file.
  EXPECT_EQ(read_text(fs::path(file_) += ".damaged"), "{\"records\": [ {\"kind\": \"vision_ll");
}

TEST(KillPidWithGraceTest, RefusesPidsOutsideTheProcessRange) {
  // To kill(), 0 means the caller's own process group and -1 every process it may signal. Cut down
  // to 32 bits, 4294967295 becomes -1 and 1 << 40 becomes 0, so the range must be checked before
  // narrowing.
  for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4294967295},
                           std::int64_t{1} << 40}) {
    auto stopped = kill_pid_with_grace(pid, 100ms);
    ASSERT_FALSE(stopped) << pid;
    EXPECT_TRUE(stopped.error().is(ErrorKind::kInvalidInput)) << pid;
  }
}

platform::process::Child spawn_probe(const std::string& mode) {
  platform::process::Command command((fs::path(ZARVO_TEST_TOOLS_DIR) / "zarvo_child_probe").string());
  command.arg(mode);
  // Piped so that a test can wait for the probe's output before sending signals.
  command.set_stdout(platform::process::Stdio::piped());
  auto child = command.spawn();
  EXPECT_TRUE(child) << child.error().message();
  return std::move(*child);
}

// ECHILD means there is no such child left to wait for. A running child gives 0, and a zombie
// would be reaped by this very call and give its pid, so both count as not reaped.
bool is_reaped(pid_t pid) {
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(KillPidWithGraceTest, KillsAChildThatIgnoresTerminateAndReapsIt) {
  // A raw fork so that nothing but the routine itself can reap the child.
  int ready[2];
  // The pipe lets the parent wait until the child ignores SIGTERM. Without it the signal could
  // arrive first and the child would end gracefully.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must stay in this block, or it would return into the test runner and run the
  // remaining tests a second time.
  if (pid == 0) {
    ::signal(SIGTERM, SIG_IGN);
    (void)!::write(ready[1], "r", 1);
    while (true) ::pause();
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);

  base::ScopedConsoleCapture console_3;
  auto stopped = kill_pid_with_grace(pid, 100ms);  // treated as 250 ms
  std::string out = console_3.out();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(out, fmt::format("[sidecar] [killed forcefully] pid={}\n", pid));
  // The routine itself has to collect the child; after a kill alone it would remain as a zombie.
  EXPECT_TRUE(is_reaped(pid));
}

TEST(KillPidWithGraceTest, StopsTheProbeToolInIgnoreTermMode) {
  auto child = spawn_probe("ignore-term");
  // Holds back the stop request until the probe has printed a line.
  auto line = child.read_stdout_line();
  ASSERT_TRUE(line);
  base::ScopedConsoleCapture console_4;
  auto stopped = kill_pid_with_grace(child.pid(), 300ms);
  std::string out = console_4.out();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_THAT(out, HasSubstr("[sidecar] [killed forcefully] pid="));
  // Signal 0 only asks whether the pid exists. A zombie still does, so failure here shows that the
  // child was reaped as well.
  EXPECT_EQ(::kill(child.pid(), 0) == 0, false);  // gone, not a zombie
}

TEST(KillPidWithGraceTest, AGracefulChildIsReportedAsSuch) {
  // No pipe is needed here: SIGTERM keeps its default action and ends the child whether or not it
  // has reached pause().
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    while (true) ::pause();
  }
  base::ScopedConsoleCapture console_5;
  auto stopped = kill_pid_with_grace(pid, 1200ms);
  std::string out = console_5.out();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(out, fmt::format("[sidecar] [killed gracefully] pid={}\n", pid));
  EXPECT_TRUE(is_reaped(pid));
}

TEST(KillPidWithGraceTest, AProcessThatIsGoneAlreadySucceeds) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _exit skips the exit handlers and the flushing of output buffers that the child copied from
  // the test process.
  if (pid == 0) ::_exit(0);
  // Reaping the child first removes the pid altogether; otherwise the routine would meet a zombie
  // instead of a missing process.
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  base::ScopedConsoleCapture console_6;
  auto stopped = kill_pid_with_grace(pid, 100ms);
  std::string out = console_6.out();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(out, fmt::format("[sidecar] [kill] pid {} already exited\n", pid));
}

}  // namespace
}  // namespace zarvo::runtime
