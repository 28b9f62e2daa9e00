/*
 * Checks model files on disk against the catalog's expected digests and turns those checks,
 * together with the probe results, into an ordered JSON report. check_file fills one FileCheck,
 * check_bundle joins the main and auxiliary files into one ready flag, and each record's to_json
 * nests the JSON of the records it holds. Trouble with a file is stored as a value instead of
 * being returned as an error, so a report can still be built for an incomplete cache.
 * overridden_digest_paths stands apart from that path and compares two catalogs without touching
 * the disk.
 */
#include "eval/baseline_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "ai/model_type.h"
#include "base/hash.h"
#include "model_store/digest_overrides.h"

namespace zarvo::eval {
namespace {

using ordered = nlohmann::ordered_json;

// Tests presence, not the value: an optional holding false or 0 is written as false or 0, and only
// an empty one becomes null.
template <typename T>
ordered or_null(const std::optional<T>& value) {
  return value ? ordered(*value) : ordered(nullptr);
}

// Metrics are kept sorted while probes build them; the report tree keeps
// insertion order, so copy them over key by key.
ordered to_ordered(const nlohmann::json& value) {
  // Recursion rebuilds nested objects as well, so keys inside metrics keep the sorted order they
  // arrive in at every depth.
  if (value.is_object()) {
    ordered out = ordered::object();
    for (const auto& [key, item] : value.items()) out[key] = to_ordered(item);
    return out;
  }
  if (value.is_array()) {
    ordered out = ordered::array();
    for (const auto& item : value) out.push_back(to_ordered(item));
    return out;
  }
  // Each number is read as its own stored type, because a 64-bit count passed through double would
  // lose exactness above 2^53. Null ends up in the default branch.
  switch (value.type()) {
    case nlohmann::json::value_t::number_unsigned: return ordered(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return ordered(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return ordered(value.get<double>());
    case nlohmann::json::value_t::boolean: return ordered(value.get<bool>());
    case nlohmann::json::value_t::string: return ordered(value.get<std::string>());
    default: return ordered(nullptr);
  }
}

// Folds only A to Z, so hex digests such as "AB12" and "ab12" compare equal whatever the locale.
// The size test comes first because the loop indexes both views by the length of `a`.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// SHA-256 of the file in 256 KiB reads; nothing when it cannot be opened or a
// read fails part way (a partial digest would look like a mismatch).
std::optional<std::string> hash_regular_file(const std::filesystem::path& path) {
  // The loop below is left only by break so that the close after it is reached; a return added
  // inside it would leak the descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  base::Hasher hasher(base::HashAlgorithm::kSha256);
  std::vector<char> buffer(kShaChunkBytes);
  std::optional<std::string> digest;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // An interrupted read has consumed nothing, so retrying continues the digest at the same
    // offset. Other errors leave `digest` empty.
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Zero means end of file, the one place where the digest is set. An empty file therefore still
    // gets a digest, that of zero bytes.
    if (n == 0) {
      digest = hasher.finish_hex();
      break;
    }
    // Hash only the `n` bytes just read: after a short read the rest of the buffer still holds
    // older data. With full reads, a 300 KiB file arrives as 262144 bytes and then 45056.
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return digest;
}

}  // namespace

std::string_view probe_status_text(ProbeStatus status) {
  // There is no default label, so compilers can warn when an enumerator lacks a text. The return
  // after the switch handles values outside the enumeration.
  switch (status) {
    case ProbeStatus::kOk: return "ok";
    case ProbeStatus::kFailed: return "failed";
    case ProbeStatus::kMissingBundle: return "missing_bundle";
    case ProbeStatus::kSkippedCatalogOnly: return "skipped_catalog_only";
    case ProbeStatus::kSkippedUnsupportedRuntime: return "skipped_unsupported_runtime";
    case ProbeStatus::kSkippedDisabled: return "skipped_disabled";
    case ProbeStatus::kMissingCatalogEntry: return "missing_catalog_entry";
  }
  return "failed";
}

// Comparing against an optional holding false makes an empty `sha256_matches` pass: a digest that
// was not checked does not block the file, while a checked mismatch does.
bool FileCheck::passes() const {
  return exists && is_file && size_bytes && *size_bytes > 0 && sha256_matches != std::optional<bool>(false);
}

// Keys are written in the order of these assignments, so moving a line changes the report's
// layout.
ordered FileCheck::to_json() const {
  ordered out = ordered::object();
  out["relativePath"] = relative_path;
  out["exists"] = exists;
  out["isFile"] = is_file;
  out["sizeBytes"] = or_null(size_bytes);
  out["expectedSha256"] = or_null(expected_sha256);
  out["actualSha256"] = or_null(actual_sha256);
  out["sha256Matches"] = or_null(sha256_matches);
  return out;
}

ordered BundleReport::to_json() const {
  ordered out = ordered::object();
  out["ready"] = ready;
  out["main"] = main.to_json();
  // Creates the array up front; otherwise a bundle without additional files would lack the key
  // altogether.
  out["additional"] = ordered::array();
  for (const FileCheck& file : additional) out["additional"].push_back(file.to_json());
  return out;
}

ordered ProbeReport::to_json() const {
  ordered out = ordered::object();
  out["id"] = id;
  out["modelId"] = model_id;
  out["modelName"] = or_null(model_name);
  out["modelType"] = or_null(model_type);
  out["runtime"] = runtime;
  out["status"] = probe_status_text(status);
  out["notes"] = or_null(notes);
  out["bundle"] = bundle ? bundle->to_json() : ordered(nullptr);
  // Metrics that are not an object are written as {}, not null.
  out["metrics"] = to_ordered(metrics.is_object() ? metrics : nlohmann::json::object());
  out["error"] = or_null(error);
  return out;
}

ordered BaselineReport::to_json() const {
  ordered out = ordered::object();
  out["schemaVersion"] = schema_version;
  out["generatedAtUnixMs"] = generated_at_unix_ms;
  out["zarvoModelsRevision"] = zarvo_models_revision;
  out["digestOverrides"] = ordered::array();
  for (const std::string& path : digest_overrides) out["digestOverrides"].push_back(path);
  out["manifestPath"] = manifest_path;
  out["modelCache"] = model_cache;
  out["verifySha"] = verify_sha;
  out["catalogOnly"] = catalog_only;
  out["emitVectors"] = emit_vectors;
  out["halProbeStatus"] = hal_probe_status.to_json();
  out["probes"] = ordered::array();
  for (const ProbeReport& probe : probes) out["probes"].push_back(probe.to_json());
  return out;
}

FileCheck check_file(const std::filesystem::path& model_cache, std::string_view relative_path,
                     const std::optional<std::string>& expected_sha256, bool verify_sha) {
  FileCheck check;
  check.relative_path = std::string(relative_path);
  check.expected_sha256 = expected_sha256;
  const std::filesystem::path path = model_cache / std::filesystem::path(std::string(relative_path));
  std::error_code ec;
  // Follows symbolic links, so a link counts as its target and a dangling link as missing. The
  // error_code overload reports failure without throwing, and a failed lookup leaves `exists`
  // false.
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(status)) {
    check.exists = true;
    check.is_file = std::filesystem::is_regular_file(status);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) check.size_bytes = static_cast<std::uint64_t>(info.st_size);
  }
  if (!check.exists) check.size_bytes.reset();
  // The digest is computed even when none is expected, so the report can show it; `sha256_matches`
  // then stays null.
  if (verify_sha && check.is_file) {
    if (expected_sha256) model_store::note_digest_check(path, *expected_sha256);
    check.actual_sha256 = hash_regular_file(path);
  }
  if (verify_sha && expected_sha256) {
    // With an expected digest, a missing or unreadable file yields false here, not null, because
    // there is no actual digest to compare.
    check.sha256_matches = check.actual_sha256 && equal_ignoring_ascii_case(*check.actual_sha256, *expected_sha256);
  }
  return check;
}

BundleReport check_bundle(const std::filesystem::path& model_cache, const ai::ModelConfig& record,
                          const ai::ModelCatalog& catalog, bool verify_sha) {
  BundleReport report;
  report.main = check_file(model_cache, record.filename, record.sha256, verify_sha);
  bool ready = report.main.passes();
  for (const ai::AdditionalFile& file : record.additional_files) {
    FileCheck check =
        check_file(model_cache, file.path, catalog.additional_file_sha256(record, file.path), verify_sha);
    // The file has already been checked at this point, so the report lists later files even after
    // one fails. passes() has to be called before the move below.
    ready = ready && check.passes();
    report.additional.push_back(std::move(check));
  }
  report.ready = ready;
  return report;
}

std::vector<std::string> overridden_digest_paths(const ai::ModelCatalog& base, const ai::ModelCatalog& used) {
  std::set<std::string, std::less<>> paths;
  for (const ai::ModelConfig& record : used.records()) {
    const ai::ModelConfig* original = nullptr;
    for (const ai::ModelConfig& candidate : base.records()) {
      // Both fields must agree, and the first match wins. Two absent ids compare equal, so records
      // without an id are matched by filename alone.
      if (candidate.id == record.id && candidate.filename == record.filename) {
        original = &candidate;
        break;
      }
    }
    // A record the base catalog lacks has no digest of its own to override.
    if (original == nullptr) continue;
    if (record.sha256 != original->sha256) paths.insert(record.filename);
    for (const ai::AdditionalFile& file : record.additional_files) {
      // Each catalog is asked with its own record. A path shared by several records is kept once
      // by the set, which also supplies the sorted order of the result.
      if (used.additional_file_sha256(record, file.path) != base.additional_file_sha256(*original, file.path)) {
        paths.insert(file.path);
      }
    }
  }
  return {paths.begin(), paths.end()};
}

}  // namespace zarvo::eval
