// The baseline bench's report records and the model bundle checks that fill
// their file entries. Every key is always written; absent values as null.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/hardware/hal_status.h"
#include "ai/model_catalog.h"
#include "ai/model_config.h"

namespace zarvo::eval {

enum class ProbeStatus {
  kOk,
  kFailed,
  kMissingBundle,
  kSkippedCatalogOnly,
  kSkippedUnsupportedRuntime,
  kSkippedDisabled,
  kMissingCatalogEntry,
};
std::string_view probe_status_text(ProbeStatus status);

struct FileCheck {
  std::string relative_path;
  bool exists = false;
  bool is_file = false;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> expected_sha256;
  std::optional<std::string> actual_sha256;
  std::optional<bool> sha256_matches;

  // Present, a non-empty regular file, and not a known digest mismatch.
  bool passes() const;
  nlohmann::ordered_json to_json() const;
};

struct BundleReport {
  bool ready = false;
  FileCheck main;
  std::vector<FileCheck> additional;
  nlohmann::ordered_json to_json() const;
};

struct ProbeReport {
  std::string id;
  std::string model_id;
  std::optional<std::string> model_name;
  std::optional<std::string> model_type;
  std::string runtime;
  ProbeStatus status = ProbeStatus::kSkippedDisabled;
  std::optional<std::string> notes;
  std::optional<BundleReport> bundle;
  nlohmann::json metrics = nlohmann::json::object();  // keys sorted
  std::optional<std::string> error;
  nlohmann::ordered_json to_json() const;
};

struct BaselineReport {
  std::uint32_t schema_version = 0;
  std::uint64_t generated_at_unix_ms = 0;
  std::string zarvo_models_revision;
  // Catalog files whose expected digest came from the user's override file
  // rather than the catalog itself, sorted; a reader must know that a
  // "sha256Matches" of these vouches only for the user's own digest.
  std::vector<std::string> digest_overrides;
  std::string manifest_path;
  std::string model_cache;
  bool verify_sha = false;
  bool catalog_only = false;
  bool emit_vectors = false;
  ai::hardware::HalProbeStatus hal_probe_status;
  std::vector<ProbeReport> probes;
  nlohmann::ordered_json to_json() const;
};

// Read size of the digest loop; one buffer reused for the whole file.
inline constexpr std::size_t kShaChunkBytes = 256 * 1024;

// Never fails: a missing, odd or unreadable file shows in the values. Only
// regular files are hashed, and only with `verify_sha`.
FileCheck check_file(const std::filesystem::path& model_cache, std::string_view relative_path,
                     const std::optional<std::string>& expected_sha256, bool verify_sha);
BundleReport check_bundle(const std::filesystem::path& model_cache, const ai::ModelConfig& record,
                          const ai::ModelCatalog& catalog, bool verify_sha);

// Relative paths (main and auxiliary files) whose expected digest in `used`
// differs from the one in `base`, sorted and without repeats.
std::vector<std::string> overridden_digest_paths(const ai::ModelCatalog& base, const ai::ModelCatalog& used);

}  // namespace zarvo::eval
