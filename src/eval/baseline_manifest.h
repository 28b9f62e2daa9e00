// The baseline bench's manifest: which catalog models to probe and with which
// runtime. Records read in object or array form by the strict JSON reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"

namespace zarvo::eval {

struct ProbeSpec {
  std::string id;
  std::string model_id;
  std::string runtime;
  std::optional<bool> enabled;
  std::optional<std::uint64_t> expected_dim;
  std::optional<std::string> sample_text;
  std::optional<std::uint64_t> warm_iterations;
  std::optional<double> audio_seconds;
  std::optional<std::string> onnx_file;
  std::optional<std::string> notes;
};

struct BaselineManifest {
  std::uint32_t schema_version = 0;
  std::optional<std::uint64_t> default_warm_iterations;
  std::vector<ProbeSpec> probes;
};

using IncludeSet = std::unordered_set<std::string>;

// The most probes a manifest may list. Every selected probe checks a model's
// files and loads it, seconds to minutes each, and the catalog holds a few
// dozen models: a real manifest lists far fewer, while a longer one only
// makes a report and a standard error of the same few lines many times over.
inline constexpr std::size_t kMaxManifestProbes = 1024;

// The whole manifest or the first error, positioned " at line L column C".
Result<BaselineManifest> parse_baseline_manifest(std::string_view text);

// Whether a run goes on to check and probe `probe`: with an include set, the
// set alone decides (by id, then model id); without one, `enabled`.
bool selected_probe(const ProbeSpec& probe, const std::optional<IncludeSet>& include_ids);

// The probe's own count when present (0 included), else the manifest's, else 3.
std::uint64_t warm_iteration_count(const ProbeSpec& probe, std::optional<std::uint64_t> default_warm_iterations);

}  // namespace zarvo::eval
