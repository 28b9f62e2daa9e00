/*
 * Runs TransNetEngine on small ONNX models generated during the tests, and checks loading, the
 * probability of each frame and the step from probabilities to cuts. The input is a ramp whose
 * value grows with the frame index, so the expected output follows from that index by formula. The
 * engine writes its messages to out_, where the tests read them back. Turning predictions into
 * cuts is a static call and is tested without a model.
 */
#include "perception/transnet_engine.h"

#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "perception/fixtures.h"
#include "support/files.h"

namespace zarvo::perception {
namespace {

using testing::run_fixture;

float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }

// Frame f filled with the value 2.55 * f, so its mean over the frame is that.
std::vector<float> ramp_window() {
  std::vector<float> frames(kTransNetWindowValues);
  const std::size_t per_frame = kTransNetHeight * kTransNetWidth * 3;
  for (std::size_t f = 0; f < kTransNetFrames; ++f) {
    // Values are stored frame after frame, so f * per_frame is the first value of frame f.
    std::fill_n(frames.begin() + f * per_frame, per_frame, 2.55f * static_cast<float>(f));
  }
  return frames;
}

class TransNetTest : public ::testing::Test {
 protected:
  // The argument serves both as the file name and as the script's option, so models with different
  // outputs can share the directory. EXPECT is used because ASSERT cannot stand in a function that
  // returns a value.
  std::string model(const std::string& outputs) {
    const std::string path = (dir_.path() / (outputs + ".onnx")).string();
    EXPECT_TRUE(run_fixture("make_onnx_fixtures.py", {"transnet", path, "--outputs", outputs}));
    return path;
  }
  zarvo::testing::TempDir dir_;
  std::ostringstream out_;
};

TEST_F(TransNetTest, OneOutputGivesItsProbabilities) {
  TransNetEngine engine({&out_, {}});
  EXPECT_FALSE(engine.is_loaded());
  EXPECT_EQ(engine.run_inference(ramp_window()).error().message(), "TransNet V2 model not loaded");
  ASSERT_TRUE(engine.load_model(model("one")));
  EXPECT_TRUE(engine.is_loaded());
  auto p = engine.run_inference(ramp_window());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->size(), 100u);
  // The three frames span the curve: the logit 0.08 * f - 4 gives about 0.018 at frame 0, 0.5 at
  // frame 50 and 0.981 at frame 99.
  for (std::size_t f : {0u, 50u, 99u}) {
    EXPECT_NEAR((*p)[f], sigmoid(0.08f * static_cast<float>(f) - 4.0f), 1e-5f) << f;
  }
  const std::string lines = out_.str();
  EXPECT_NE(lines.find("[TransNetEngine] Loading ONNX model from \""), std::string::npos);
  EXPECT_NE(lines.find("[TransNetEngine] Model loaded successfully.\n"), std::string::npos);
}

TEST_F(TransNetTest, TwoOutputsMergeOnlyWhenTheirSizesAgree) {
  TransNetEngine engine({&out_, {}});
  ASSERT_TRUE(engine.load_model(model("two")));
  auto p = engine.run_inference(ramp_window());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->size(), 100u);
  for (std::size_t f : {0u, 30u, 99u}) {
    const float a = sigmoid(0.08f * static_cast<float>(f) - 4.0f);
    const float b = sigmoid(0.04f * static_cast<float>(f) - 3.0f);
    // The outputs merge like independent chances. At frame 30, a is about 0.168 and b about 0.142,
    // so the result is 1 - 0.832 * 0.858, or about 0.286, above either one.
    EXPECT_NEAR((*p)[f], 1.0f - (1.0f - a) * (1.0f - b), 1e-5f) << f;
  }
  ASSERT_TRUE(engine.load_model(model("unequal")));
  p = engine.run_inference(ramp_window());
  ASSERT_TRUE(p);
  // With unequal sizes the first output stands alone: frame 99 gives about 0.981, where merging as
  // above would give about 0.995. Loading over a loaded model replaces it.
  EXPECT_NEAR((*p)[99], sigmoid(0.08f * 99.0f - 4.0f), 1e-5f);
}

TEST_F(TransNetTest, WrongSizeAndFailedLoadKeepTheSession) {
  TransNetEngine engine({&out_, {}});
  engine.unload_model();
  // Unloading with nothing loaded is allowed and prints nothing.
  EXPECT_EQ(out_.str(), "");
  ASSERT_TRUE(engine.load_model(model("one")));
  auto p = engine.run_inference(std::vector<float>(kTransNetWindowValues - 1));
  ASSERT_FALSE(p);
  EXPECT_TRUE(engine.is_loaded());
  const std::string missing = (dir_.path() / "missing.onnx").string();
  EXPECT_EQ(engine.load_model(missing).error().message(),
            "TransNet V2 model path does not exist: " + missing);
  const std::string broken = (dir_.path() / "broken.onnx").string();
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // load_model opens it.
  std::ofstream(broken) << "not a model";
  EXPECT_FALSE(engine.load_model(broken));
  EXPECT_TRUE(engine.is_loaded());
  // Running inference again proves that the earlier session still works after the failed loads,
  // which the flag alone would not.
  EXPECT_TRUE(engine.run_inference(ramp_window()));
  engine.unload_model();
  EXPECT_FALSE(engine.is_loaded());
  EXPECT_NE(out_.str().find("[TransNetEngine] Unloading model...\n"), std::string::npos);
}

TEST(TransNetScenes, PredictionsToScenes) {
  struct Case {
    std::vector<float> p;
    float threshold;
    std::vector<std::size_t> cuts;
  };
  // A cut is the first frame that is no longer above the threshold after a run that was. In the
  // first row frames 1 and 2 are above, so the cut is 3; the run starting at frame 4 never ends
  // and gives none. NaN is not above, so no run ends at frame 1 in the fourth row.
  const Case cases[] = {
      {{0.1f, 0.9f, 0.9f, 0.2f, 0.7f}, 0.5f, {3}},
      {{0.5f, 0.5f, 0.1f}, 0.5f, {}},  // equal is not above
      {{0.9f, 0.1f, 0.9f, 0.1f}, 0.5f, {1, 3}},
      {{NAN, 0.1f, 0.9f}, 0.5f, {}},
      {{}, 0.5f, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(TransNetEngine::predictions_to_scenes(c.p, c.threshold), c.cuts);
}

}  // namespace
}  // namespace zarvo::perception
