// A list of ModelConfig records plus the digests of their auxiliary files.
// The built-in one is compiled in; tests and the model store may be handed
// another (for example one whose URLs point at a loopback hub).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/model_config.h"

namespace zarvo::ai {

// Where the catalog's files are published: every URL is
// "{endpoint}/{repository}/resolve/{revision}/{repository path}".
struct CatalogSource {
  std::string endpoint;    // an HTTPS origin, no trailing "/"
  std::string repository;  // "owner/name"
  std::string revision;    // 40 lowercase hexadecimal characters
};

std::string catalog_url(const CatalogSource& source, std::string_view repository_path);

// A model file on the catalog's hub that is not a record of the catalog: the
// code that uses it fetches it on first use (the shot-boundary model). Its
// digest takes the digest override file's value like any catalog file.
struct HubFileSource {
  std::string repository;  // "owner/name"
  std::string revision;    // a branch name or a commit
  std::string path;        // inside the repository, and the file's name in the models folder
  std::string sha256;      // lower-case hexadecimal
};

class ModelCatalog {
 public:
  // An auxiliary digest that applies only to records with a given id (the
  // same local path names different files on different platforms).
  struct RecordDigest {
    std::string path;
    std::string record_id;
    std::string sha256;
  };

  ModelCatalog(CatalogSource source, std::vector<ModelConfig> models,
               std::map<std::string, std::string, std::less<>> auxiliary_digests,
               std::vector<RecordDigest> record_digests = {},
               std::optional<HubFileSource> shot_boundary_model = std::nullopt);

  // The compiled-in catalog of this build.
  static const ModelCatalog& built_in();

  const CatalogSource& source() const { return source_; }
  // The TransNet V2 file, published beside the catalog; none in catalogs
  // that do not name one.
  const std::optional<HubFileSource>& shot_boundary_model() const { return shot_boundary_model_; }
  const std::vector<ModelConfig>& records() const { return models_; }
  // A caller-owned copy of every record, in catalog order.
  std::vector<ModelConfig> models() const { return models_; }

  // Exact id match; records without an id never match.
  std::optional<ModelConfig> find_by_id(std::string_view id) const;
  // The first record of `type` in catalog order.
  std::optional<ModelConfig> first_of_type(ModelType type) const;

  // Expected digest of an auxiliary file. Depends on the path alone, except
  // for record-bound entries, which need the record's id to match. Main-file
  // paths have none here (their digest is the record's sha256).
  std::optional<std::string> additional_file_sha256(const ModelConfig& record,
                                                    std::string_view relative_path) const;

  // The digest tables as given, for code that derives another catalog.
  const std::map<std::string, std::string, std::less<>>& auxiliary_digests() const {
    return auxiliary_digests_;
  }
  const std::vector<RecordDigest>& record_digests() const { return record_digests_; }

 private:
  CatalogSource source_;
  std::vector<ModelConfig> models_;
  std::map<std::string, std::string, std::less<>> auxiliary_digests_;
  std::vector<RecordDigest> record_digests_;
  std::optional<HubFileSource> shot_boundary_model_;
};

}  // namespace zarvo::ai
