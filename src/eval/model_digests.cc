/*
 * Hashes a model's cached files and returns a single error describing those whose SHA-256 differs
 * from the catalog's expected digest. Files without an expected digest, or not present as regular
 * files, are skipped, so ok means that no mismatch was found, not that the bundle is complete.
 */
#include "eval/model_digests.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "model_store/checksum.h"
#include "model_store/digest_overrides.h"
#include "model_store/file_system.h"

namespace zarvo::eval {

Status check_model_digests(const std::filesystem::path& cache, const ai::ModelConfig& record,
                           const ai::ModelCatalog& catalog) {
  // The catalog given may carry override digests: its own record counts.
  const std::optional<ai::ModelConfig> own = record.id ? catalog.find_by_id(*record.id) : std::nullopt;
  // A reference into `own`, which must therefore outlive it. The caller's record is used when it
  // has no id or the catalog does not know the id.
  const ai::ModelConfig& used = own ? *own : record;
  const std::string model = used.id ? *used.id : used.name;
  struct File {
    std::string relative;
    std::optional<std::string> sha256;
  };
  std::vector<File> files{{used.filename, used.sha256}};
  for (const ai::AdditionalFile& aux : used.additional_files) {
    files.push_back({aux.path, catalog.additional_file_sha256(used, aux.path)});
  }
  const auto fs = model_store::real_file_system();
  std::vector<model_store::DigestMismatch> mismatches;
  for (const File& f : files) {
    if (!f.sha256) continue;
    const std::filesystem::path path = cache / f.relative;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    model_store::note_digest_check(path, *f.sha256);
    // A hashing failure returns at once, whereas mismatches are collected so that one message can
    // cover several files.
    ZARVO_ASSIGN_OR_RETURN(std::string actual, model_store::sha256_of_file(*fs, path));
    if (actual != *f.sha256) mismatches.push_back({f.relative, model, *f.sha256, std::move(actual)});
  }
  if (mismatches.empty()) return ok();
  std::optional<std::string> overrides_file;
  // An empty variable counts as unset. Its value only feeds the message.
  if (const char* named = std::getenv(model_store::kDigestOverridesVariable); named != nullptr && *named != '\0') {
    overrides_file = named;
  }
  return make_error(model_store::digest_mismatch_text(cache, mismatches, overrides_file, {}), ErrorKind::kInvalidInput);
}

}  // namespace zarvo::eval
