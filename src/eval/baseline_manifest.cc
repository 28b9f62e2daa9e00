/*
 * Turns manifest text into a BaselineManifest and settles two questions for each probe: whether it
 * is selected and how many warm runs it gets. The same strict record options apply to the top
 * level and to each entry of "probes", so an unknown key fails the parse at either depth. Parsing
 * checks the shape only: the schema version, the runtime names and the number of probes are stored
 * unjudged.
 */
#include "eval/baseline_manifest.h"

#include "base/json/reader.h"

namespace zarvo::eval {
namespace {

// A misspelt key would otherwise be skipped and its setting silently not
// applied: every key must be one the record knows.
constexpr json::RecordOptions kStrictRecord{.deny_unknown_fields = true};

}  // namespace

json::ReadStatus read_json(json::ValueReader& reader, ProbeSpec& out) {
  return reader.read_record("ProbeSpec", out, [](json::ObjectReader& r, ProbeSpec& p) {
    r.field("id", p.id);
    r.field("modelId", p.model_id);
    r.field("runtime", p.runtime);
    r.optional("enabled", p.enabled);
    r.optional("expectedDim", p.expected_dim);
    r.optional("sampleText", p.sample_text);
    r.optional("warmIterations", p.warm_iterations);
    r.optional("audioSeconds", p.audio_seconds);
    r.optional("onnxFile", p.onnx_file);
    r.optional("notes", p.notes);
  }, kStrictRecord);
}

Result<BaselineManifest> parse_baseline_manifest(std::string_view text) {
  BaselineManifest manifest;
  auto status = json::read_text(text, [&manifest](json::ValueReader& v) {
    return v.read_record("BaselineManifest", manifest, [](json::ObjectReader& r, BaselineManifest& m) {
      r.field("schemaVersion", m.schema_version);
      r.optional("defaultWarmIterations", m.default_warm_iterations);
      r.field("probes", m.probes);
    }, kStrictRecord);
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return manifest;
}

bool selected_probe(const ProbeSpec& probe, const std::optional<IncludeSet>& include_ids) {
  // Presence of the set decides, not its content: an empty set selects nothing, while a listed
  // probe runs even with enabled false.
  if (!include_ids) return probe.enabled.value_or(true);
  return include_ids->contains(probe.id) || include_ids->contains(probe.model_id);
}

std::uint64_t warm_iteration_count(const ProbeSpec& probe, std::optional<std::uint64_t> default_warm_iterations) {
  if (probe.warm_iterations) return *probe.warm_iterations;
  if (default_warm_iterations) return *default_warm_iterations;
  return 3;
}

}  // namespace zarvo::eval
