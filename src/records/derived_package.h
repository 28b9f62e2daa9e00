// A derived ingestion package: a zip of audio segments and still frames made
// from one video elsewhere, described by its manifest, and the resolved form
// a run keeps once the package was checked and its files put in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "records/ingestion_options.h"

namespace zarvo::records {

struct DerivedSourceMedia {
  std::string video_id;
  std::optional<std::string> file_name;
  std::string source_fingerprint;
  std::int64_t original_size_bytes = 0;
  std::optional<double> duration_seconds;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

struct DerivedMoment {
  std::string moment_id;
  double start_seconds = 0;
  std::optional<double> end_seconds;
  std::vector<std::string> task_families;
};

struct DerivedArtifact {
  std::string artifact_id;
  std::string role;  // "audio_segment", "visual_frame", others carried
  std::string relative_path;
  std::string media_type;
  std::vector<std::string> task_families;
  std::string moment_id;
  double start_seconds = 0;
  std::optional<double> end_seconds;
  std::int64_t size_bytes = 0;  // negative counts as 0
  std::string sha256;           // lower-case hex; compared byte for byte
  std::optional<std::string> codec;
  std::optional<std::string> profile;

  std::uint64_t expected_size() const {
    return size_bytes < 0 ? 0 : static_cast<std::uint64_t>(size_bytes);
  }
};

struct DerivedTaskBatch {
  std::string task_family;
  std::string model_family;
  std::string execution;
  std::vector<std::string> moment_ids;
  std::vector<std::string> artifact_ids;
};

struct DerivedIngestionPackage {
  std::uint32_t package_version = 0;
  std::string package_id;
  std::int64_t created_at_ms = 0;
  DerivedSourceMedia source;
  std::vector<DerivedMoment> moments;
  std::vector<DerivedArtifact> artifacts;
  std::vector<DerivedTaskBatch> task_batches;
  std::vector<std::string> cloud_executable_task_families;
  std::vector<std::string> deferred_task_families;
  bool local_reuse_supported = false;
};

// Strict: every top-level key required, duplicates and wrong types refused,
// unknown keys ignored.
Result<DerivedIngestionPackage> parse_derived_manifest(std::string_view text);

// A relative path made of plain names: none for blank text, an absolute
// path, a ".." anywhere or a leading "." segment. Later "." segments,
// repeated and trailing separators are dropped.
std::optional<std::filesystem::path> safe_relative_path(std::string_view text);

// The task families the options ask for, sorted, without duplicates.
std::set<std::string> requested_task_families(const IngestionOptions& options);

// Some moment starts at the requested start (within 0.01 s) and ends at the
// requested end (the time range's, else the source duration), or is open
// when there is no usable end.
bool package_covers_requested_range(const DerivedIngestionPackage& manifest,
                                    const IngestionOptions& options);

// An audio segment for "transcription"/"soundSearch" or a visual frame for
// "visualSearch" that the run asks for; the manifest alone decides.
bool package_has_reusable_artifact_for_requested_tasks(
    const std::vector<DerivedArtifact>& artifacts, const IngestionOptions& options);

struct ResolvedDerivedArtifact {
  DerivedArtifact artifact;
  std::filesystem::path path;  // absolute
};

// Immutable once resolved; kept by the run that resolved it.
struct ResolvedDerivedIngestionPackage {
  DerivedIngestionPackage manifest;
  std::filesystem::path artifact_root;
  std::string package_path;
  std::string package_sha256;

  // The artifact's file when it is a regular file of the manifest's size; no
  // digest is computed.
  std::optional<std::filesystem::path> artifact_path_if_available(
      const DerivedArtifact& artifact) const;
  std::optional<ResolvedDerivedArtifact> audio_artifact_for_task(std::string_view family) const;
  std::vector<ResolvedDerivedArtifact> visual_frame_artifacts_for_task(
      std::string_view family) const;
  bool has_visual_frames_for_task(std::string_view family) const;
};

}  // namespace zarvo::records
