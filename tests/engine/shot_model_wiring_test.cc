// Where the production pipeline's shot-boundary model comes from: the file
// the engine's model catalog publishes on its hub, fetched on first use.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/console.h"
#include "base/hash.h"
#include "engine/ingestion_wiring.h"
#include "model_store/model_manager.h"
#include "support/files.h"
#include "support/loopback_hub.h"

namespace zarvo::engine {
namespace {

namespace fs = std::filesystem;

TEST(ShotModelWiringTest, ProductionSettingsComeFromTheEnginesCatalog) {
  // The built-in catalog names the file: a fresh install has a source.
  auto built_in = std::make_shared<model_store::ModelManager>(std::nullopt);
  const auto defaults = production_transnet_settings(built_in);
  EXPECT_FALSE(defaults.repo_id.empty());
  EXPECT_EQ(defaults.revision, "main");
  EXPECT_EQ(defaults.endpoint, ai::ModelCatalog::built_in().source().endpoint);
  EXPECT_EQ(defaults.sha256, ai::ModelCatalog::built_in().shot_boundary_model()->sha256);
  // Settings given to the wiring win; without a model store nothing is fetched.
  ProductionWiringSettings given;
  given.transnet.emplace();
  given.transnet->repo_id = "own/transnet";
  EXPECT_EQ(production_transnet_settings(built_in, given).repo_id, "own/transnet");
  EXPECT_TRUE(production_transnet_settings(nullptr).repo_id.empty());
}

TEST(ShotModelWiringTest, FreshInstallFetchesTheModelFromTheCatalogsHub) {
  testing::LoopbackHub hub;
  const std::string bytes = "transnet weights";
  hub.put("acme/transnet/resolve/main/transnetv2.onnx", bytes);
  auto catalog = std::make_shared<const ai::ModelCatalog>(
      ai::CatalogSource{hub.endpoint(), "acme/models", "main"}, std::vector<ai::ModelConfig>{},
      std::map<std::string, std::string, std::less<>>{}, std::vector<ai::ModelCatalog::RecordDigest>{},
      ai::HubFileSource{"acme/transnet", "main", "transnetv2.onnx", base::sha256_hex(bytes)});
  auto manager = std::make_shared<model_store::ModelManager>(std::nullopt, catalog);

  testing::TempDir dir("zarvo-shot-model-wiring");
  base::ScopedConsoleCapture console;
  concurrency::CancelToken cancel;
  auto engine = std::make_shared<perception::TransNetEngine>();
  auto loaded = ingestion::visual::load_transnet_shot_model(engine, production_transnet_settings(manager),
                                                            dir.path() / "data", cancel);
  // The stand-in bytes are no ONNX graph: the engine's own load fails once
  // the file has been fetched into place.
  EXPECT_FALSE(loaded);
  EXPECT_EQ(hub.requests_for("acme/transnet/resolve/main/transnetv2.onnx"), 1);
  EXPECT_EQ(testing::read_file(dir.path() / "data" / "models" / "transnetv2.onnx"), bytes);
  EXPECT_TRUE(console.out().starts_with("[Ingestion] Downloading TransNet V2 from HF...\n")) << console.out();
  EXPECT_EQ(console.out().find("No shot-boundary model source configured"), std::string::npos);
}

}  // namespace
}  // namespace zarvo::engine
