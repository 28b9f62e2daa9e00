/*
 * Checks scene embeddings against a reference forward pass that a Python script runs on the same
 * preprocessed input. The fixture turns a frame into model input, stores it as raw floats, has the
 * script write a checkpoint into the engine's cache folder, and reads back the expected vector.
 * That order matters: the checkpoint must be in the cache before an engine is created with the
 * same settings. Around this comparison the tests cover resizing, alpha, refused loads, full-size
 * models and an ONNX export.
 */
#include "perception/semantic_scene_engine.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ai/onnx/ort_session.h"
#include "ai/onnx/session_builder.h"
#include "base/hash.h"
#include "image/resize.h"
#include "model_store/hub_client.h"
#include "perception/fixtures.h"
#include "support/files.h"

namespace zarvo::perception {
namespace {

namespace fs = std::filesystem;
using testing::run_fixture;

// Reads raw floats in the machine's byte order until a read comes up short. A file that cannot be
// opened gives an empty vector, which then shows up as a size difference in expect_close.
std::vector<float> read_floats(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> values;
  float v;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) values.push_back(v);
  return values;
}

void write_floats(const fs::path& path, std::span<const float> values) {
  // The temporary stream is closed at the end of this statement, so the data is on file before the
  // script is started.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size_bytes()));
}

// Builds a repeatable pattern with a different formula per channel, so that swapped axes or
// channels would change the model input. Pixel (40, 3) gets red 283 % 256 = 27, green 15, blue 120
// and alpha 40.
image::Image picture(std::uint32_t w, std::uint32_t h) {
  image::Image p(w, h, image::PixelFormat::kRgba8);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = p.mutable_pixel(x, y);
      px[0] = static_cast<std::uint8_t>((x * 7 + y) % 256);
      px[1] = static_cast<std::uint8_t>((y * 5) % 256);
      px[2] = static_cast<std::uint8_t>((x * y) % 256);
      px[3] = static_cast<std::uint8_t>(x % 200);  // ignored
    }
  }
  return p;
}

class SceneEngineTest : public ::testing::Test {
 protected:
  // With full set, the model dimensions keep their defaults; otherwise they are replaced by small
  // ones, which have to describe the checkpoint the script writes for size "tiny". The settings
  // point at out_, so an engine must not outlive the fixture.
  SemanticSceneSettings settings(bool full = false) {
    SemanticSceneSettings s;
    s.cache_dir = dir_.path() / "cache";
    s.hub_endpoint = "http://127.0.0.1:9";  // never reached: the files are cached
    s.out = &out_;
    // A fixed CPU choice keeps the results and the printed device line independent of the
    // machine's hardware.
    s.choose_device = [] { return ai::hardware::ComputeDevice::kCpu; };
    if (!full) {
      s.dinov2 = {2, 32, 4, 14, 4, 64, 10, 1e-5f};
      s.clip = {224, 32, 32, 2, 4, 64, 512, 1e-5f};
    }
    return s;
  }

  // Asks the hub client for the path instead of building it by hand, so the script writes exactly
  // where a lookup with the same settings will search. The folders are created first because
  // nothing has been downloaded into this cache.
  fs::path cached(const SemanticSceneSettings& s, bool dinov2) {
    auto client = model_store::HubClient::create({s.cache_dir, s.hub_endpoint});
    EXPECT_TRUE(client);
    auto path = client->cached_path({dinov2 ? s.dinov2_repository : s.clip_repository, s.revision,
                                     dinov2 ? kDinov2WeightsFile : kClipWeightsFile});
    EXPECT_TRUE(path);
    fs::create_directories(path->parent_path());
    return *path;
  }

  // Writes the checkpoint into the cache and returns the reference output
  // for `frame`.
  std::vector<float> fixture(bool dinov2, const SemanticSceneSettings& s, const image::Image& frame,
                             const char* size = "tiny", const char* drop = nullptr) {
    // The script receives the input after preprocessing, so a difference in the result comes from
    // the network's arithmetic or weights, not from two ways of resizing.
    auto input = scene_input(frame, dinov2 ? SceneModelKind::kDinov2 : SceneModelKind::kClip);
    EXPECT_TRUE(input);
    write_floats(dir_.path() / "in.f32", input->values());
    std::vector<std::string> args{dinov2 ? "dinov2" : "clip", cached(s, dinov2).string(), "--size", size,
                                  "--input", (dir_.path() / "in.f32").string(), "--output",
                                  (dir_.path() / "out.f32").string()};
    // Names one tensor to leave out of the checkpoint; null writes it complete.
    if (drop != nullptr) args.insert(args.end(), {"--drop", drop});
    EXPECT_TRUE(run_fixture("make_vision_fixture.py", args));
    return read_floats(dir_.path() / "out.f32");
  }

  zarvo::testing::TempDir dir_;
  std::ostringstream out_;
};

// Tiny towers agree within 1e-4; twelve full-width layers of random weights
// amplify single-precision rounding, so those are held to 1e-2.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tolerance = 1e-4f) {
  // The sizes must match before the loop, which indexes both vectors with one counter.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The tolerance is relative above 1 and absolute below it: at 1e-4, a wanted 50 allows 0.005,
    // while a wanted 0.01 still allows 0.0001.
    ASSERT_NEAR(got[i], want[i], tolerance * std::max(1.0f, std::abs(want[i]))) << i;
  }
}

TEST_F(SceneEngineTest, TinyTowersMatchTheNumpyForward) {
  const image::Image frame = picture(320, 180);
  for (bool dinov2 : {true, false}) {
    SemanticSceneSettings s = settings();
    const std::vector<float> reference = fixture(dinov2, s, frame);
    auto engine = SemanticSceneEngine::create(dinov2, s);
    ASSERT_TRUE(engine) << engine.error().message();
    auto vector = (*engine)->get_embedding(frame);
    ASSERT_TRUE(vector) << vector.error().message();
    expect_close(*vector, reference);
    // Same picture, same vector; not unit length.
    EXPECT_EQ(*(*engine)->get_embedding(frame), *vector);
    float norm = 0;
    for (float v : *vector) norm += v * v;
    // The squared length is enough here, because it equals 1 exactly when the length does.
    EXPECT_GT(std::abs(norm - 1.0f), 1e-3f);
  }
  // Both engines of the loop wrote to the same stream, so the lines for both models are found in
  // it.
  EXPECT_NE(out_.str().find("[SemanticSceneEngine] Using device: Cpu\n"), std::string::npos);
  EXPECT_NE(out_.str().find("[SemanticSceneEngine] Loading DINOv2 (Small)...\n"), std::string::npos);
  EXPECT_NE(out_.str().find("[SemanticSceneEngine] Loading CLIP (ViT-B/32)...\n"), std::string::npos);
}

TEST_F(SceneEngineTest, BigFramesAreSqueezedAndAlphaIgnored) {
  SemanticSceneSettings s = settings();
  const image::Image big = picture(1920, 1080);
  (void)fixture(false, s, big);
  // The reference vector was discarded above; that call only served to put a checkpoint into the
  // cache.
  auto engine = SemanticSceneEngine::create(false, s);
  ASSERT_TRUE(engine) << engine.error().message();
  auto small = image::resize_exact(big, 224, 224, image::FilterType::kTriangle);
  ASSERT_TRUE(small);
  // Exact equality shows that the engine scales each axis on its own without cropping or padding:
  // 1920 shrinks to 224 by about 0.117 and 1080 by about 0.207.
  EXPECT_EQ(*(*engine)->get_embedding(big), *(*engine)->get_embedding(*small));
  EXPECT_EQ(*(*engine)->get_embedding(big), *(*engine)->get_embedding(image::to_rgb8(big)));
}

TEST_F(SceneEngineTest, MissingTensorAndDigestMismatchFailTheLoad) {
  const image::Image frame = picture(64, 64);
  SemanticSceneSettings s = settings();
  (void)fixture(true, s, frame, "tiny", "blocks.1.ls2.gamma");
  // An incomplete checkpoint must fail at creation, with the tensor's name in the message, rather
  // than at the first embedding.
  auto engine = SemanticSceneEngine::create(true, s);
  ASSERT_FALSE(engine);
  EXPECT_NE(engine.error().message().find("blocks.1.ls2.gamma"), std::string::npos)
      << engine.error().message();

  (void)fixture(true, s, frame);
  // The complete checkpoint has replaced the one with the dropped tensor at the same path, and its
  // digest is taken from the file itself, so no fixed hash has to follow changes in the script.
  auto digest = base::hash_file_hex(cached(s, true), base::HashAlgorithm::kSha256);
  ASSERT_TRUE(digest);
  s.dinov2_sha256 = *digest;
  // The same file loads with its own digest and is refused with another, so the digest alone
  // decides.
  EXPECT_TRUE(SemanticSceneEngine::create(true, s));
  s.dinov2_sha256 = std::string(64, '0');
  engine = SemanticSceneEngine::create(true, s);
  ASSERT_FALSE(engine);
  EXPECT_NE(engine.error().message().find("Checksum mismatch"), std::string::npos);
}

TEST_F(SceneEngineTest, FullSizeCheckpointsGiveThePublishedWidths) {
  const image::Image frame = picture(200, 100);
  for (bool dinov2 : {true, false}) {
    SemanticSceneSettings s = settings(/*full=*/true);
    const std::vector<float> reference = fixture(dinov2, s, frame, "full");
    auto engine = SemanticSceneEngine::create(dinov2, s);
    ASSERT_TRUE(engine) << engine.error().message();
    auto vector = (*engine)->get_embedding(frame);
    ASSERT_TRUE(vector) << vector.error().message();
    EXPECT_EQ(vector->size(), dinov2 ? 1000u : 768u);
    expect_close(*vector, reference, 1e-2f);
  }
}

// The ONNX export the benchmark compares against computes the same function.
TEST_F(SceneEngineTest, OnnxExportAgreesWithTheReference) {
  // This test bypasses the engine and its cache: the weights go to the temporary folder, and the
  // exported graph is run directly through an ONNX session.
  const image::Image frame = picture(100, 100);
  for (bool dinov2 : {true, false}) {
    auto input = scene_input(frame, dinov2 ? SceneModelKind::kDinov2 : SceneModelKind::kClip);
    ASSERT_TRUE(input);
    write_floats(dir_.path() / "in.f32", input->values());
    const fs::path onnx = dir_.path() / (dinov2 ? "d.onnx" : "c.onnx");
    ASSERT_TRUE(run_fixture("make_vision_fixture.py",
                            {dinov2 ? "dinov2" : "clip", (dir_.path() / "w.safetensors").string(), "--input",
                             (dir_.path() / "in.f32").string(), "--output",
                             (dir_.path() / "out.f32").string(), "--onnx", onnx.string()}));
    auto builder = ai::onnx::SessionBuilder::create();
    ASSERT_TRUE(builder);
    auto session = ai::onnx::create_onnx_session_with_error_handling(std::move(*builder), onnx, "test");
    ASSERT_TRUE(session) << session.error().message();
    // The shape must account for every input value: 1 x 3 x 224 x 224 = 150528 floats.
    const auto in = ai::onnx::InputTensor::floats("pixel_values", {1, 3, 224, 224}, input->values());
    const std::vector<std::string> names{"embedding"};
    // The span views the single tensor in place, and one requested name means the result is read
    // at index 0.
    auto out = (*session)->run(std::span(&in, 1), names);
    ASSERT_TRUE(out) << out.error().message();
    expect_close((*out)[0].data, read_floats(dir_.path() / "out.f32"));
  }
}

}  // namespace
}  // namespace zarvo::perception
