// Reading, checking and extracting a staged derived ingestion package so a
// run can take its audio segments and frames instead of decoding the video.
// A broken package never fails a run: it just is not used.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "records/derived_package.h"
#include "records/ingestion_options.h"

namespace zarvo::ingestion::worker {

// The manifest entry is read into memory at most this large.
inline constexpr std::uint64_t kMaxManifestBytes = 16u << 20;

// 64 lower-case hex digits of the file's SHA-256.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

Result<records::DerivedIngestionPackage> read_manifest(const std::filesystem::path& path);
// A "manifest.json" beside the package wins over the archive's own entry.
Result<records::DerivedIngestionPackage> read_manifest_for_package_path(
    const std::filesystem::path& package_path);

// Regular file of the manifest's size and digest.
bool artifact_file_matches(const std::filesystem::path& path,
                           const records::DerivedArtifact& artifact);

// "{dir}/.tmp-{stem}-{uuid}.{extension}" beside the target.
std::filesystem::path unique_temp_path(const std::filesystem::path& target,
                                       std::string_view extension);

// Renames the temporary file into place; losing the race to an identical
// resolution counts as success.
Status finalize_temp_output(const std::filesystem::path& temp, const std::filesystem::path& target);

// Extracts the artifacts that are not yet in place. An entry is copied at
// most to its manifest size plus one byte, encrypted entries are refused, and
// a temporary file is removed after any failure.
Status materialize_missing_artifacts_from_zip(const std::filesystem::path& package_path,
                                              const std::filesystem::path& artifact_root,
                                              const std::vector<records::DerivedArtifact>& artifacts);

Status verify_package_artifacts(const std::filesystem::path& artifact_root,
                                const std::vector<records::DerivedArtifact>& artifacts);

// An error, no package (the provenance or manifest does not qualify), or the
// checked package with every artifact in place.
Result<std::optional<records::ResolvedDerivedIngestionPackage>> resolve_package_from_provenance(
    std::string_view provenance_json, std::string_view video_id,
    std::string_view source_fingerprint, const records::IngestionOptions& options);

// The newest staged package of the video that qualifies; never fails.
std::optional<records::ResolvedDerivedIngestionPackage> load_reusable_derived_package(
    db::DbPool& pool, std::string_view video_id, const std::filesystem::path& video_path,
    const records::IngestionOptions& options);

}  // namespace zarvo::ingestion::worker
