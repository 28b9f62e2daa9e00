// What reaches the child: argument vector, environment, working directory,
// standard streams, niceness, signal state and descriptors.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process/command.h"
#include "platform/process/signals.h"
#include "test_support.h"

namespace zarvo::platform::process {
namespace {

using testing::probe_tool;
using testing::tool;

// A start failure is recorded and gives back an empty string, while a bad exit status is recorded
// but still yields what the child printed. The checks are EXPECT because gtest's ASSERT macros
// return without a value and so do not compile in a function that returns a string; the explicit
// return stands in for them.
std::string run_stdout(const Command& command) {
  auto output = command.run();
  EXPECT_TRUE(output.has_value()) << (output ? "" : output.error().message());
  if (!output) return "";
  EXPECT_TRUE(output->status.success()) << output->status.to_string() << output->stderr_data;
  return output->stdout_data;
}

TEST(ProcessSpawn, ArgumentsReachTheChildExactly) {
  // Most entries would be split, expanded or dropped if a shell or a joined command line came
  // between parent and child: "*" would turn into file names and the empty string would vanish.
  const std::vector<std::string> args = {
      "plain",  "with space", "",          "'single'", "\"double\"", ";",       "$(x)",
      "`id`",   "a\\b",       "*",         "ünïcödé",  "--flag=1 2", "&& rm -rf /tmp/none",
      "line\nbreak", "$HOME", "|", ">out"};
  Command command(tool("zarvo_argv_printer"));
  command.args(args);
  // The child answers in JSON because one argument holds a line break, so plain one-per-line
  // output could not be compared without ambiguity.
  auto printed = nlohmann::json::parse(run_stdout(command));
  EXPECT_EQ(printed.get<std::vector<std::string>>(), args);
  // The printed list leaves out the program itself, whereas argv() carries it as its first
  // element.
  EXPECT_EQ(command.argv().front(), tool("zarvo_argv_printer"));
}

TEST(ProcessSpawn, EnvironmentChangesApplyInOrder) {
  ::setenv("ZARVO_TEST_INHERITED", "from-parent", 1);
  ::setenv("ZARVO_TEST_REMOVED", "should-vanish", 1);
  Command command(probe_tool());
  // The probe prints one line per name in the order asked, either NAME=value or "NAME unset".
  // ZARVO_TEST_RESET is set twice to show that the later call wins.
  command.args({"env", "ZARVO_TEST_INHERITED", "ZARVO_TEST_REMOVED", "ZARVO_TEST_SET",
                "ZARVO_TEST_RESET"})
      .env("ZARVO_TEST_SET", "a value with spaces")
      .env_remove("ZARVO_TEST_REMOVED")
      .env("ZARVO_TEST_RESET", "first")
      .env("ZARVO_TEST_RESET", "second");
  EXPECT_EQ(run_stdout(command),
            "ZARVO_TEST_INHERITED=from-parent\n"
            "ZARVO_TEST_REMOVED unset\n"
            "ZARVO_TEST_SET=a value with spaces\n"
            "ZARVO_TEST_RESET=second\n");
  // child_env() answers from the command's own settings, and it must agree with what the running
  // child just reported.
  EXPECT_EQ(command.child_env("ZARVO_TEST_RESET"), "second");
  EXPECT_EQ(command.child_env("ZARVO_TEST_REMOVED"), std::nullopt);
}

TEST(ProcessSpawn, ClearedEnvironmentKeepsOnlyLaterSettings) {
  ::setenv("ZARVO_TEST_INHERITED", "from-parent", 1);
  Command command(probe_tool());
  // env_clear() drops what the parent would pass on, PATH included, and ONLY_ONE survives because
  // it is set after the clearing. The probe is named by a path with a directory in it, so starting
  // it needs no PATH search.
  command.args({"env", "ZARVO_TEST_INHERITED", "ONLY_ONE", "PATH"})
      .env_clear()
      .env("ONLY_ONE", "1");
  EXPECT_EQ(run_stdout(command), "ZARVO_TEST_INHERITED unset\nONLY_ONE=1\nPATH unset\n");
  EXPECT_EQ(command.child_environment(), std::vector<std::string>{"ONLY_ONE=1"});
}

TEST(ProcessSpawn, BareProgramNameIsFoundOnTheChildsPath) {
  Command command("zarvo_child_probe");
  // The search has to go past a directory that does not exist and find the program in the second
  // entry. The PATH used is the one given to the child, not the one of the test process.
  command.args({"env", "PATH"}).env("PATH", std::string("/nonexistent:") + ZARVO_TEST_TOOLS_DIR);
  EXPECT_EQ(run_stdout(command), std::string("PATH=/nonexistent:") + ZARVO_TEST_TOOLS_DIR + "\n");
}

TEST(ProcessSpawn, WorkingDirectoryIsSet) {
  auto dir = std::filesystem::temp_directory_path() /
             ("zarvo-platform-cwd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "with space");
  Command command(probe_tool());
  command.arg("cwd").current_dir(dir / "with space");
  // The expected path is canonical because a working directory read back from the system has its
  // symbolic links resolved, and the temporary directory may be reached through one. The tree can
  // be removed afterwards because run() has already collected the finished child.
  EXPECT_EQ(run_stdout(command), std::filesystem::canonical(dir / "with space").string() + "\n");
  std::filesystem::remove_all(dir);
}

TEST(ProcessSpawn, StartFailuresCarryTheSystemText) {
  struct Case {
    std::string name;
    Command command;
    std::string message;
  };
  // A vector copies its elements out of an initializer list, so Case, and with it Command, must
  // stay copyable.
  std::vector<Case> cases = {
      {"missing program", Command("zarvo-no-such-program-anywhere"),
       "No such file or directory (os error 2)"},
      {"missing path", Command("/nonexistent/zarvo-tool"),
       "No such file or directory (os error 2)"},
      {"directory as program", Command("/tmp"), "Permission denied (os error 13)"},
      {"missing working directory",
       std::move(Command(probe_tool()).arg("cwd").current_dir("/nonexistent/zarvo-dir")),
       "No such file or directory (os error 2)"},
  };
  for (auto& c : cases) {
    // The failure must come from spawn() itself, not as a child that starts and then exits with an
    // error. This covers the steps taken on the child's side too, such as entering the working
    // directory, which gives the same text as a missing program.
    auto child = c.command.spawn();
    ASSERT_FALSE(child.has_value()) << c.name;
    EXPECT_EQ(child.error().message(), c.message) << c.name;
  }
}

TEST(ProcessSpawn, StdinDefaultsToDevNull) {
  Command command(probe_tool());
  // No stdin is configured here. The probe must see end of input at once, echo nothing and exit
  // with success; with an inherited terminal it could wait for typing instead.
  command.arg("echo-stdin");
  auto output = command.run();
  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(output->status.success());
  EXPECT_EQ(output->stdout_data, "");
}

TEST(ProcessSpawn, PipedStdinIsEchoedLineByLine) {
  Command command(probe_tool());
  command.arg("echo-stdin").set_stdin(Stdio::piped()).set_stdout(Stdio::piped());
  auto child = command.spawn();
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // The empty string checks that a blank line is told apart from the end of the stream, and the
  // last entry that only the newline is stripped, so the carriage return and the double space come
  // back intact. Each line is read back before the next is written, which also shows that echoes
  // arrive while the child still runs.
  for (std::string line : {"hello", "", "a line with  spaces\r"}) {
    ASSERT_TRUE(child->write_stdin(line + "\n").has_value());
    auto read = child->read_stdout_line();
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(read->is_line());
    EXPECT_EQ(read->line, line);
  }
  // Closing the pipe is what ends the probe's echo loop. Without it the next read and the wait
  // would both block.
  child->close_stdin();
  auto end = child->read_stdout_line();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->is_end());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

TEST(ProcessSpawn, TakenPipesWorkOutsideTheChild) {
  auto child = Command(probe_tool())
                   .arg("echo-stdin")
                   .set_stdin(Stdio::piped())
                   .set_stdout(Stdio::piped())
                   .spawn();
  ASSERT_TRUE(child.has_value());
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  ASSERT_TRUE(in && out);
  // Once the pipe ends have been taken, the child object holds none, so a second take comes back
  // empty and a write through the child reports an error.
  EXPECT_FALSE(child->take_stdin().has_value());
  EXPECT_FALSE(child->write_stdin("x\n").has_value());
  ASSERT_TRUE(in->write_all("{\"id\":1}\n").has_value());
  auto line = out->read_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->line, "{\"id\":1}");
  // This plays the part of close_stdin() for a taken pipe. End of output follows only if no other
  // copy of the write end is still open.
  in->close();
  EXPECT_TRUE(out->read_line()->is_end());
  EXPECT_TRUE(child->wait()->success());
}

// Field 19 of /proc/<pid>/stat, counted from 1, is the niceness.
int niceness_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself contain spaces or brackets,
  // so parsing starts after the last ')'. Adding 2 skips the bracket and the blank and lands on
  // field 3; the loop then reads fields 3 to 19 and keeps the last. The process must still have
  // its /proc entry: empty text makes substr throw.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int index = 3; index <= 19; ++index) fields >> field;
  return std::stoi(field);
}

TEST(ProcessSpawn, NicenessIsSetInTheChildOnly) {
  int own = niceness_of(::getpid());
  auto child = Command(probe_tool()).args({"sleep", "30"}).nice(19).spawn();
  ASSERT_TRUE(child.has_value());
  // Nothing waits between spawn() and this read, so the niceness has to be in place by the time
  // spawn() returns. The long sleep keeps the process there to be looked at.
  EXPECT_EQ(niceness_of(child->pid()), 19);
  EXPECT_EQ(niceness_of(::getpid()), own);
  ASSERT_TRUE(child->kill().has_value());
  EXPECT_EQ(child->wait()->signal(), SIGKILL);
}

TEST(ProcessSpawn, ChildStartsWithDefaultSigpipeAndNoBlockedSignals) {
  // Ignored signals and the blocked mask both survive fork and exec. Setting them in the parent
  // first makes the probe's answer show whether they were reset for the child.
  ignore_sigpipe();
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  std::string printed = run_stdout(Command(probe_tool()).arg("signals"));
  ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
  EXPECT_EQ(printed, "sigpipe default\nmask empty\n");

  // A null new action makes sigaction a pure query. Resetting SIGPIPE for the child must leave the
  // parent still ignoring it.
  struct sigaction current{};
  ::sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST(ProcessSpawn, OurDescriptorsDoNotLeakIntoChildren) {
  // This pipe has nothing to do with the command, so it stands for descriptors opened elsewhere in
  // the program.
  auto extra = make_pipe();
  ASSERT_TRUE(extra.has_value());
  auto child = Command(probe_tool())
                   .arg("fds")
                   .set_stdin(Stdio::piped())
                   .set_stdout(Stdio::piped())
                   .set_stderr(Stdio::piped())
                   .spawn();
  ASSERT_TRUE(child.has_value());
  // Inherited descriptors keep their numbers across fork and exec, so comparing numbers is enough
  // to spot one. The parent's ends of the three standard stream pipes are added below.
  std::vector<std::string> ours = {std::to_string(extra->read.get()),
                                   std::to_string(extra->write.get())};
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  auto in = child->take_stdin();
  ours.push_back(std::to_string(out->fd()));
  ours.push_back(std::to_string(err->fd()));
  ours.push_back(std::to_string(in->fd()));
  while (true) {
    auto line = out->read_line();
    ASSERT_TRUE(line.has_value());
    if (line->is_end()) break;
    EXPECT_EQ(std::find(ours.begin(), ours.end(), line->line), ours.end())
        << "descriptor " << line->line << " leaked";
  }
  EXPECT_TRUE(child->wait()->success());
}

// Linux sends the parent-death signal when the forking thread ends, so a
// child started from a short-lived thread must still outlive that thread.
TEST(ProcessSpawn, ChildOfAnEndedThreadLivesOnWithAParentDeathSignal) {
  using namespace std::chrono_literals;
  std::optional<Child> sleeper;
  std::string deathsig;
  // The sleeper is moved into a variable outside the thread so that its handle outlives it. The
  // second probe reports its parent-death signal, 9 for SIGKILL; without that check, survival
  // could simply mean that no such signal was set.
  std::thread starter([&] {
    auto spawned = Command(probe_tool()).args({"sleep", "30"}).spawn();
    if (spawned) sleeper.emplace(std::move(*spawned));
    deathsig = run_stdout(Command(probe_tool()).arg("deathsig"));
  });
  starter.join();
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_EQ(deathsig, "9\n");
  // A signal from the starter's end would have arrived long before this.
  std::this_thread::sleep_for(200ms);
  // There are two layers here: the outer value says the query worked, and the inner one stays
  // empty while the child is still running.
  auto status = sleeper->try_wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->has_value()) << "the child died with the thread that started it";
  EXPECT_TRUE(sleeper->kill());
  EXPECT_EQ(sleeper->wait()->signal(), SIGKILL);
}

}  // namespace
}  // namespace zarvo::platform::process
