/*
 * Records what a child process should look like and hands that record to launch(), which does the
 * actual starting. The setters only store values and return the object for chaining, so a bad
 * program name or directory first shows when spawn() or run() is called. Both are const and leave
 * the record intact. The child's environment is worked out afresh from environ and the recorded
 * changes on each query, so the lookups and the launch follow one set of rules.
 */
#include "platform/process/command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace zarvo::platform::process {

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::args(std::initializer_list<std::string> values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::env(std::string key, std::string value) {
  env_ops_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Command& Command::env_remove(std::string key) {
  env_ops_.emplace_back(std::move(key), std::nullopt);
  return *this;
}

Command& Command::env_clear() {
  env_cleared_ = true;
  // Changes recorded before the clear go too: env("A", "1") followed by env_clear() leaves A unset
  // in the child.
  env_ops_.clear();
  return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
  cwd_ = std::move(dir);
  return *this;
}

Command& Command::set_stdin(Stdio mode) {
  stdin_ = std::move(mode);
  return *this;
}

Command& Command::set_stdout(Stdio mode) {
  stdout_ = std::move(mode);
  return *this;
}

Command& Command::set_stderr(Stdio mode) {
  stderr_ = std::move(mode);
  return *this;
}

Command& Command::nice(int niceness) {
  nice_ = niceness;
  return *this;
}

Command& Command::address_space_limit(std::uint64_t bytes) {
  address_space_ = bytes;
  return *this;
}

Command& Command::normal_priority() {
  normal_priority_ = true;
  return *this;
}

Command& Command::own_process_group() {
  own_group_ = true;
  return *this;
}

Command& Command::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}

std::vector<std::string> Command::argv() const {
  std::vector<std::string> all;
  all.reserve(args_.size() + 1);
  all.push_back(program_);
  all.insert(all.end(), args_.begin(), args_.end());
  return all;
}

std::map<std::string, std::string> Command::environment_map() const {
  std::map<std::string, std::string> vars;
  if (!env_cleared_) {
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view text(*entry);
      std::size_t eq = text.find('=');
      // An entry without "=" or with an empty name, such as "=x", cannot be keyed and is left out
      // of the child's environment.
      if (eq == std::string_view::npos || eq == 0) continue;
      // emplace keeps the first of duplicate names; the recorded changes below overwrite instead.
      vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }
  // Replayed in call order, so the last change to a key wins: env("A", "1") then env_remove("A")
  // leaves A unset.
  for (const auto& [key, value] : env_ops_) {
    if (value) {
      vars[key] = *value;
    } else {
      vars.erase(key);
    }
  }
  return vars;
}

std::optional<std::string> Command::child_env(const std::string& key) const {
  auto vars = environment_map();
  auto it = vars.find(key);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Command::child_environment() const {
  std::vector<std::string> entries;
  for (const auto& [key, value] : environment_map()) entries.push_back(key + "=" + value);
  return entries;
}

Result<Child> Command::spawn() const {
  return launch(*this, stdin_.value_or(Stdio::null()), stdout_.value_or(Stdio::inherit()),
                stderr_.value_or(Stdio::inherit()));
}

namespace {

// A plain pipe nobody reads would stall the child once it fills up, so run()
// collects such a stream instead.
Stdio collected(const std::optional<Stdio>& mode) {
  // An unset stream is captured too, which is where run() differs from spawn(); other modes pass
  // through unchanged.
  if (!mode || mode->kind() == Stdio::Kind::kPipe) return Stdio::capture();
  return *mode;
}

}  // namespace

Result<Output> Command::run() const {
  ZARVO_ASSIGN_OR_RETURN(Child child, launch(*this, stdin_.value_or(Stdio::null()),
                                             collected(stdout_), collected(stderr_)));
  return child.wait_with_output();
}

}  // namespace zarvo::platform::process
