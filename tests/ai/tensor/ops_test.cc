/*
 * Checks the tensor ops against outputs computed by numpy, and against small hand-worked tables
 * where exact values or error messages matter. The fixture's suite setup runs a Python script that
 * writes inputs and expected outputs to one safetensors file in a temporary directory. Its tests
 * fetch tensors from that file by name, run an op and compare element by element within a
 * tolerance. The suites without the fixture build their own inputs and need no Python run.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/tensor/ops.h"
#include "ai/tensor/safetensors.h"
#include "platform/system/command_runner.h"
#include "support/files.h"

namespace zarvo::ai::tensor {
namespace {

// Inputs and numpy's outputs of every op, written once per test program.
class OpsTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the directory must exist before the script writes into it, and
  // the file must be complete before it is opened. A failed ASSERT returns early and leaves refs_
  // null, which the delete in the teardown accepts.
  static void SetUpTestSuite() {
    dir_ = new zarvo::testing::TempDir("ai-tensor-ops");
    const std::string out = (*dir_ / "ops.safetensors").string();
    platform::system::SystemCommandRunner runner;
    auto run = runner.run({ZARVO_FIXTURE_PYTHON, std::string(ZARVO_TEST_SOURCE_DIR) + "/ai/tensor/make_op_refs.py", out},
                          std::chrono::seconds(120));
    // Two failures are told apart here: a run that gave no result reports the runner's error,
    // while a script that ran and failed reports its own stderr.
    ASSERT_TRUE(run && run->success()) << "op reference script failed (python3-numpy installed?): "
                                       << (run ? run->stderr_data : run.error().message());
    auto file = SafetensorsFile::open(out);
    ASSERT_TRUE(file) << file.error().message();
    refs_ = new std::shared_ptr<const SafetensorsFile>(*file);
  }
  static void TearDownTestSuite() {
    // The file reference is dropped before the directory that holds the file.
    delete refs_;
    delete dir_;
  }

  // A missing name is recorded with EXPECT because ASSERT cannot be used in a function that
  // returns a value. The test then goes on with a default Tensor, so later failures may only be a
  // consequence of this one.
  static Tensor ref(const std::string& name) {
    auto t = (*refs_)->fetch(name);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : Tensor();
  }

  // An ASSERT in here leaves only this helper, so the calling test continues with its next check.
  // Shapes are compared first because the loop indexes both tensors by the size of got.
  static void expect_near(const Tensor& got, const Tensor& want, float tolerance, const std::string& what) {
    ASSERT_EQ(got.shape(), want.shape()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The tolerance is absolute near zero and relative for large values: at 1e-5, a wanted 0
      // allows 1e-5 and a wanted 9 allows 1e-4.
      ASSERT_NEAR(got[i], want[i], tolerance * (1.0f + std::fabs(want[i]))) << what << " at " << i;
    }
  }

  static inline zarvo::testing::TempDir* dir_ = nullptr;
  static inline std::shared_ptr<const SafetensorsFile>* refs_ = nullptr;
};

TEST_F(OpsTest, DenseOpsMatchNumpy) {
  const Tensor b = ref("linear.b");
  auto linear_out = linear(ref("linear.x"), ref("linear.w"), &b);
  ASSERT_TRUE(linear_out);
  expect_near(*linear_out, ref("linear.y"), 1e-5f, "linear");

  auto mm = matmul(ref("matmul.a"), ref("matmul.b"));
  ASSERT_TRUE(mm);
  expect_near(*mm, ref("matmul.y"), 1e-5f, "matmul");

  Tensor x = ref("layer_norm.x");
  ASSERT_TRUE(layer_norm_in_place(x, ref("layer_norm.g"), ref("layer_norm.b"), 1e-5f));
  expect_near(x, ref("layer_norm.y"), 1e-5f, "layer norm");

  Tensor s = ref("softmax.x");
  softmax_rows_in_place(s);
  expect_near(s, ref("softmax.y"), 1e-6f, "softmax");
}

TEST_F(OpsTest, ActivationsMatchNumpy) {
  const struct {
    const char* name;
    Activation activation;
  } cases[] = {{"gelu", Activation::kGelu}, {"quick_gelu", Activation::kQuickGelu}, {"relu", Activation::kRelu}};
  for (const auto& c : cases) {
    // The case name is both the key prefix in the reference file and the text given to the parser,
    // so renaming a case needs a matching change in the script.
    Tensor x = ref(std::string(c.name) + ".x");
    activate_in_place(x, c.activation);
    expect_near(x, ref(std::string(c.name) + ".y"), 1e-6f, c.name);
    auto parsed = parse_activation(c.name);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, c.activation);
  }
  auto unknown = parse_activation("gelu_new");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unsupported activation \"gelu_new\"");
}

TEST_F(OpsTest, AttentionMasksMatchNumpy) {
  // The reference file's masks are read as floats, and any nonzero value becomes a 1 byte, meaning
  // the key is visible.
  auto mask_of = [](const Tensor& values) {
    std::vector<std::uint8_t> mask;
    for (float v : values.values()) mask.push_back(v != 0.0f);
    return mask;
  };
  // These vectors live until the end of the test, so the masks in the table may refer to their
  // bytes.
  const std::vector<std::uint8_t> padding = mask_of(ref("padded_attention.mask"));
  const std::vector<std::uint8_t> long_padding = mask_of(ref("long_padded_attention.mask"));
  const struct {
    const char* name;
    std::size_t heads;
    AttentionMask mask;
  } cases[] = {
      {"self_attention", 2, {}},
      {"padded_attention", 2, {padding, false}},
      {"causal_attention", 2, {{}, true}},
      {"cached_causal_attention", 2, {{}, true}},
      {"cross_attention", 4, {}},
      // Enough queries for the packed kernels.
      {"long_cross_attention", 2, {}},
      {"long_padded_attention", 2, {long_padding, false}},
      {"long_causal_attention", 2, {{}, true}},
  };
  for (const auto& c : cases) {
    const std::string p = c.name;
    auto out = attention(ref(p + ".q"), ref(p + ".k"), ref(p + ".v"), c.heads, c.mask);
    ASSERT_TRUE(out) << p << ": " << out.error().message();
    expect_near(*out, ref(p + ".y"), 1e-5f, p);
  }
}

TEST_F(OpsTest, AttentionRejectsMismatchedInputs) {
  // Two queries of width 8 over three keys: each call below breaks one rule of this otherwise
  // valid setup.
  const Tensor q({2, 8}), k({3, 8}), narrow({3, 6});
  EXPECT_FALSE(attention(q, narrow, narrow, 2));
  EXPECT_FALSE(attention(q, k, k, 3));  // 8 is not a multiple of 3
  const std::uint8_t two[] = {1, 1};
  // The padding mask needs one byte per key, and two bytes cannot cover three keys.
  EXPECT_FALSE(attention(q, k, k, 2, {two, false}));
  // A causal mask is refused when there are more queries than keys, here four over three.
  EXPECT_FALSE(attention(Tensor({4, 8}), k, k, 2, {{}, true}));
  // No keys at all: nothing to attend to.
  auto keyless = attention(q, Tensor({0, 8}), Tensor({0, 8}), 2);
  ASSERT_TRUE(keyless);
  EXPECT_EQ(keyless->values()[0], 0.0f);
  // A query that sees no key gets zeros rather than NaN.
  const std::uint8_t none[] = {0, 0, 0};
  auto hidden = attention(Tensor::from_values({1, 2}, {1, 1}).value(), Tensor({3, 2}), Tensor({3, 2}), 1, {none, false});
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->values()[0], 0.0f);
}

TEST_F(OpsTest, ConvolutionsMatchNumpy) {
  for (const auto& [name, stride] : std::vector<std::pair<std::string, std::size_t>>{
           {"conv1d_stride1", 1}, {"conv1d_stride2", 2}, {"conv1d_stride2_odd", 2}}) {
    const Tensor b = ref(name + ".b");
    auto out = conv1d(ref(name + ".x"), ref(name + ".w"), &b, stride, 1);
    ASSERT_TRUE(out) << name << ": " << out.error().message();
    expect_near(*out, ref(name + ".y"), 1e-5f, name);
  }
  const Tensor b = ref("patch_embedding.b");
  auto patches = patch_embedding(ref("patch_embedding.x"), ref("patch_embedding.w"), &b);
  ASSERT_TRUE(patches) << patches.error().message();
  expect_near(*patches, ref("patch_embedding.y"), 1e-5f, "patch embedding");
  EXPECT_FALSE(patch_embedding(Tensor({3, 8, 10}), ref("patch_embedding.w"), &b));  // 10 not a multiple of 4
  // The same through the weight packed once, as the vision towers hold it.
  const Tensor w = ref("patch_embedding.w");
  const std::size_t patch = w.dim(2);
  // Packing takes only rank 2, so each output channel's kernel becomes one row: 3 channels of 4 by
  // 4 patches give 48 inputs. The patch side can't be recovered from that width alone, hence the
  // separate argument below.
  auto flat = w.reshaped({w.dim(0), w.dim(1) * patch * patch});
  ASSERT_TRUE(flat);
  auto packed = PackedWeight::pack(*flat);
  ASSERT_TRUE(packed);
  LinearEpilogue with_bias;
  with_bias.bias = &b;
  auto packed_patches = patch_embedding(ref("patch_embedding.x"), *packed, patch, with_bias);
  ASSERT_TRUE(packed_patches) << packed_patches.error().message();
  expect_near(*packed_patches, ref("patch_embedding.y"), 1e-5f, "packed patch embedding");
  // Each image breaks a single rule; the second has sides that divide evenly, so only its channel
  // count can cause the refusal.
  for (const auto& [image, what] : std::vector<std::pair<Tensor, std::string>>{
           {Tensor({3, 8, 10}), "side not a multiple of the patch"},
           {Tensor({2, 8, 8}), "channels not the weight's"},
           {Tensor({8, 8}), "not an image"}}) {
    EXPECT_FALSE(patch_embedding(image, *packed, patch, with_bias)) << what;
  }
  EXPECT_FALSE(conv1d(Tensor({2, 10}), ref("conv1d_stride1.w"), nullptr, 1, 1));   // channel mismatch
}

TEST(TensorOpsTest, EmbeddingLookupChecksIds) {
  auto table = Tensor::from_values({3, 2}, {0, 1, 2, 3, 4, 5});
  ASSERT_TRUE(table);
  // The ids are out of order and repeated, so the result must follow the request: row 2 is {4, 5},
  // row 0 is {0, 1}, then row 2 again.
  const std::uint32_t ids[] = {2, 0, 2};
  auto rows = embedding(*table, ids, "token");
  ASSERT_TRUE(rows);
  EXPECT_EQ(std::vector<float>(rows->values().begin(), rows->values().end()),
            (std::vector<float>{4, 5, 0, 1, 4, 5}));
  // Id 3 is the first one past a three-row table, and the valid id before it shows that the
  // message reports the position too.
  const std::uint32_t outside[] = {1, 3};
  auto bad = embedding(*table, outside, "token");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "token id 3 at position 1 is not below the table size 3");
}

TEST(TensorOpsTest, SplitsFusedProjectionsAndScalesRows) {
  auto fused = Tensor::from_values({2, 6}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  ASSERT_TRUE(fused);
  auto parts = split_columns(*fused, 3);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 3u);
  // Three parts of six columns are two wide, so the middle part holds columns 2 and 3 of both
  // rows.
  EXPECT_EQ(std::vector<float>((*parts)[1].values().begin(), (*parts)[1].values().end()),
            (std::vector<float>{2, 3, 8, 9}));
  EXPECT_FALSE(split_columns(*fused, 4));
  auto scale = Tensor::from_values({6}, {1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(mul_row_in_place(*fused, *scale));
  // Element 7 is row 1, column 1, so it is multiplied by the second factor: 7 · 2 = 14.
  EXPECT_EQ((*fused)[7], 14.0f);
  EXPECT_FALSE(mul_row_in_place(*fused, Tensor({2})));
}

TEST(TensorOpsTest, ShapeErrorsNameTheShapes) {
  auto bad = linear(Tensor({2, 3}), Tensor({4, 5}), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "linear input [2, 3] does not match weight [4, 5]");
  Tensor x({2, 3});
  // Both shapes hold six elements; equal counts are not enough for an addition.
  EXPECT_FALSE(add_in_place(x, Tensor({3, 2})));
  EXPECT_FALSE(layer_norm_in_place(x, Tensor({2}), Tensor({3}), 1e-5f));
  EXPECT_FALSE(Tensor::from_values({2, 2}, {1, 2, 3}));
  EXPECT_FALSE(x.reshaped({4}));
}

TEST(TensorTest, ViewsAreCopiedBeforeWrites) {
  auto backing = std::make_shared<std::vector<float>>(std::vector<float>{1, 2, 3, 4});
  Tensor view = Tensor::view({2, 2}, backing->data(), backing);
  // Asking for mutable data gives the view a buffer of its own, so the 9 shows in the view while
  // the backing vector keeps its 1.
  view.mutable_data()[0] = 9;
  EXPECT_EQ((*backing)[0], 1.0f);
  EXPECT_EQ(view[0], 9.0f);
  EXPECT_EQ(view.rows(), 2u);
  // Copies share a buffer until one of them is written.
  Tensor copy = view;
  // The write detaches the copy with its contents: it keeps the earlier 9 at index 0, and the view
  // still reads 2 at index 1.
  copy.mutable_data()[1] = 7;
  EXPECT_EQ(view[1], 2.0f);
  EXPECT_EQ(copy[1], 7.0f);
  EXPECT_EQ(copy[0], 9.0f);
  EXPECT_EQ(shape_text(view.shape()), "[2, 2]");
}

}  // namespace
}  // namespace zarvo::ai::tensor
