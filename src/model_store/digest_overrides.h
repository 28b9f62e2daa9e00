// Digest overrides: a JSON file, named by ZARVO_MODEL_DIGEST_OVERRIDES, that
// maps catalog relative paths to SHA-256 digests and replaces the catalog's
// own digests for those files. This is how a user's own model files (and
// the demo's generated stand-ins) get verified loads.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/model_catalog.h"
#include "base/result.h"

namespace zarvo::model_store {

inline constexpr char kDigestOverridesVariable[] = "ZARVO_MODEL_DIGEST_OVERRIDES";

using DigestOverrides = std::map<std::string, std::string, std::less<>>;

// The file's object of path -> digest. Any other shape, or a value that is
// not 64 hexadecimal digits, is an error naming the file. Digits are kept in
// lower case, the form the comparison expects.
Result<DigestOverrides> read_digest_overrides(const std::filesystem::path& file);

// `catalog` with every overridden digest replaced (main files, auxiliary
// files and the shot-boundary file published beside the catalog, whose path
// is "transnetv2.onnx"). A path that names no file of the catalog is an
// error: it would silently verify nothing. Logs nothing: the warning comes
// when a file is checked against one of these digests
// (note_digest_check).
Result<ai::ModelCatalog> apply_digest_overrides(const ai::ModelCatalog& catalog,
                                                const DigestOverrides& overrides);

// The catalog the model store is given at start-up: `base`, overridden by
// the file the variable names when it is set and not empty. Any problem with
// that file is an error the caller must report, never skipped. The
// overrides it read are kept for note_digest_check.
Result<std::shared_ptr<const ai::ModelCatalog>> model_store_catalog(
    const ai::ModelCatalog& base = ai::ModelCatalog::built_in(),
    const std::function<std::optional<std::string>(const char*)>& env = nullptr);

// Said by every check of a model file's digest, before it hashes `file`
// against `expected`: when the digest is the one the start-up override file
// gave that file (its path in the models folder ends with the override's
// relative path), "Model file {} is verified against an overriding digest
// {}" is logged as a warning, once per file and process. A run thus warns of
// the files it opens, not of every entry of the override file.
void note_digest_check(const std::filesystem::path& file, std::string_view expected);

}  // namespace zarvo::model_store
