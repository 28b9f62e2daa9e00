// The baseline bench's runtime probes: the dispatcher by runtime name and the
// pieces every probe's metrics share (dimension check, vector health, timing).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "eval/baseline_manifest.h"

namespace zarvo::eval {

inline constexpr char kDefaultSampleText[] = "A person walks through a doorway and places a bag on a table.";

// Metrics objects keep their keys sorted (nlohmann::json is map-backed).
using Metrics = nlohmann::json;

// A metrics value, or nothing for a runtime that only has its files checked.
using ProbeOutcome = Result<std::optional<Metrics>>;

ProbeOutcome run_runtime_probe(const ProbeSpec& entry, const BaselineManifest& manifest,
                               const std::filesystem::path& model_path, bool emit_vectors);

Metrics dim_status(std::optional<std::uint64_t> expected, std::uint64_t actual);
std::string sample_text(const ProbeSpec& entry);
// "dim", "norm" (single-precision sum from -0.0, null when not finite) and
// "finiteCount".
Metrics vector_health(std::span<const float> vector, std::optional<std::uint64_t> expected_dim);
// Single-precision values widened exactly; NaN and infinities become null.
Metrics f32_number(float value);
Metrics f32_array(std::span<const float> values);
// Whole milliseconds, rounded down.
std::uint64_t whole_millis(std::chrono::steady_clock::duration elapsed);

// The probes, each building its own engine from the files beside `model_path`.
Result<Metrics> probe_embedding(const ProbeSpec& entry, const BaselineManifest& manifest,
                                const std::filesystem::path& model_path, bool emit_vectors);
Result<Metrics> probe_embedding_onnx(std::optional<std::uint64_t> default_warm_iterations, const ProbeSpec& entry,
                                     const std::filesystem::path& model_path, bool emit_vectors);
Result<Metrics> probe_whisper(const ProbeSpec& entry, const std::filesystem::path& model_path);
Result<Metrics> probe_face_detection(const std::filesystem::path& model_path);
Result<Metrics> probe_face_recognition(const ProbeSpec& entry, const std::filesystem::path& model_path);
Result<Metrics> probe_siglip(std::optional<std::uint64_t> default_warm_iterations, const ProbeSpec& entry,
                             const std::filesystem::path& model_path, bool emit_vectors);
Result<Metrics> probe_clap(std::optional<std::uint64_t> default_warm_iterations, const ProbeSpec& entry,
                           const std::filesystem::path& model_path, bool emit_vectors);

}  // namespace zarvo::eval
