#include "eval/baseline_bench.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/hardware/hal_status.h"
#include "ai/model_type.h"
#include "base/console.h"
#include "base/json/dump.h"
#include "base/unicode.h"
#include "eval/baseline_probes.h"
#include "eval/report_file.h"
#include "eval/startup_probe.h"
#include "model_store/digest_overrides.h"

namespace zarvo::eval {
namespace {

constexpr CliOption kOptions[] = {
    {"--manifest", true},      {"--model-cache", true},     {"--output-json", true},
    {"--include", true},       {"--verify-sha", false},     {"--catalog-only", false},
    {"--fail-on-missing", false}, {"--emit-vectors", false},
};

IncludeSet split_include(std::string_view value) {
  IncludeSet out;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = base::trim(value.substr(start, comma - start));
    if (!piece.empty()) out.emplace(piece);
    start = comma + 1;
  }
  return out;
}

// Why a file of a bundle did not pass its check, as the standard-error line
// says it.
std::string_view file_problem(const FileCheck& file) {
  if (!file.exists) return "missing";
  if (!file.is_file) return "not a regular file";
  if (!file.size_bytes) return "unreadable";
  if (*file.size_bytes == 0) return "empty";
  return "wrong digest";
}

// The files of `bundle` that did not pass, grouped by why, in the order the
// reasons first come: "missing: a, b; wrong digest: c". Empty when all pass.
std::string bundle_problems(const BundleReport& bundle) {
  std::vector<std::pair<std::string_view, std::vector<std::string>>> groups;
  auto note = [&](const FileCheck& file) {
    if (file.passes()) return;
    const std::string_view why = file_problem(file);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == why; });
    if (group == groups.end()) group = groups.insert(groups.end(), {why, {}});
    group->second.push_back(file.relative_path);
  };
  note(bundle.main);
  for (const FileCheck& file : bundle.additional) note(file);
  std::vector<std::string> parts;
  for (const auto& [why, files] : groups) parts.push_back(fmt::format("{}: {}", why, fmt::join(files, ", ")));
  return fmt::format("{}", fmt::join(parts, "; "));
}

// The standard-error line of a probe that failed, lacks its bundle or names
// no catalog model, with its reason, so the verdict shows without opening
// the report; none for a probe that ran or was skipped on purpose. The
// catalog's ids follow the first unknown model id only (`ids_shown`): the
// list is the same for every probe.
std::optional<std::string> probe_verdict_line(const ProbeReport& probe, bool& ids_shown) {
  const bool failed = probe.status == ProbeStatus::kFailed || probe.status == ProbeStatus::kMissingBundle ||
                      probe.status == ProbeStatus::kMissingCatalogEntry;
  if (!failed) return std::nullopt;
  std::string error = probe.error.value_or("unknown error");
  if (probe.status == ProbeStatus::kMissingCatalogEntry) {
    if (ids_shown && error.starts_with(kModelNotInCatalog)) error = kModelNotInCatalog;
    ids_shown = true;
  }
  std::string line = fmt::format("kalimbor: probe {} ({}) {}: {}", probe.id, probe.model_id,
                                 probe_status_text(probe.status), error);
  if (probe.bundle) {
    if (const std::string files = bundle_problems(*probe.bundle); !files.empty()) line += " (" + files + ")";
  }
  return line;
}

// The standard-error line of a probe that ran but gave vectors of another
// length than the manifest's `expectedDim`: its entry stays "ok", with
// "dimensionMatches": false deep in its metrics, where a reader would have to
// look for it. Every vector health object of the metrics is read.
std::optional<std::string> dimension_mismatch_line(const ProbeReport& probe) {
  if (probe.status != ProbeStatus::kOk || !probe.metrics.is_object()) return std::nullopt;
  std::vector<std::string> vectors;
  std::uint64_t expected = 0;
  for (const auto& [key, value] : probe.metrics.items()) {
    if (!value.is_object()) continue;
    const auto dim = value.find("dim");
    if (dim == value.end() || !dim->is_object()) continue;
    const auto matches = dim->find("dimensionMatches");
    const auto wanted = dim->find("expectedDim");
    const auto actual = dim->find("actualDim");
    if (matches == dim->end() || !matches->is_boolean() || matches->get<bool>()) continue;
    if (wanted == dim->end() || !wanted->is_number_unsigned() || actual == dim->end() ||
        !actual->is_number_unsigned()) {
      continue;
    }
    expected = wanted->get<std::uint64_t>();
    // "textVector" is the text vector; "vector" the probe's only one.
    std::string name = key;
    if (name.ends_with("Vector")) name = name.substr(0, name.size() - 6) + " vector";
    vectors.push_back(fmt::format("its {} has {} values", name, actual->get<std::uint64_t>()));
  }
  if (vectors.empty()) return std::nullopt;
  return fmt::format("kalimbor: probe {} ({}) ok, but {}, not the expectedDim of {}", probe.id, probe.model_id,
                     fmt::join(vectors, " and "), expected);
}

// The standard-error line for `--include` names that match no probe's id
// or model id (a misspelt id would otherwise skip every probe without a
// word), with the probes the manifest has.
std::optional<std::string> unmatched_include_line(const BaselineManifest& manifest,
                                                  const std::optional<IncludeSet>& include_ids) {
  if (!include_ids) return std::nullopt;
  std::vector<std::string> unmatched;
  for (const std::string& id : *include_ids) {
    const bool named = std::any_of(manifest.probes.begin(), manifest.probes.end(), [&](const ProbeSpec& probe) {
      return probe.id == id || probe.model_id == id;
    });
    if (!named) unmatched.push_back(id);
  }
  if (unmatched.empty()) return std::nullopt;
  std::sort(unmatched.begin(), unmatched.end());
  std::vector<std::string> probes;
  for (const ProbeSpec& probe : manifest.probes) {
    std::string entry = fmt::format("{} ({})", probe.id, probe.model_id);
    if (std::find(probes.begin(), probes.end(), entry) == probes.end()) probes.push_back(std::move(entry));
  }
  const std::string known = probes.empty() ? std::string("the manifest lists no probes")
                                           : fmt::format("the manifest's probes, by id (model id): {}",
                                                         fmt::join(probes, ", "));
  return fmt::format("kalimbor: --include {} {} no probe of the manifest ({})", fmt::join(unmatched, ", "),
                     unmatched.size() == 1 ? "names" : "name", known);
}

// The standard-error line of a model cache that is no folder: every
// bundle's files are then missing for one reason, said once.
std::optional<std::string> missing_cache_line(const CliArgs& args, const BaselineManifest& manifest) {
  const bool any_selected = std::any_of(manifest.probes.begin(), manifest.probes.end(), [&](const ProbeSpec& probe) {
    return selected_probe(probe, args.include_ids);
  });
  if (!any_selected) return std::nullopt;
  std::error_code ec;
  const auto status = std::filesystem::status(args.model_cache, ec);
  if (std::filesystem::is_directory(status)) return std::nullopt;
  return fmt::format("kalimbor: the model cache {} {}; every file of the probes' models is missing from it",
                     path_text(args.model_cache),
                     std::filesystem::exists(status) ? "is not a folder" : "does not exist");
}

storage::ReportKind report_kind() {
  return storage::ReportKind{"a kalimbor report", is_baseline_report_text};
}

}  // namespace

bool is_baseline_report_text(std::string_view text) {
  static constexpr std::pair<std::string_view, JsonKind> kMembers[] = {
      {"schemaVersion", JsonKind::kNumber}, {"zarvoModelsRevision", JsonKind::kString},
      {"manifestPath", JsonKind::kString},  {"modelCache", JsonKind::kString},
      {"halProbeStatus", JsonKind::kObject}, {"probes", JsonKind::kArray},
  };
  return is_json_object_with(text, kMembers);
}

Result<std::optional<CliArgs>> parse_kalimbor_args(std::span<const std::string> args) {
  if (args.empty()) return make_error("Missing --manifest");
  auto walk = walk_command_line(args, kOptions, /*skip_double_dash=*/false);
  if (!walk) return std::unexpected(std::move(walk.error()));
  if (walk->help) return std::optional<CliArgs>();
  CliArgs out;
  if (walk->version) {
    out.version = true;
    return std::optional<CliArgs>(std::move(out));
  }
  auto manifest = walk->value("--manifest");
  auto cache = walk->value("--model-cache");
  auto output = walk->value("--output-json");
  if (!manifest) return make_error("Missing --manifest");
  if (!cache) return make_error("Missing --model-cache");
  if (!output) return make_error("Missing --output-json");
  out.manifest_path = *manifest;
  out.model_cache = *cache;
  out.output_json = *output;
  if (auto include = walk->value("--include")) out.include_ids = split_include(*include);
  out.verify_sha = walk->flag("--verify-sha");
  out.catalog_only = walk->flag("--catalog-only");
  out.fail_on_missing = walk->flag("--fail-on-missing");
  out.emit_vectors = walk->flag("--emit-vectors");
  return std::optional<CliArgs>(std::move(out));
}

ProbeReport build_probe_report(const CliArgs& args, const BaselineManifest& manifest, const ai::ModelCatalog& catalog,
                               const ProbeSpec& spec) {
  ProbeReport report;
  report.id = spec.id;
  report.model_id = spec.model_id;
  report.runtime = spec.runtime;
  report.notes = spec.notes;
  if (!selected_probe(spec, args.include_ids)) {
    report.status = ProbeStatus::kSkippedDisabled;
    return report;
  }
  const std::optional<ai::ModelConfig> record = catalog.find_by_id(spec.model_id);
  if (!record) {
    report.status = ProbeStatus::kMissingCatalogEntry;
    report.error = kModelNotInCatalog + catalog_ids_suffix(catalog.records());
    return report;
  }
  report.model_name = record->name;
  report.model_type = std::string(ai::debug_name(record->model_type));
  report.bundle = check_bundle(args.model_cache, *record, catalog, args.verify_sha);
  if (!report.bundle->ready) {
    report.status = ProbeStatus::kMissingBundle;
    report.error = kBundleNotReady;
    return report;
  }
  if (args.catalog_only) {
    report.status = ProbeStatus::kSkippedCatalogOnly;
    return report;
  }
  const std::filesystem::path model_path = args.model_cache / std::filesystem::path(record->filename);
  ProbeOutcome outcome = run_runtime_probe(spec, manifest, model_path, args.emit_vectors);
  if (!outcome) {
    report.status = ProbeStatus::kFailed;
    report.error = outcome.error().message();
    return report;
  }
  if (*outcome) {
    report.status = ProbeStatus::kOk;
    report.metrics = std::move(**outcome);
    return report;
  }
  const bool chat_or_vision =
      record->model_type == ai::ModelType::kChat || record->model_type == ai::ModelType::kVision;
  report.status = chat_or_vision ? ProbeStatus::kSkippedUnsupportedRuntime : ProbeStatus::kOk;
  report.metrics = Metrics::object();
  report.metrics["bundleOnly"] = true;
  return report;
}

namespace {

// What a pass over `manifest` reads with `catalog`'s files, which its report
// never replaces: the manifest, the digest override file and the files and
// folders of every selected probe's model.
ReportInputs pass_inputs(const CliArgs& args, const BaselineManifest& manifest, const ai::ModelCatalog& catalog) {
  ReportInputs inputs;
  inputs.files.push_back({args.manifest_path, "the manifest"});
  inputs.add_digest_override_file();
  for (const ProbeSpec& spec : manifest.probes) {
    if (!selected_probe(spec, args.include_ids)) continue;
    if (auto record = catalog.find_by_id(spec.model_id)) inputs.add_model(args.model_cache, *record);
  }
  return inputs;
}

}  // namespace

Result<BaselineManifest> read_kalimbor_manifest(const CliArgs& args) {
  const std::string manifest_text_path = path_text(args.manifest_path);
  auto text = read_manifest_text(args.manifest_path, manifest_text_path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto manifest = parse_baseline_manifest(*text);
  if (manifest && manifest->probes.size() > kMaxManifestProbes) {
    manifest = make_error(fmt::format("the manifest lists {} probes; a run takes at most {}",
                                      manifest->probes.size(), kMaxManifestProbes),
                          ErrorKind::kInvalidInput);
  }
  if (!manifest) {
    return std::unexpected(manifest.error().with_context(fmt::format("Failed to parse manifest {}", manifest_text_path)));
  }
  // The overrides change digests, never paths: the built-in catalog names
  // the files before the override file is read.
  ZARVO_TRY(check_report_output(args.output_json, pass_inputs(args, *manifest, ai::ModelCatalog::built_in()),
                                report_kind()));
  return manifest;
}

Status run_kalimbor_pass(const CliArgs& args, const BaselineManifest& manifest, const ai::ModelCatalog& catalog) {
  ZARVO_ASSIGN_OR_RETURN(const storage::ReportTarget target,
                         check_report_output(args.output_json, pass_inputs(args, manifest, catalog), report_kind()));
  const std::string manifest_text_path = path_text(args.manifest_path);
  (void)run_startup_probe();  // only its effect on the process-wide status matters
  BaselineReport report;
  report.hal_probe_status = ai::hardware::get_hal_probe_status();
  bool any_missing = false;
  bool ids_shown = false;
  if (auto line = unmatched_include_line(manifest, args.include_ids)) base::print_console_error_line(*line);
  if (auto line = missing_cache_line(args, manifest)) base::print_console_error_line(*line);
  for (const ProbeSpec& spec : manifest.probes) {
    report.probes.push_back(build_probe_report(args, manifest, catalog, spec));
    if (auto line = probe_verdict_line(report.probes.back(), ids_shown)) base::print_console_error_line(*line);
    if (auto line = dimension_mismatch_line(report.probes.back())) base::print_console_error_line(*line);
    any_missing = any_missing || report.probes.back().status == ProbeStatus::kMissingBundle;
  }
  report.schema_version = manifest.schema_version;
  report.generated_at_unix_ms = unix_millis_now();
  report.zarvo_models_revision = catalog.source().revision;
  report.digest_overrides = overridden_digest_paths(ai::ModelCatalog::built_in(), catalog);
  report.manifest_path = manifest_text_path;
  report.model_cache = path_text(args.model_cache);
  report.verify_sha = args.verify_sha;
  report.catalog_only = args.catalog_only;
  report.emit_vectors = args.emit_vectors;
  const std::string bytes = json::dump(report.to_json(), 2);
  if (Status written = write_report_file(target, bytes); !written) return written;
  base::print_result_line(fmt::format("kalimbor wrote {}", path_text(args.output_json)));
  if (args.fail_on_missing && any_missing) return make_error(kBundlesMissing);
  return ok();
}

Status run_kalimbor(const CliArgs& args, const ai::ModelCatalog& catalog) {
  ZARVO_ASSIGN_OR_RETURN(BaselineManifest manifest, read_kalimbor_manifest(args));
  return run_kalimbor_pass(args, manifest, catalog);
}

int kalimbor_main(std::span<const std::string> args) {
  return finish_program<CliArgs>("kalimbor", parse_kalimbor_args(args), kKalimborUsage, [](const CliArgs& parsed) -> Status {
    // The command line and the manifest are checked before the catalog is
    // read, so a mistyped path is refused alone, not after the digest
    // override file's warnings.
    ZARVO_ASSIGN_OR_RETURN(BaselineManifest manifest, read_kalimbor_manifest(parsed));
    auto catalog = model_store::model_store_catalog();
    if (!catalog) return std::unexpected(catalog.error());
    return run_kalimbor_pass(parsed, manifest, **catalog);
  });
}

}  // namespace zarvo::eval
