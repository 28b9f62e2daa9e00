// kalimbor, the model baseline bench: checks each manifest probe's catalog
// model in a model cache, runs it through its runtime probe and writes one
// JSON report.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "ai/model_catalog.h"
#include "base/result.h"
#include "eval/baseline_manifest.h"
#include "eval/baseline_report.h"

namespace zarvo::eval {

inline constexpr char kKalimborUsage[] =
    "Usage: kalimbor --manifest <path> --model-cache <dir> --output-json <path> [--include ids] [--verify-sha] "
    "[--catalog-only] [--fail-on-missing] [--emit-vectors]";
// A probe entry's error leads with this text and goes on with the catalog's ids.
inline constexpr char kModelNotInCatalog[] = "Model id not found in the model catalog";
inline constexpr char kBundleNotReady[] = "Model bundle is incomplete or failed checksum validation";
inline constexpr char kBundlesMissing[] = "One or more selected model bundles are missing";

struct CliArgs {
  // "--version" was asked for: nothing else is set.
  bool version = false;
  std::filesystem::path manifest_path;
  std::filesystem::path model_cache;
  std::filesystem::path output_json;
  std::optional<IncludeSet> include_ids;
  bool verify_sha = false;
  bool catalog_only = false;
  bool fail_on_missing = false;
  bool emit_vectors = false;
};

// Nothing (no value) when help was asked for; the caller prints the usage.
Result<std::optional<CliArgs>> parse_kalimbor_args(std::span<const std::string> args);

// Never fails: every probe problem becomes the entry's status and error.
ProbeReport build_probe_report(const CliArgs& args, const BaselineManifest& manifest, const ai::ModelCatalog& catalog,
                               const ProbeSpec& spec);

// The checks of the command line, before the catalog is read: the manifest
// is read and parsed (refused with more than kMaxManifestProbes probes), and
// the report path is refused when it is the manifest, the digest override
// file, a file of a selected probe's model or lies in its model folder, or
// is anything but an earlier kalimbor report.
Result<BaselineManifest> read_kalimbor_manifest(const CliArgs& args);

// Whether `text` is a kalimbor report (its identifying members).
bool is_baseline_report_text(std::string_view text);

// The pass after read_kalimbor_manifest: the report path checked again with
// `catalog`'s files; then the start-up probe, one entry per probe, the report written and "kalimbor wrote
// {}" printed. `catalog` is the model store's catalog (digest overrides
// applied). What the user asked for and the run found wrong is said on
// standard error, one line each, while the report and the exit status stay
// as they are: `--include` names that match no probe, a model cache that is
// no folder, each probe that failed or lacks files (the files by why) and
// each "ok" probe whose vectors are not `expectedDim` long.
Status run_kalimbor_pass(const CliArgs& args, const BaselineManifest& manifest, const ai::ModelCatalog& catalog);

// read_kalimbor_manifest, then run_kalimbor_pass.
Status run_kalimbor(const CliArgs& args, const ai::ModelCatalog& catalog);

int kalimbor_main(std::span<const std::string> args);

}  // namespace zarvo::eval
