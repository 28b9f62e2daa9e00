/*
 * Downloads the shot-boundary model from a local hub and checks what ends up on disk, on the
 * console and in the engine. The tests go from the bare download, through settings derived from a
 * catalog, to the loader that fetches and then loads. Bytes are accepted by their SHA-256 digest,
 * so the hub's content and the digest in the settings have to agree. The hub can corrupt or cut a
 * transfer to exercise the failure paths.
 */
#include "ingestion/visual/transnet_download.h"

#include <gtest/gtest.h>

#include "base/console.h"
#include "base/hash.h"
#include "perception/fixtures.h"
#include "support/files.h"
#include "support/loopback_hub.h"

namespace zarvo::ingestion::visual {
namespace {

namespace fs = std::filesystem;

// 204800 bytes of one letter. The download tests compare bytes and digest without loading them;
// the loader test builds an ONNX file instead.
const std::string kModelBytes(200 * 1024, 'm');

// Each instance has its own hub and temporary folder, so request counts and cached files do not
// carry over from one block to the next.
struct Fixture {
  testing::LoopbackHub hub;
  testing::TempDir dir{"zarvo-transnet"};
  TransnetDownloadSettings settings;
  concurrency::CancelToken cancel;

  Fixture() {
    // The key is made of repository, revision and file name, so it must agree with `repo_id` below
    // and with the revision the settings default to.
    hub.put("acme/transnet/resolve/main/transnetv2.onnx", kModelBytes);
    settings.repo_id = "acme/transnet";
    settings.sha256 = base::sha256_hex(kModelBytes);
    settings.endpoint = hub.endpoint();
    settings.hub_cache_dir = dir.path() / "hub";
  }
  fs::path model() const { return dir.path() / "data" / "models" / "transnetv2.onnx"; }
  Result<fs::path> download() { return download_transnet_v2(dir.path() / "data", settings, cancel); }
};

TEST(TransnetDownload, FetchesOnceAndReusesAVerifiedFile) {
  base::ScopedConsoleCapture console;
  Fixture f;
  auto first = f.download();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, f.model());
  EXPECT_EQ(testing::read_file(f.model()), kModelBytes);
  EXPECT_EQ(console.out(), "[Ingestion] Downloading TransNet V2 from HF...\n");
  // The count is recorded rather than fixed, since what matters is that the second call adds
  // nothing to it, whatever the first one needed.
  const int requests = f.hub.requests();
  auto second = f.download();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(f.hub.requests(), requests);
  EXPECT_EQ(console.out(), "[Ingestion] Downloading TransNet V2 from HF...\n");
}

TEST(TransnetDownload, WrongDigestOrCutTransferLeavesNoFile) {
  base::ScopedConsoleCapture console;
  {
    Fixture f;
    f.hub.set_corrupt_always(true);
    auto got = f.download();
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find("digest"), std::string::npos) << got.error().message();
    EXPECT_FALSE(fs::exists(f.model()));
    // The hub cache lies in a different folder in this fixture, so an empty models folder means
    // that no partial file was left beside the target either.
    EXPECT_TRUE(fs::is_empty(f.model().parent_path()));
    f.hub.set_corrupt_always(false);
    // Retrying with the same cache folder shows that the corrupt bytes are not kept and served
    // again.
    auto retry = f.download();
    ASSERT_TRUE(retry.has_value()) << retry.error().message();
    EXPECT_EQ(testing::read_file(f.model()), kModelBytes);
  }
  {
    Fixture f;
    f.hub.plan({testing::LoopbackHub::Mode::kTruncate});
    auto got = f.download();
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(fs::exists(f.model()));
  }
  {
    // A file that is there but not the model is replaced.
    Fixture f;
    // An empty file has another digest than the settings ask for, so its mere presence must not
    // count as a finished download.
    fs::create_directories(f.model().parent_path());
    testing::write_file(f.model(), "");
    auto got = f.download();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(testing::read_file(f.model()), kModelBytes);
  }
}

// A catalog on `hub` that publishes the shot-boundary file with `digest`.
zarvo::ai::ModelCatalog hub_catalog(const testing::LoopbackHub& hub, const std::string& digest) {
  // The catalog's own repository is `acme/models`, while the file lives in `acme/transnet`.
  // Settings built from the wrong one would ask the hub for a path it does not have.
  return zarvo::ai::ModelCatalog(zarvo::ai::CatalogSource{hub.endpoint(), "acme/models", "main"}, {}, {}, {},
                          zarvo::ai::HubFileSource{"acme/transnet", "main", "transnetv2.onnx", digest});
}

TEST(TransnetDownload, SettingsComeFromTheCatalog) {
  const zarvo::ai::ModelCatalog& built_in = zarvo::ai::ModelCatalog::built_in();
  ASSERT_TRUE(built_in.shot_boundary_model());
  const TransnetDownloadSettings settings = transnet_download_settings(built_in);
  EXPECT_EQ(settings.repo_id, built_in.shot_boundary_model()->repository);
  EXPECT_FALSE(settings.repo_id.empty());
  EXPECT_EQ(settings.revision, "main");
  EXPECT_EQ(settings.endpoint, built_in.source().endpoint);
  // A SHA-256 digest is 32 bytes, or 64 hex digits.
  EXPECT_EQ(settings.sha256.size(), 64u);
  // A catalog without the file gives no repository, so nothing is fetched.
  const zarvo::ai::ModelCatalog bare(zarvo::ai::CatalogSource{"http://127.0.0.1:1", "acme/models", "main"}, {}, {});
  EXPECT_TRUE(transnet_download_settings(bare).repo_id.empty());
}

// The run's loader on the catalog's settings: the model is fetched into the
// models folder (the hub cache beside it) and loaded; a failed fetch prints
// its line and ends in the engine's own load error.
TEST(TransnetDownload, LoaderFetchesFromTheCatalogsHub) {
  testing::TempDir dir("zarvo-transnet-loader");
  const fs::path onnx = dir.path() / "fixture.onnx";
  // The engine really parses this file, so a script generates it. Its digest is then computed from
  // the bytes read back and not written down here.
  ASSERT_TRUE(perception::testing::run_fixture("make_onnx_fixtures.py", {"transnet", onnx.string()}));
  const std::string model_bytes = testing::read_file(onnx);
  testing::LoopbackHub hub;
  hub.put("acme/transnet/resolve/main/transnetv2.onnx", model_bytes);
  concurrency::CancelToken cancel;
  {
    base::ScopedConsoleCapture console;
    auto engine = std::make_shared<perception::TransNetEngine>();
    auto settings = transnet_download_settings(hub_catalog(hub, base::sha256_hex(model_bytes)));
    auto model = load_transnet_shot_model(engine, settings, dir.path() / "data", cancel);
    ASSERT_TRUE(model.has_value()) << model.error().message();
    EXPECT_TRUE(engine->is_loaded());
    const std::string out = console.out();
    // Start and end are matched separately, which leaves the text between them free while still
    // fixing the order: download, then load.
    EXPECT_TRUE(out.starts_with("[Ingestion] Downloading TransNet V2 from HF...\n[TransNetEngine] Loading")) << out;
    EXPECT_TRUE(out.ends_with("[TransNetEngine] Model loaded successfully.\n")) << out;
    EXPECT_EQ(testing::read_file(dir.path() / "data" / "models" / "transnetv2.onnx"), model_bytes);
    EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "models" / ".hub-cache"));
    // Counts this one path, unlike the total used above, so the model must have been fetched
    // exactly once.
    EXPECT_EQ(hub.requests_for("acme/transnet/resolve/main/transnetv2.onnx"), 1);
  }
  {
    base::ScopedConsoleCapture console;
    auto engine = std::make_shared<perception::TransNetEngine>();
    hub.set_corrupt_always(true);
    auto settings = transnet_download_settings(hub_catalog(hub, base::sha256_hex(model_bytes)));
    // A new data folder is needed: the first block left a verified model under `data`, which would
    // be reused without contacting the corrupting hub.
    auto model = load_transnet_shot_model(engine, settings, dir.path() / "fresh", cancel);
    ASSERT_FALSE(model.has_value());
    // The empty path the load falls back to.
    EXPECT_EQ(model.error().message(), "TransNet V2 model path does not exist: ");
    EXPECT_FALSE(engine->is_loaded());
    const std::string out = console.out();
    EXPECT_TRUE(out.starts_with("[Ingestion] Downloading TransNet V2 from HF...\n"
                                "[Ingestion] Failed to download TransNet V2: TransNet V2 download failed its digest check"))
        << out;
    EXPECT_TRUE(out.ends_with(". Falling back.\n")) << out;
    EXPECT_FALSE(fs::exists(dir.path() / "fresh" / "models" / "transnetv2.onnx"));
  }
}

}  // namespace
}  // namespace zarvo::ingestion::visual
