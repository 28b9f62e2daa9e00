/*
 * Looks up model records and file digests in a catalog held in memory. Searches are linear in
 * catalog order and return copies, so results do not depend on the catalog's lifetime. The static
 * ModelConfig functions forward to the built-in catalog.
 */
#include "ai/model_catalog.h"

#include <fmt/format.h>

namespace zarvo::ai {

std::string catalog_url(const CatalogSource& source, std::string_view repository_path) {
  // The parts are joined as given, without escaping or slash clean-up.
  return fmt::format("{}/{}/resolve/{}/{}", source.endpoint, source.repository, source.revision,
                     repository_path);
}

ModelCatalog::ModelCatalog(CatalogSource source, std::vector<ModelConfig> models,
                           std::map<std::string, std::string, std::less<>> auxiliary_digests,
                           std::vector<RecordDigest> record_digests,
                           std::optional<HubFileSource> shot_boundary_model)
    : source_(std::move(source)),
      models_(std::move(models)),
      auxiliary_digests_(std::move(auxiliary_digests)),
      record_digests_(std::move(record_digests)),
      shot_boundary_model_(std::move(shot_boundary_model)) {}

std::optional<ModelConfig> ModelCatalog::find_by_id(std::string_view id) const {
  for (const ModelConfig& m : models_) {
    // The first match wins; nothing here rejects duplicate ids.
    if (m.id && *m.id == id) return m;
  }
  return std::nullopt;
}

std::optional<ModelConfig> ModelCatalog::first_of_type(ModelType type) const {
  for (const ModelConfig& m : models_) {
    if (m.model_type == type) return m;
  }
  return std::nullopt;
}

std::optional<std::string> ModelCatalog::additional_file_sha256(
    const ModelConfig& record, std::string_view relative_path) const {
  bool record_bound = false;
  for (const RecordDigest& d : record_digests_) {
    if (d.path != relative_path) continue;
    if (record.id && *record.id == d.record_id) return d.sha256;
    // The path belongs to other records so far, but a later entry may still match this one, so the
    // loop goes on.
    record_bound = true;
  }
  // A path with record-bound entries never falls back to the shared table. If it is bound only to
  // record "a", asking for record "b" gives nothing, even when the shared table lists that path.
  if (record_bound) return std::nullopt;
  auto it = auxiliary_digests_.find(relative_path);
  if (it == auxiliary_digests_.end()) return std::nullopt;
  return it->second;
}

std::vector<ModelConfig> ModelConfig::default_models() { return ModelCatalog::built_in().models(); }

std::optional<std::string> ModelConfig::additional_file_sha256(const ModelConfig& record,
                                                               std::string_view relative_path) {
  return ModelCatalog::built_in().additional_file_sha256(record, relative_path);
}

}  // namespace zarvo::ai
