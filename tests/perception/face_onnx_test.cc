// The face engine over real ONNX Runtime sessions of tiny stand-in graphs.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "perception/face_detector.h"
#include "perception/fixtures.h"
#include "support/files.h"

namespace zarvo::perception {
namespace {

using testing::run_fixture;

// Every test gets a fresh instance, and so its own folder for generated graphs and its own stream
// for engine output.
class FaceOnnxTest : public ::testing::Test {
 protected:
  std::string graph(const std::string& name, std::vector<std::string> args) {
    const std::string path = (dir_.path() / name).string();
    // The graph kind stays first and the path goes second, so args needs at least one entry:
    // {"yunet", "--size", "64"} becomes {"yunet", path, "--size", "64"}.
    args.insert(args.begin() + 1, path);
    EXPECT_TRUE(run_fixture("make_onnx_fixtures.py", args));
    return path;
  }
  zarvo::testing::TempDir dir_;
  std::ostringstream out_;
};

TEST_F(FaceOnnxTest, YunetLikeGraphsFixedAndFreeSize) {
  // A 64 x 64 frame: the fixed graph sees it unscaled, the free one too.
  image::Image frame(64, 64, image::PixelFormat::kRgb8);
  for (bool free : {false, true}) {
    std::vector<std::string> args{"yunet", "--size", "64"};
    if (free) args.push_back("--free");
    FaceDetector engine(ai::ModelLock(), {&out_, nullptr, {}});
    ASSERT_TRUE(engine.load_detection_model(graph(free ? "free.onnx" : "fixed.onnx", args)));
    auto faces = engine.detect_faces(frame);
    ASSERT_TRUE(faces) << faces.error().message();
    ASSERT_EQ(faces->size(), 1u);
    // Stride 16, cell (1, 1), offset 0.5, 16 x 16: centre 24.
    EXPECT_FLOAT_EQ((*faces)[0].box[0], 24.0f / 64.0f);
    // Box values are fractions of the frame: a 16 pixel side over 64 pixels gives 0.25.
    EXPECT_FLOAT_EQ((*faces)[0].box[2], 0.25f);
    EXPECT_NEAR((*faces)[0].score, 0.9f, 1e-6f);
    // Without a recognition model, detection still succeeds and leaves the embedding empty.
    EXPECT_TRUE((*faces)[0].embedding.empty());
  }
}

TEST_F(FaceOnnxTest, SfaceLikeGraphsByOutputShape) {
  struct Case {
    const char* name;
    const char* shape;
    std::size_t expected;  // 0: refused
  };
  // An accepted last dimension is not enough: "1,512" passes, while "1,3,512" is refused for its
  // extra axis and "1,64" for its width.
  const Case cases[] = {
      {"output", "1,128", 128}, {"output0", "1,128", 128}, {"feat", "1,512", 512},
      {"feat", "1,3,512", 0},   {"feat", "1,64", 0},
  };
  image::Image frame(64, 64, image::PixelFormat::kRgb8);
  const std::string detector = graph("yunet.onnx", {"yunet", "--size", "64"});
  int n = 0;
  for (const Case& c : cases) {
    FaceDetector engine(ai::ModelLock(), {&out_, nullptr, {}});
    // The counter keeps the files apart, since the name "feat" occurs three times.
    const std::string path =
        graph(fmt::format("sface{}.onnx", n++), {"sface", "--name", c.name, "--shape", c.shape});
    // Even the refused shapes must load here; their error appears only when an embedding is asked
    // for.
    ASSERT_TRUE(engine.load_recognition_model(path));
    ASSERT_TRUE(engine.load_detection_model(detector));
    auto faces = engine.detect_faces(frame);
    // The whole frame doubles as a face crop, so both routes to an embedding are held to the same
    // width and the same error.
    auto crop = engine.extract_embedding_from_face_crop(frame);
    if (c.expected == 0) {
      ASSERT_FALSE(faces) << c.shape;
      EXPECT_EQ(faces.error().message(), "No embedding output found");
      EXPECT_EQ(crop.error().message(), "No embedding output found");
      continue;
    }
    ASSERT_TRUE(faces) << c.shape << ": " << faces.error().message();
    ASSERT_EQ(faces->size(), 1u);
    EXPECT_EQ((*faces)[0].embedding.size(), c.expected);
    ASSERT_TRUE(crop) << crop.error().message();
    EXPECT_EQ(crop->size(), c.expected);
  }
}

}  // namespace
}  // namespace zarvo::perception
