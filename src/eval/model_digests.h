// The digest check of a model's files in a model cache, made before a
// program reads them, as the ingestion does: a file that is not the one its
// digest (the catalog's, or an override's) names is never used.
#pragma once

#include <filesystem>

#include "ai/model_catalog.h"
#include "base/result.h"

namespace zarvo::eval {

// Every file of `record` under `cache` that `catalog` gives a digest for
// and that is present, hashed; all that do not match are named in one
// error with both digests and the override entries that would accept them.
// Missing files are left to the caller's own checks.
Status check_model_digests(const std::filesystem::path& cache, const ai::ModelConfig& record,
                           const ai::ModelCatalog& catalog);

}  // namespace zarvo::eval
