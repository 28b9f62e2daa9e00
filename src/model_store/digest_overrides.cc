/*
 * Reads a JSON file of replacement digests, builds a catalog that carries them and remembers them
 * so later checks can warn. At start-up model_store_catalog finds the file name, then parses,
 * normalizes and applies the overrides, and publishes them to process-wide state only after all of
 * that succeeded. From then on note_digest_check consults that state under its mutex, from
 * whichever thread checks a file.
 */
#include "model_store/digest_overrides.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/json/reader.h"
#include "base/log.h"
#include "storage/file_io.h"

namespace zarvo::model_store {
namespace {

constexpr std::string_view kLogTarget = "zarvo::model_store::digests";

// Accepts exactly 64 hexadecimal digits and lowers A-F before the range test, so "AB..." is kept
// as "ab...". The checksum comparison is byte for byte against lowercase text, so an unlowered
// digest would never match.
std::optional<std::string> normalized_digest(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out += c;
  }
  return out;
}

// The overrides of the start-up catalog, and the files already warned of.
struct InUseOverrides {
  std::mutex mu;
  DigestOverrides overrides;        // guarded by mu
  std::set<std::string> warned;     // guarded by mu; "relative path" + " " + digest
};

InUseOverrides& in_use_overrides() {
  static InUseOverrides* kept = new InUseOverrides();  // never destroyed: read by any thread until exit
  return *kept;
}

// Whether `file` is the file `relative` names in some models folder.
bool is_models_file(const std::filesystem::path& file, std::string_view relative) {
  const std::string& text = file.native();
  if (!text.ends_with(relative)) return false;
  // Requires a whole path component. For "vad/a.onnx", the file "/m/vad/a.onnx" matches because
  // text[13 - 10 - 1] is '/', while "/m/xvad/a.onnx" does not. The equal-size test comes first
  // because the index would wrap below zero.
  return text.size() == relative.size() || text[text.size() - relative.size() - 1] == '/';
}

}  // namespace

void note_digest_check(const std::filesystem::path& file, std::string_view expected) {
  InUseOverrides& kept = in_use_overrides();
  std::lock_guard lock(kept.mu);
  for (const auto& [relative, digest] : kept.overrides) {
    // Both digest and path have to agree: the same digest expected for another file is no reason
    // to warn.
    if (digest != expected || !is_models_file(file, relative)) continue;
    // insert reports false for a pair already warned of. The digest is part of the key, so a
    // different override for the same path warns anew.
    if (!kept.warned.insert(relative + " " + digest).second) return;
    ZARVO_WARN(kLogTarget, "Model file {} is verified against an overriding digest {}", relative, digest);
    return;
  }
}

Result<DigestOverrides> read_digest_overrides(const std::filesystem::path& file) {
  auto text = storage::read_regular_file_bounded(file.native(), storage::kMaxModelTextFileBytes);
  if (!text) {
    return std::unexpected(text.error().with_context(
        fmt::format("Cannot read the model digest overrides {}", file.string())));
  }
  auto parsed = json::from_str<std::map<std::string, std::string>>(*text);
  if (!parsed) {
    return std::unexpected(parsed.error().with_context(
        fmt::format("Malformed model digest overrides {}", file.string())));
  }
  DigestOverrides overrides;
  for (const auto& [path, digest] : *parsed) {
    // One bad value rejects the whole file, so no override is dropped unnoticed.
    auto normal = normalized_digest(digest);
    if (!normal) {
      return make_errorf(ErrorKind::kParse,
                         "Malformed model digest overrides {}: the value for '{}' is not a "
                         "SHA-256 digest (64 hexadecimal digits)",
                         file.string(), path);
    }
    overrides.emplace(path, std::move(*normal));
  }
  return overrides;
}

Result<ai::ModelCatalog> apply_digest_overrides(const ai::ModelCatalog& catalog,
                                                const DigestOverrides& overrides) {
  // Collects the override paths that matched something; whatever is left over is reported as an
  // error at the end.
  std::set<std::string, std::less<>> used;
  // The edits go to copies, so the catalog passed in keeps its own digests.
  std::vector<ai::ModelConfig> models = catalog.models();
  auto auxiliary = catalog.auxiliary_digests();
  std::vector<ai::ModelCatalog::RecordDigest> record_bound;
  for (ai::ModelConfig& record : models) {
    if (auto it = overrides.find(record.filename); it != overrides.end()) {
      record.sha256 = it->second;
      used.insert(it->first);
    }
    for (const ai::AdditionalFile& aux : record.additional_files) {
      if (auto it = overrides.find(aux.path); it != overrides.end()) {
        // Auxiliary digests are keyed by path, so records sharing a file share the override, and a
        // path without a digest so far gains one.
        auxiliary[aux.path] = it->second;
        used.insert(it->first);
      }
    }
  }
  std::optional<ai::HubFileSource> shot_boundary = catalog.shot_boundary_model();
  // This file is not among the records, so it needs its own lookup; otherwise its override would
  // count as unknown.
  if (shot_boundary) {
    if (auto it = overrides.find(shot_boundary->path); it != overrides.end()) {
      shot_boundary->sha256 = it->second;
      used.insert(it->first);
    }
  }
  // An override of a path replaces its record-bound digests too.
  for (const auto& bound : catalog.record_digests()) {
    if (!overrides.contains(bound.path)) record_bound.push_back(bound);
  }
  for (const auto& [path, digest] : overrides) {
    if (!used.contains(path)) {
      return make_errorf(ErrorKind::kInvalidInput,
                         "Model digest override for '{}' names no file of the model catalog", path);
    }
  }
  return ai::ModelCatalog(catalog.source(), std::move(models), std::move(auxiliary),
                          std::move(record_bound), std::move(shot_boundary));
}

Result<std::shared_ptr<const ai::ModelCatalog>> model_store_catalog(
    const ai::ModelCatalog& base,
    const std::function<std::optional<std::string>(const char*)>& env) {
  std::optional<std::string> file;
  // A given `env` replaces the process environment entirely: when it returns nothing, getenv is
  // not asked.
  if (env) {
    file = env(kDigestOverridesVariable);
  } else if (const char* value = std::getenv(kDigestOverridesVariable)) {
    file = value;
  }
  if (!file || file->empty()) {
    InUseOverrides& kept = in_use_overrides();
    std::lock_guard lock(kept.mu);
    // Drops what an earlier call kept, so checks against the plain catalog do not warn.
    kept.overrides.clear();
    return std::make_shared<const ai::ModelCatalog>(base);
  }
  ZARVO_ASSIGN_OR_RETURN(auto overrides, read_digest_overrides(*file));
  ZARVO_ASSIGN_OR_RETURN(auto catalog, apply_digest_overrides(base, overrides));
  {
    InUseOverrides& kept = in_use_overrides();
    std::lock_guard lock(kept.mu);
    // Moved only now because apply_digest_overrides still needed the map, and because a failure
    // above must leave the kept overrides as they were.
    kept.overrides = std::move(overrides);
  }
  return std::make_shared<const ai::ModelCatalog>(std::move(catalog));
}

}  // namespace zarvo::model_store
