// A child process to start: program, argument vector, environment changes,
// working directory, standard streams, niceness and time limit. Never a shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/process/child.h"
#include "platform/process/stdio.h"

namespace zarvo::platform::process {

class Command {
 public:
  // A program without "/" is looked up on the PATH the child will see.
  explicit Command(std::string program);

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);
  Command& args(std::initializer_list<std::string> values);

  // Environment changes, applied in call order over the inherited set.
  Command& env(std::string key, std::string value);
  Command& env_remove(std::string key);
  // Starts the child from an empty environment (later env() calls still apply).
  Command& env_clear();

  Command& current_dir(std::filesystem::path dir);

  // Standard input defaults to /dev/null; output streams to inherit for
  // spawn() and to capture for run().
  Command& set_stdin(Stdio mode);
  Command& set_stdout(Stdio mode);
  Command& set_stderr(Stdio mode);

  // Absolute niceness the child sets on itself before the program starts;
  // failure to set it is ignored and the program starts anyway.
  Command& nice(int niceness);

  // A child starts at the priority of the thread that starts it, as a fork
  // from that thread would: a background job's tools run in the background.
  // A long-lived child that serves everyone (a model server, the media
  // worker) asks for the process's normal priority instead.
  Command& normal_priority();

  // Address space the child may map (RLIMIT_AS, set before the program
  // starts; a lower limit already in force stays): a tool fed a hostile
  // file then fails its allocations instead of taking the machine's memory.
  Command& address_space_limit(std::uint64_t bytes);

  // Wall-clock limit from the start: the child is killed (SIGKILL) when it
  // is still running then, and Child::timed_out() reports it.
  Command& timeout(std::chrono::milliseconds limit);

  // The child leads a process group of its own, and whatever it started
  // that is still in the group is killed (SIGKILL) when the child is
  // reaped: a tool that exits leaving a helper behind that holds its output
  // pipes cannot keep its run open, nor outlive it. The group is also out
  // of the terminal's reach, so the caller alone decides when it ends.
  Command& own_process_group();

  // Starts the child. Errors carry the system's text ("No such file or
  // directory (os error 2)").
  Result<Child> spawn() const;

  // Starts the child, collects both output streams whole (unless set to
  // something else), and waits for it. A non-zero exit is not an error; a
  // time-out is reported through Output::timed_out. A piped() output stream
  // is collected like the default.
  Result<Output> run() const;

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  // Program followed by the arguments, as the child sees them.
  std::vector<std::string> argv() const;
  // Value a variable will have in the child, none when unset there.
  std::optional<std::string> child_env(const std::string& key) const;
  // The whole environment of the child, "KEY=value" sorted by key.
  std::vector<std::string> child_environment() const;
  const std::optional<std::filesystem::path>& working_dir() const { return cwd_; }
  std::optional<int> niceness() const { return nice_; }
  std::optional<std::uint64_t> address_space() const { return address_space_; }
  bool starts_at_normal_priority() const { return normal_priority_; }
  std::optional<std::chrono::milliseconds> time_limit() const { return timeout_; }
  bool leads_own_process_group() const { return own_group_; }

 private:
  friend Result<Child> launch(const Command& command, Stdio in, Stdio out, Stdio err);

  std::map<std::string, std::string> environment_map() const;

  std::string program_;
  std::vector<std::string> args_;
  bool env_cleared_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_ops_;
  std::optional<std::filesystem::path> cwd_;
  std::optional<Stdio> stdin_;
  std::optional<Stdio> stdout_;
  std::optional<Stdio> stderr_;
  std::optional<int> nice_;
  std::optional<std::uint64_t> address_space_;
  bool normal_priority_ = false;
  std::optional<std::chrono::milliseconds> timeout_;
  bool own_group_ = false;
};

// Starts `command` with the given streams (the fork/exec behind spawn()).
Result<Child> launch(const Command& command, Stdio in, Stdio out, Stdio err);

}  // namespace zarvo::platform::process
