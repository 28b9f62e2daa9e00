// What both evaluation programs share at their ends: the command-line walk,
// the report file write and the report timestamps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/model_config.h"
#include "base/result.h"
#include "storage/output_guard.h"

namespace zarvo::eval {

// One option of a command line: a value option takes the next argument
// verbatim (even one starting with "--"); a flag takes none.
struct CliOption {
  std::string_view name;
  bool takes_value = false;
};

struct CliWalk {
  bool help = false;
  // "--version" was given (the walk stops there, as for help).
  bool version = false;
  // Last value of each value option that was given, and each flag given.
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> flags;

  std::optional<std::string> value(std::string_view name) const;
  bool flag(std::string_view name) const;
};

// Walks `args` (program name excluded). "-h"/"--help" stops the walk with
// help set, "--version" with version set; "--" is skipped when
// `skip_double_dash`, otherwise unknown. "--name=value" stands for "--name
// value" (a flag given a value is refused).
Result<CliWalk> walk_command_line(std::span<const std::string> args, std::span<const CliOption> options,
                                  bool skip_double_dash);

// A manifest is a small JSON text; the same cap as the media worker's
// manifests.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{16} << 20;

// Reads the manifest of an evaluation program: a regular file only (a FIFO or
// a device is refused without waiting on it), at most kMaxManifestBytes, and
// valid UTF-8. Every failure reads "Failed to read manifest {}" with `typed`
// (the path as the command line gave it), then ": " and the cause.
Result<std::string> read_manifest_text(const std::filesystem::path& path, std::string_view typed);

// What a run reads, which its report never replaces nor lands among.
struct ReportInputs {
  std::vector<storage::GuardedPath> files;
  std::vector<storage::GuardedPath> folders;

  // The digest override file that the environment names, when one is set:
  // the catalog is read through it.
  void add_digest_override_file();
  // A catalog model's files in the model cache: its main and auxiliary
  // files, and the folder of its own below the cache that the main file
  // lies in, since the engines read the files beside it too (a tokenizer,
  // a configuration, an ONNX export).
  void add_model(const std::filesystem::path& model_cache, const ai::ModelConfig& record);
};

// Refuses, in one line and before any work, a report path that names no
// file or cannot be written, that is one of `inputs`' files or lies in one
// of its folders, or where something exists that is not an earlier report
// of `kind` (storage/output_guard.h). Checked once with what the command
// line names and again once the manifest tells what else the run reads;
// the target of the last check is the one the report is written through.
Result<storage::ReportTarget> check_report_output(const std::filesystem::path& output, const ReportInputs& inputs,
                                                  const storage::ReportKind& kind);

// Whether `text` is one JSON object holding every member of `members` with
// its kind: how a program knows its own report by its identifying members.
enum class JsonKind { kNumber, kString, kBool, kArray, kObject };
bool is_json_object_with(std::string_view text,
                         std::span<const std::pair<std::string_view, JsonKind>> members);

// Creates the missing folders ("Failed to create {}") and replaces the
// report through a temporary file and a rename ("Failed to write {}"), all
// in the folder held since the check, so a failed write never leaves a half
// report behind and a folder swapped during the run changes nothing.
Status write_report_file(const storage::ReportTarget& target, std::string_view text);
// The same for a path no check was made for: whatever regular file is at
// `output` is replaced.
Status write_report_file(const std::filesystem::path& output, std::string_view text);

// Whole milliseconds since the Unix epoch; 0 before it.
std::uint64_t unix_millis_now();

// A path as report text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// "; the catalog's ids are: a, b, …" (every record's id, in catalog order),
// added after a "model id not found" error: a manifest names a model by its
// catalog id, and a folder name given instead is otherwise hard to correct.
std::string catalog_ids_suffix(std::span<const ai::ModelConfig> models);

// The exit status of a command line that cannot be used (an unknown
// argument, a missing value), as command-line tools have it; 1 is a run
// that failed.
inline constexpr int kUsageExitStatus = 2;

// The end of an evaluation program's main: the usage text on standard output
// for -h/--help (exit 0), a command-line error and the usage after it on
// standard error (exit 2),
// a failure on standard error (exit 1), or exit 0 after `run` succeeds.
int finish_program(const Status& parsed, bool help, std::string_view usage,
                   const std::function<Status()>& run);

// Prints "<program> <version>" on standard output; returns 0.
int print_version(std::string_view program);

// `Args` has a `version` member: set when "--version" was asked for.
template <typename Args>
int finish_program(std::string_view program, const Result<std::optional<Args>>& parsed, std::string_view usage,
                   const std::function<Status(const Args&)>& run) {
  if (parsed && *parsed && (*parsed)->version) return print_version(program);
  const bool help = parsed && !*parsed;
  const Status parse_status = parsed ? Status() : Status(std::unexpected(parsed.error()));
  return finish_program(parse_status, help, usage, [&]() { return run(**parsed); });
}

}  // namespace zarvo::eval
