/*
 * Has a Python script write a small ONNX model, then loads it into an in-process ONNX Runtime
 * session and compares one inference with values worked out by hand. The script must succeed
 * before the session opens the model.
 */
#include <array>
#include <filesystem>

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include "toolchain/run_child.h"

namespace {

TEST(OnnxRuntimeTest, RunsAGraphMadeAtTestTime) {
  const std::filesystem::path model = std::filesystem::path(ZARVO_TEST_BINARY_DIR) / "tiny.onnx";
  auto made = zarvo::testing::run_child(
      {ZARVO_FIXTURE_PYTHON, std::string(ZARVO_TEST_SOURCE_DIR) + "/fixtures/make_tiny_onnx.py",
       model.string()});
  ASSERT_EQ(made.exit_status, 0) << "fixture script failed (python3-onnx installed?):\n"
                                 << made.output;

  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "toolchain-test");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  Ort::Session session(env, model.c_str(), options);

  std::array<float, 4> x = {1.0f, 2.0f, -3.0f, 1.0f};
  std::array<int64_t, 2> shape = {2, 2};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor borrows `x`'s memory instead of copying it, so `x` must outlive `Run`. With shape
  // 2x2 in row-major order, the rows are [1, 2] and [-3, 1].
  Ort::Value input = Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), shape.data(),
                                                     shape.size());
  const char* input_names[] = {"x"};
  const char* output_names[] = {"y"};
  auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1);
  ASSERT_EQ(outputs.size(), 1u);
  auto info = outputs[0].GetTensorTypeAndShapeInfo();
  // Fatal because the loop below reads 2 * 3 = 6 floats through a raw pointer.
  ASSERT_EQ(info.GetShape(), (std::vector<int64_t>{2, 3}));
  const float* y = outputs[0].GetTensorData<float>();
  // Row 1: [1,2]@W + b = [5.25, -0.5, -1.5] -> relu; row 2: [-3,1]@W + b = [-0.75, 3.5, -3.0] -> relu.
  const float expected[] = {5.25f, 0.0f, 0.0f, 0.0f, 3.5f, 0.0f};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(y[i], expected[i]) << "element " << i;
}

}  // namespace
