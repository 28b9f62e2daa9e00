#include "ingestion/visual/transnet_download.h"

#include <gtest/gtest.h>

#include "base/console.h"
#include "base/hash.h"
#include "support/files.h"
#include "support/loopback_hub.h"

namespace zarvo::ingestion::visual {
namespace {

namespace fs = std::filesystem;

const std::string kModelBytes(200 * 1024, 'm');

struct Fixture {
  testing::LoopbackHub hub;
  testing::TempDir dir{"zarvo-transnet"};
  TransnetDownloadSettings settings;
  concurrency::CancelToken cancel;

  Fixture() {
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
    EXPECT_TRUE(fs::is_empty(f.model().parent_path()));
    f.hub.set_corrupt_always(false);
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
    fs::create_directories(f.model().parent_path());
    testing::write_file(f.model(), "");
    auto got = f.download();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(testing::read_file(f.model()), kModelBytes);
  }
}

}  // namespace
}  // namespace zarvo::ingestion::visual
