/*
 * Sorts an argument list into options and values, reads a size-capped UTF-8 manifest, and settles
 * where a report may go before the work starts. A run collects what it reads in a ReportInputs,
 * passes that to check_report_output, and later gives the returned target to write_report_file, so
 * checks and write share one opened target. The walk knows only names and whether they take a
 * value; which options are required is for the caller to decide. Failures travel as Result or
 * Status values until finish_program prints them and turns the outcome into exit status 0, 1 or 2.
 */
#include "eval/report_file.h"

#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/project_version.h"
#include "base/unicode.h"
#include "model_store/digest_overrides.h"
#include "storage/atomic_file.h"
#include "storage/file_io.h"

namespace zarvo::eval {

std::optional<std::string> CliWalk::value(std::string_view name) const {
  // The walk appends each occurrence without replacing earlier ones, so the search runs from the
  // back: "--manifest a --manifest b" gives b.
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

bool CliWalk::flag(std::string_view name) const {
  for (const auto& f : flags) {
    if (f == name) return true;
  }
  return false;
}

Result<CliWalk> walk_command_line(std::span<const std::string> args, std::span<const CliOption> options,
                                  bool skip_double_dash) {
  CliWalk walk;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--" && skip_double_dash) continue;
    // Help and version take effect where they stand: "--help --bogus" succeeds because the rest is
    // not looked at, while "--bogus --help" fails first. After a value option, "--help" is that
    // option's value and does not reach this test.
    if (arg == "-h" || arg == "--help") {
      walk.help = true;
      return walk;
    }
    if (arg == "--version") {
      walk.version = true;
      return walk;
    }
    // "--name=value" is "--name value".
    const std::size_t eq = arg.starts_with("--") ? arg.find('=') : std::string::npos;
    // Only the first '=' splits, so "--manifest=a=b" gives the name "--manifest" and the value
    // "a=b". An argument with a single dash is not split and has to match an option name whole.
    const std::string_view name = eq == std::string::npos ? std::string_view(arg) : std::string_view(arg).substr(0, eq);
    const CliOption* match = nullptr;
    for (const auto& option : options) {
      if (option.name == name) match = &option;
    }
    if (match == nullptr) return make_error(fmt::format("Unknown argument '{}'", arg), ErrorKind::kInvalidInput);
    if (!match->takes_value) {
      if (eq != std::string::npos) {
        return make_error(fmt::format("{} takes no value: '{}'", name, arg), ErrorKind::kInvalidInput);
      }
      walk.flags.push_back(arg);
      continue;
    }
    if (eq != std::string::npos) {
      // "--manifest=" stores an empty string, which value() reports as given, not as absent.
      walk.values.emplace_back(std::string(name), arg.substr(eq + 1));
      continue;
    }
    if (i + 1 >= args.size()) return make_error(fmt::format("Missing value for {}", arg), ErrorKind::kInvalidInput);
    // Advancing `i` here consumes the value, so the loop does not go on to read it as an option.
    walk.values.emplace_back(arg, args[++i]);
  }
  return walk;
}

Result<std::string> read_manifest_text(const std::filesystem::path& path, std::string_view typed) {
  const std::string context = fmt::format("Failed to read manifest {}", typed);
  auto text = storage::read_regular_file_bounded(path.native(), kMaxManifestBytes);
  if (!text) return std::unexpected(std::move(text.error()).with_context(context));
  if (!base::is_valid_utf8(*text)) {
    return std::unexpected(Error("stream did not contain valid UTF-8", ErrorKind::kInvalidInput).with_context(context));
  }
  return text;
}

void ReportInputs::add_digest_override_file() {
  const char* overrides = std::getenv(model_store::kDigestOverridesVariable);
  // An empty variable counts as unset; otherwise an entry with an empty path would join the
  // guarded files.
  if (overrides != nullptr && *overrides != '\0') files.push_back({overrides, "the model digest override file"});
}

void ReportInputs::add_model(const std::filesystem::path& model_cache, const ai::ModelConfig& record) {
  const std::filesystem::path main = model_cache / record.filename;
  files.push_back({main, "a model file"});
  for (const ai::AdditionalFile& extra : record.additional_files) {
    files.push_back({model_cache / extra.path, "a model file"});
  }
  // A main file straight in the cache has no folder of its own: the cache
  // may also hold the user's other files, the report among them.
  if (std::filesystem::path(record.filename).has_parent_path()) {
    // For the filename "a/model.onnx" the folder "a" below the cache is guarded as a whole; for
    // "model.onnx" only the file itself is, through the entry added above.
    folders.push_back({main.parent_path(), "the model folder"});
  }
}

namespace {

// The error prefixes for opening and writing a report, shared by the checked and the unchecked
// path so that both fail with the same words.
storage::ReportWording report_wording() {
  return {
      .folder_context = [](const std::filesystem::path& output) {
        return fmt::format("Failed to create {}", path_text(output.parent_path()));
      },
      .write_context = [](const std::filesystem::path& output) {
        return fmt::format("Failed to write {}", path_text(output));
      },
  };
}

}  // namespace

Result<storage::ReportTarget> check_report_output(const std::filesystem::path& output, const ReportInputs& inputs,
                                                  const storage::ReportKind& kind) {
  // The path's own faults first: they are the same whatever the run reads.
  ZARVO_ASSIGN_OR_RETURN(storage::ReportTarget target, storage::ReportTarget::open(output, kind, report_wording()));
  // Each step returns on its first failure, so an output that is also an input is reported as
  // that, before its present content is judged.
  ZARVO_TRY(target.check_not_input(inputs.files));
  ZARVO_TRY(target.check_outside_folders(inputs.folders));
  ZARVO_TRY(target.check_replaces_only_a_report());
  return target;
}

bool is_json_object_with(std::string_view text,
                         std::span<const std::pair<std::string_view, JsonKind>> members) {
  // With exceptions off, malformed text parses to a discarded value, for which is_object() is
  // false: a broken file is simply not a match. Members beyond the listed ones are ignored.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return false;
  for (const auto& [key, kind] : members) {
    const auto it = value.find(std::string(key));
    if (it == value.end()) return false;
    // kObject is the last branch without a test of its own, so a kind added to the enum needs a
    // branch here or it would be checked as an object.
    const bool fits = kind == JsonKind::kNumber   ? it->is_number()
                      : kind == JsonKind::kString ? it->is_string()
                      : kind == JsonKind::kBool   ? it->is_boolean()
                      : kind == JsonKind::kArray  ? it->is_array()
                                                  : it->is_object();
    if (!fits) return false;
  }
  return true;
}

Status write_report_file(const storage::ReportTarget& target, std::string_view text) { return target.write(text); }

Status write_report_file(const std::filesystem::path& output, std::string_view text) {
  // No kind that knows reports: nothing is checked before the rename.
  ZARVO_ASSIGN_OR_RETURN(storage::ReportTarget target,
                         storage::ReportTarget::open(output, storage::ReportKind{"a report", nullptr}, report_wording()));
  return target.write(text);
}

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the cast to unsigned would turn into a
  // huge number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string path_text(const std::filesystem::path& path) { return base::from_utf8_lossy(path.string()); }

int finish_program(const Status& parsed, bool help, std::string_view usage,
                   const std::function<Status()>& run) {
  // Help comes before the parse status, and `run` is called only when neither ends the program.
  // The template overload depends on this: its lambda dereferences the parsed arguments, which
  // exist only in that case.
  if (help) {
    base::print_result_line(usage);
    return 0;
  }
  if (!parsed) {
    // The usage follows, as quorrel and demo_summary show it: the one line
    // alone rarely says which option was meant.
    base::print_console_error_line(parsed.error().message());
    base::print_console_error_line(usage);
    return kUsageExitStatus;
  }
  const Status status = run();
  if (!status) {
    base::print_console_error_line(status.error().message());
    return 1;
  }
  return 0;
}

int print_version(std::string_view program) {
  base::print_result_line(base::version_line(program));
  return 0;
}

std::string catalog_ids_suffix(std::span<const ai::ModelConfig> models) {
  std::string ids;
  for (const ai::ModelConfig& m : models) {
    if (!m.id) continue;
    // The test is on the text built so far, not on the position, so skipping a first record
    // without an id leaves no leading comma.
    if (!ids.empty()) ids += ", ";
    ids += *m.id;
  }
  return ids.empty() ? "; the catalog holds no model ids" : "; the catalog's ids are: " + ids;
}

}  // namespace zarvo::eval
