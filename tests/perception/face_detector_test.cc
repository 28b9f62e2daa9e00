/*
 * Tests face detection and embedding from the tensor arithmetic up to the whole engine, without a
 * real model. The first half builds YuNet output arrays by hand, one grid cell at a time, and
 * checks how they are decoded into frame coordinates, filtered by overlap, rated for quality and
 * aligned to the face template. The second half puts scripted sessions behind the engine through
 * its session factory, so a frame runs through detection, suppression, alignment and embedding
 * with known numbers. Helpers from the first half supply the detector outputs for the second. The
 * engine tests also cover loading, model lock and log lines.
 */
#include "perception/face_detector.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/onnx/fake_session.h"
#include "base/log.h"
#include "perception/clap_engine.h"
#include "perception/face_alignment.h"
#include "storage/temp_dir.h"

namespace zarvo::perception {
namespace {

namespace fs = std::filesystem;
using ai::onnx::FakeOnnxSession;
using ai::onnx::FloatTensor;
using ai::onnx::InputTensor;
using ai::onnx::TensorInfo;
using Outputs = std::vector<std::pair<std::string, std::vector<float>>>;

// Zeroed stride outputs for a W x H tensor; `set` edits them by name.
Outputs empty_outputs(std::uint32_t W, std::uint32_t H) {
  Outputs out;
  for (std::uint32_t s : {8u, 16u, 32u}) {
    // One value per grid cell: a 640 x 640 tensor has 80 * 80 = 6400 cells at stride 8, 1600 at 16
    // and 400 at 32. A box takes 4 values a cell and the five landmarks 10.
    const std::size_t cells = std::size_t{W / s} * (H / s);
    out.push_back({fmt::format("cls_{}", s), std::vector<float>(cells)});
    out.push_back({fmt::format("obj_{}", s), std::vector<float>(cells)});
    out.push_back({fmt::format("bbox_{}", s), std::vector<float>(4 * cells)});
    out.push_back({fmt::format("kps_{}", s), std::vector<float>(10 * cells)});
  }
  return out;
}

// Returns a reference into `outputs`, good until that vector or the array itself is resized. A
// misspelt name throws, so a test cannot go on with the wrong array.
std::vector<float>& output(Outputs& outputs, const std::string& name) {
  for (auto& [n, v] : outputs) {
    if (n == name) return v;
  }
  throw std::runtime_error("no output " + name);
}

// One cell of stride s at (row, col) with the given score parts and a box of
// bw x bh tensor pixels centred on the cell's corner plus (dx, dy).
void put_cell(Outputs& o, std::uint32_t W, std::uint32_t s, std::size_t row, std::size_t col,
              float cls, float obj, float dx, float dy, float bw, float bh) {
  // Cells are numbered row by row: at stride 8 and width 640, row 19 and column 40 give 19 * 80 +
  // 40 = 1560.
  const std::size_t i = row * (W / s) + col;
  output(o, fmt::format("cls_{}", s))[i] = cls;
  output(o, fmt::format("obj_{}", s))[i] = obj;
  auto& bbox = output(o, fmt::format("bbox_{}", s));
  bbox[4 * i] = dx;
  bbox[4 * i + 1] = dy;
  // The decoder turns a size back with exp(v) * s, so the logarithm of the size in cells goes in.
  // A 32 pixel width at stride 8 is stored as log 4 and comes back as 32.
  bbox[4 * i + 2] = std::log(bw / static_cast<float>(s));
  bbox[4 * i + 3] = std::log(bh / static_cast<float>(s));
  auto& kps = output(o, fmt::format("kps_{}", s));
  // The landmarks share the box centre's y and step right by a tenth of a cell; the first one
  // falls on the centre itself.
  for (int k = 0; k < 5; ++k) {
    kps[10 * i + 2 * k] = dx + 0.1f * static_cast<float>(k);
    kps[10 * i + 2 * k + 1] = dy;
  }
}

TEST(YunetGeometry, FixedInputLetterboxesAndFreeInputRoundsUp) {
  const std::vector<std::int64_t> fixed{1, 3, 640, 640};
  YunetGeometry g = yunet_geometry(fixed, 1280, 720);
  EXPECT_EQ(g.width, 640u);
  EXPECT_EQ(g.height, 640u);
  // The smaller ratio decides: 640 / 1280 = 0.5 against 640 / 720 = 0.89. The picture becomes 640
  // x 360, and the 280 rows left over are split into 140 above and 140 below.
  EXPECT_FLOAT_EQ(g.scale, 0.5f);
  EXPECT_FLOAT_EQ(g.pad_x, 0.0f);
  EXPECT_FLOAT_EQ(g.pad_y, 140.0f);
  EXPECT_EQ(g.resized_width, 640u);
  EXPECT_EQ(g.resized_height, 360u);
  EXPECT_EQ(g.offset_y, 140u);

  image::Image white(1280, 720, image::PixelFormat::kRgb8);
  std::fill(white.mutable_data().begin(), white.mutable_data().end(), 255);
  auto tensor = yunet_input_tensor(white, g);
  ASSERT_TRUE(tensor) << tensor.error().message();
  // The tensor is planar: a whole 640 x 640 plane for one channel, then the next.
  auto at = [&](std::size_t c, std::size_t y, std::size_t x) { return (*tensor)[(c * 640 + y) * 640 + x]; };
  for (std::size_t c = 0; c < 3; ++c) {
    // The picture covers rows 140 to 499. Checking the rows on either side of both borders catches
    // a shift by one. White stays 255, so values are not scaled to 0..1.
    EXPECT_EQ(at(c, 139, 320), 0.0f);
    EXPECT_EQ(at(c, 140, 320), 255.0f);
    EXPECT_EQ(at(c, 499, 639), 255.0f);
    EXPECT_EQ(at(c, 500, 0), 0.0f);
  }

  const std::vector<std::int64_t> free{1, 3, -1, -1};
  // Negative dimensions mean the model takes any size, so the frame keeps its scale and each side
  // is rounded up to a multiple of 32: 720 becomes 23 * 32 = 736, and 1280 fits already. The 16
  // extra rows go below the picture, hence the zero offset.
  g = yunet_geometry(free, 1280, 720);
  EXPECT_EQ(g.width, 1280u);
  EXPECT_EQ(g.height, 736u);
  EXPECT_FLOAT_EQ(g.scale, 1.0f);
  EXPECT_EQ(g.resized_height, 720u);
  EXPECT_EQ(g.offset_y, 0u);
  // 100 rounds up to 4 * 32 and 50 to 2 * 32.
  EXPECT_EQ(yunet_geometry(free, 100, 50).width, 128u);
  EXPECT_EQ(yunet_geometry(free, 100, 50).height, 64u);

  // BGR order: a pure red frame fills channel 2 only; the bottom rows stay zero.
  image::Image red(1280, 720, image::PixelFormat::kRgb8);
  // The first byte of each RGB pixel is red. It has to turn up in the last plane, not the first.
  for (std::size_t p = 0; p < 1280 * 720; ++p) red.mutable_data()[3 * p] = 200;
  tensor = yunet_input_tensor(red, g);
  ASSERT_TRUE(tensor);
  const std::size_t plane = 1280 * 736;
  EXPECT_EQ((*tensor)[0], 0.0f);
  EXPECT_EQ((*tensor)[2 * plane], 200.0f);
  // Row 719 is the last one of the picture and 720 the first of the padding.
  EXPECT_EQ((*tensor)[2 * plane + 719 * 1280], 200.0f);
  EXPECT_EQ((*tensor)[2 * plane + 720 * 1280], 0.0f);
}

TEST(YunetDecode, MapsBoxesToTheFrameClipsAndHonoursTheThreshold) {
  const std::vector<std::int64_t> fixed{1, 3, 640, 640};
  const YunetGeometry g = yunet_geometry(fixed, 1280, 720);
  Outputs o = empty_outputs(640, 640);
  // A 32 x 32 box whose top edge is at tensor y 140 -> frame y 0.
  put_cell(o, 640, 8, 19, 40, 1.0f, 0.25f, 0.0f, 0.0f, 32.0f, 8.0f);  // cy = 152, top 148
  // The centre is (10 + 0.5) * 16 = 168 and the height 24, which puts the top at 156.
  put_cell(o, 640, 16, 10, 20, 1.0f, 0.25f, 0.0f, 0.5f, 32.0f, 24.0f);  // cy = 168, top 156
  // Just below the threshold: dropped.
  put_cell(o, 640, 16, 20, 20, 1.0f, std::nextafter(0.25f, 0.0f), 0.0f, 0.0f, 32.0f, 32.0f);
  // Reaches past the left edge of the frame: clipped.
  put_cell(o, 640, 32, 10, 0, 1.0f, 0.64f, 0.0f, 0.0f, 64.0f, 64.0f);
  // The score is the square root of cls * obj, so 1 * 0.25 lands exactly on the threshold of 0.5,
  // and the next smaller float for obj falls under it.
  auto c = decode_yunet_outputs(o, g, 1280, 720, 0.5f);
  ASSERT_TRUE(c) << c.error().message();
  // Candidates come in decoding order, small strides first, and are not sorted yet: the best
  // score, 0.8, is last.
  ASSERT_EQ(c->size(), 3u);
  // Stride 8 first: cx = 320, cy = 152, 32 x 8 -> frame x (304 / 0.5), y (148 - 140) / 0.5.
  EXPECT_FLOAT_EQ((*c)[0].bbox[0], 608.0f);
  EXPECT_FLOAT_EQ((*c)[0].bbox[1], 16.0f);
  EXPECT_FLOAT_EQ((*c)[0].bbox[2], 64.0f);
  EXPECT_FLOAT_EQ((*c)[0].bbox[3], 16.0f);
  EXPECT_FLOAT_EQ((*c)[0].score, 0.5f);  // equal to the threshold: kept
  EXPECT_FLOAT_EQ((*c)[0].landmarks[0], 640.0f);
  EXPECT_FLOAT_EQ((*c)[0].landmarks[1], (152.0f - 140.0f) / 0.5f);
  // Stride 16: the top edge at tensor y 156 lies 16 rows below the picture's top.
  EXPECT_FLOAT_EQ((*c)[1].bbox[1], (156.0f - 140.0f) / 0.5f);
  // Stride 32, col 0: x1 = -32 -> 0, far edge 32 / 0.5 = 64.
  EXPECT_FLOAT_EQ((*c)[2].bbox[0], 0.0f);
  // The box runs from -32 to 32 in the tensor. Clipping has to shorten the width as well as move
  // the edge; otherwise this would be 128.
  EXPECT_FLOAT_EQ((*c)[2].bbox[2], 64.0f);
  // sqrt(1 * 0.64).
  EXPECT_FLOAT_EQ((*c)[2].score, 0.8f);

  // A box whose top lies exactly at tensor y 140 maps to frame y 0.
  Outputs top = empty_outputs(640, 640);
  // The picture begins at tensor row 140 because of the letterbox, so this box touches the top
  // without being clipped and keeps its full height of 8 / 0.5 = 16.
  put_cell(top, 640, 8, 18, 0, 1.0f, 1.0f, 0.0f, 0.0f, 8.0f, 8.0f);  // cy = 144, top 140
  c = decode_yunet_outputs(top, g, 1280, 720, 0.6f);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 1u);
  EXPECT_FLOAT_EQ((*c)[0].bbox[1], 0.0f);
  EXPECT_FLOAT_EQ((*c)[0].bbox[3], 16.0f);
}

TEST(YunetDecode, MissingOrShortOutputsFailTheFrame) {
  const std::vector<std::int64_t> fixed{1, 3, 64, 64};
  const YunetGeometry g = yunet_geometry(fixed, 64, 64);
  Outputs o = empty_outputs(64, 64);
  // Each stride adds four arrays in the order cls, obj, bbox, kps, so index 7 is the last array of
  // the second stride.
  o.erase(o.begin() + 7);  // kps_16
  auto c = decode_yunet_outputs(o, g, 64, 64, 0.6f);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "Missing YuNet output: kps_16");

  // The four names cover each kind of array and all three strides. One value too few must be
  // refused before decoding, since the last cell would be read past the end.
  for (const char* name : {"cls_8", "obj_16", "bbox_32", "kps_8"}) {
    Outputs shorter = empty_outputs(64, 64);
    output(shorter, name).pop_back();
    c = decode_yunet_outputs(shorter, g, 64, 64, 0.6f);
    ASSERT_FALSE(c) << name;
    EXPECT_THAT(c.error().message(), ::testing::HasSubstr(name));
  }
}

TEST(YunetDecode, ModelWithoutInputsFailsTheFrame) {
  FakeOnnxSession session({}, {}, [](std::span<const InputTensor>, std::span<const std::string>)
                                      -> Result<std::vector<FloatTensor>> { return std::vector<FloatTensor>{}; });
  image::Image frame(32, 32, image::PixelFormat::kRgb8);
  auto c = run_yunet_inference(session, frame, 32, 32, 0.6f);
  ASSERT_FALSE(c);
  // The failure comes before the model is run: without an input there is no name or shape to feed.
  EXPECT_EQ(session.run_count(), 0u);
}

DetectionCandidate box(float x, float y, float w, float h, float score) {
  DetectionCandidate c;
  c.bbox = {x, y, w, h};
  c.score = score;
  return c;
}

TEST(NmsYunet, SuppressesAboveTheThresholdOnlyAndKeepsTiesInOrder) {
  // Nested boxes: IoU = inner area / 100.
  auto kept = nms_yunet({box(0, 0, 10, 3, 0.7f), box(0, 0, 10, 10, 0.9f)}, 0.3f);
  EXPECT_EQ(kept.size(), 2u);
  // The better box was passed second, so the result is ordered by score.
  EXPECT_FLOAT_EQ(kept[0].score, 0.9f);
  kept = nms_yunet({box(0, 0, 10, 3.1f, 0.7f), box(0, 0, 10, 10, 0.9f)}, 0.3f);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_FLOAT_EQ(kept[0].bbox[3], 10.0f);
  // Equal scores: the first decoded wins and suppresses the other.
  kept = nms_yunet({box(1, 0, 10, 10, 0.8f), box(0, 0, 10, 10, 0.8f), box(50, 50, 5, 5, 0.8f)}, 0.3f);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FLOAT_EQ(kept[0].bbox[0], 1.0f);
  EXPECT_FLOAT_EQ(kept[1].bbox[0], 50.0f);
  EXPECT_TRUE(nms_yunet({}, 0.3f).empty());
}

TEST(FaceQuality, Table) {
  struct Case {
    std::array<float, 4> box;
    bool flag;
    float score;
    float expected;
  };
  // The expected values add up four parts: up to 0.3 for area, full from 0.15 of the frame; 0.4
  // times the score; 0.2 for the flag; 0.1 for the shape. A 0.2 x 0.1 box has an area of 0.02, so
  // 0.04 + 0.4 + 0.2 + 0.05 = 0.69, and turning it on its side changes nothing. A zero width or
  // height must still give a finite number, and a score of 2 must not push the result past 1.
  const Case cases[] = {
      {{0.5f, 0.5f, 0.5f, 0.5f}, true, 0.9f, 0.96f},
      {{0.5f, 0.5f, 0.5f, 0.0f}, true, 0.9f, 0.3f * 0.0f + 0.36f + 0.2f + 0.1f},
      {{0.5f, 0.5f, 0.2f, 0.1f}, true, 1.0f, 0.3f * (0.02f / 0.15f) + 0.4f + 0.2f + 0.05f},
      {{0.5f, 0.5f, 0.1f, 0.2f}, true, 1.0f, 0.3f * (0.02f / 0.15f) + 0.4f + 0.2f + 0.05f},
      {{0.5f, 0.5f, 0.0f, 0.5f}, false, 0.0f, 0.15f},
      {{0.5f, 0.5f, 1.0f, 1.0f}, true, 2.0f, 1.0f},
  };
  for (const Case& c : cases) {
    // The message prints width and height to tell the rows apart.
    EXPECT_NEAR(calculate_face_quality(c.box, c.flag, c.score), c.expected, 1e-6f)
        << c.box[2] << "x" << c.box[3];
  }
}

TEST(TensorDims, RefusesSymbolicDimensions) {
  const std::vector<std::int64_t> good{1, 128}, bad{1, -1};
  EXPECT_EQ(*tensor_dims(good), (std::vector<std::size_t>{1, 128}));
  EXPECT_EQ(tensor_dims(bad).error().message(), "Invalid tensor dimension: -1");
  std::vector<float> data(6);
  // Six values fill 1 * 1 * 2 * 3 exactly; the second shape has room for four and is refused.
  EXPECT_TRUE(value_from_array4("x", {1, 1, 2, 3}, data));
  EXPECT_FALSE(value_from_array4("x", {1, 1, 2, 2}, data));
}

std::array<Point2, 5> transformed(const std::array<Point2, 5>& points, float angle, float scale,
                                  bool mirror) {
  std::array<Point2, 5> out;
  for (std::size_t k = 0; k < 5; ++k) {
    float x = points[k].x, y = points[k].y;
    // Mirrors within the 112 pixel template, before rotation and scaling, so the shift by (300,
    // 40) applies to both variants alike.
    if (mirror) x = 112.0f - x;
    out[k] = {scale * (std::cos(angle) * x - std::sin(angle) * y) + 300.0f,
              scale * (std::sin(angle) * x + std::cos(angle) * y) + 40.0f};
  }
  return out;
}

TEST(FaceAlignment, SimilarityUndoesRotationScaleAndMirror) {
  const float angle = 30.0f * std::numbers::pi_v<float> / 180.0f;
  auto source = transformed(kReferenceLandmarks112, angle, 2.0f, false);
  image::Affine2x3 t = estimate_similarity_transform(source, kReferenceLandmarks112);
  // The first column of the matrix has the length of its scale. The points were enlarged by 2 and
  // turned by 30 degrees, so the way back is 0.5 and -30 degrees.
  EXPECT_NEAR(std::hypot(t[0], t[3]), 0.5f, 1e-5f);
  EXPECT_NEAR(std::atan2(t[3], t[0]), -angle, 1e-5f);
  // For a similarity without reflection the determinant is the scale squared, 0.5 * 0.5.
  EXPECT_NEAR(t[0] * t[4] - t[1] * t[3], 0.25f, 1e-5f);  // rotation: positive determinant
  for (std::size_t k = 0; k < 5; ++k) {
    // The six numbers are two rows of three: x' = t0 x + t1 y + t2 and y' = t3 x + t4 y + t5.
    EXPECT_NEAR(t[0] * source[k].x + t[1] * source[k].y + t[2], kReferenceLandmarks112[k].x, 1e-3f);
    EXPECT_NEAR(t[3] * source[k].x + t[4] * source[k].y + t[5], kReferenceLandmarks112[k].y, 1e-3f);
  }

  // No rotation or scale here, so the mirroring is the one thing to undo. The estimate may include
  // a reflection and does not settle for the nearest rotation, which shows in the negative
  // determinant.
  auto mirrored = transformed(kReferenceLandmarks112, 0.0f, 1.0f, true);
  t = estimate_similarity_transform(mirrored, kReferenceLandmarks112);
  EXPECT_LT(t[0] * t[4] - t[1] * t[3], 0.0f);  // the reflection won
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_NEAR(t[0] * mirrored[k].x + t[1] * mirrored[k].y + t[2], kReferenceLandmarks112[k].x, 0.5f);
  }
}

TEST(FaceAlignment, WarpsToTheTemplateEvenFromCoincidentPoints) {
  image::Image frame(400, 300, image::PixelFormat::kRgb8);
  for (std::uint32_t y = 0; y < 300; ++y) {
    // Red holds the column number, so a warped pixel tells which column it was taken from.
    for (std::uint32_t x = 0; x < 400; ++x) frame.mutable_pixel(x, y)[0] = static_cast<std::uint8_t>(x % 256);
  }
  std::array<float, 10> landmarks{};
  for (std::size_t k = 0; k < 5; ++k) {
    // The landmarks are the template moved by (100, 50), so the warp is a plain shift: output
    // column 10 comes from frame column 110.
    landmarks[2 * k] = kReferenceLandmarks112[k].x + 100.0f;
    landmarks[2 * k + 1] = kReferenceLandmarks112[k].y + 50.0f;
  }
  auto face = align_face(frame, landmarks, 112);
  ASSERT_TRUE(face) << face.error().message();
  EXPECT_EQ(face->format(), image::PixelFormat::kRgba8);
  EXPECT_EQ(face->width(), 112u);
  EXPECT_NEAR(face->pixel(10, 10)[0], 110, 1);  // shifted by 100 columns

  // Five equal points fix neither scale nor angle. The alignment must still return a face of the
  // full size instead of failing or dividing by zero.
  std::array<float, 10> same{};
  for (std::size_t k = 0; k < 5; ++k) {
    same[2 * k] = 7.0f;
    same[2 * k + 1] = 9.0f;
  }
  face = align_face(frame, same, 112);
  ASSERT_TRUE(face);
  EXPECT_EQ(face->width(), 112u);
  EXPECT_EQ(face->height(), 112u);
}

TEST(FaceAlignment, NaiveCropAtTheEdgeAndZeroSize) {
  image::Image frame(200, 100, image::PixelFormat::kRgb8);
  // Boxes are centre and size as fractions of the frame. The centre is at x = 196 and the width is
  // 20, so the box reaches from 186 to 206 in a frame 200 wide. The crop has to stop at the edge
  // and is still resized to 112 x 112.
  const std::array<float, 4> edge{0.98f, 0.5f, 0.1f, 0.2f};
  auto crop = naive_face_crop(frame, edge, 200, 100);
  ASSERT_TRUE(crop) << crop.error().message();
  EXPECT_EQ(crop->width(), 112u);
  EXPECT_EQ(crop->height(), 112u);
  // A width of zero leaves nothing to resize and is reported as an error, unlike the partly
  // visible box above.
  const std::array<float, 4> zero{0.5f, 0.5f, 0.0f, 0.2f};
  crop = naive_face_crop(frame, zero, 200, 100);
  ASSERT_FALSE(crop);
  EXPECT_EQ(crop.error().message(), "Zero-size face crop");
}

// --- the engine over scripted sessions ----------------------------------

std::unique_ptr<FakeOnnxSession> yunet_session(Outputs outputs, std::uint32_t W, std::uint32_t H) {
  std::vector<TensorInfo> out_info;
  // The declared output shapes hold a symbolic -1, so the sizes have to come from the returned
  // values.
  for (const auto& [name, values] : outputs) out_info.push_back({name, ai::onnx::ElementType::kFloat, {1, -1, 1}});
  return std::make_unique<FakeOnnxSession>(
      std::vector<TensorInfo>{{"input", ai::onnx::ElementType::kFloat, {1, 3, H, W}}}, out_info,
      [outputs](std::span<const InputTensor>, std::span<const std::string> names)
          -> Result<std::vector<FloatTensor>> {
        std::vector<FloatTensor> values;
        // Answers in the order the names are asked for and leaves out names it does not know. The
        // lambda holds its own copy of the outputs, so the session can outlive the caller's.
        for (const std::string& name : names) {
          for (const auto& [n, v] : outputs) {
            if (n == name) values.push_back({{1, static_cast<std::int64_t>(v.size())}, v});
          }
        }
        return values;
      });
}

// An SFace stand-in whose outputs are fixed vectors of the given shapes.
std::unique_ptr<FakeOnnxSession> sface_session(std::vector<std::pair<std::string, std::vector<std::int64_t>>> shapes,
                                               float value = 2.0f) {
  std::vector<TensorInfo> out_info;
  for (const auto& [name, shape] : shapes) out_info.push_back({name, ai::onnx::ElementType::kFloat, shape});
  return std::make_unique<FakeOnnxSession>(
      std::vector<TensorInfo>{{"data", ai::onnx::ElementType::kFloat, {1, 3, 112, 112}}}, out_info,
      [shapes, value](std::span<const InputTensor> inputs, std::span<const std::string> names)
          -> Result<std::vector<FloatTensor>> {
        // Checks what the engine feeds in. A wrong name, size or layout comes back as an error and
        // fails the test that caused it.
        if (inputs.size() != 1 || inputs[0].name != "data" ||
            inputs[0].shape != std::vector<std::int64_t>{1, 3, 112, 112}) {
          return make_error("bad SFace input");
        }
        std::vector<FloatTensor> values;
        for (const std::string& name : names) {
          for (const auto& [n, shape] : shapes) {
            if (n != name) continue;
            // The number of values is the product of the shape: {1, 3, 512} gives 1536.
            std::size_t count = 1;
            for (auto d : shape) count *= static_cast<std::size_t>(d);
            values.push_back({shape, std::vector<float>(count, value)});
          }
        }
        return values;
      });
}

class FaceEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loaders want an existing path, but the scripted factory ignores the contents, so one
    // byte is enough.
    std::ofstream(dir_.path() / "yunet.onnx") << "x";
    std::ofstream(dir_.path() / "sface.onnx") << "x";
  }

  FaceDetector make(std::function<std::unique_ptr<ai::onnx::OnnxSession>(std::string_view)> open) {
    FaceDetectorOptions options;
    options.out = &console_;
    // The path is dropped and the display name passed on; tests that need both models choose the
    // session by it.
    options.session_factory = [open](const fs::path&, std::string_view name)
        -> Result<std::unique_ptr<ai::onnx::OnnxSession>> { return open(name); };
    return FaceDetector(ai::ModelLock(), options);
  }

  std::string path(const char* name) const { return (dir_.path() / name).string(); }

  storage::testing::TempDir dir_;
  std::ostringstream console_;
};

Outputs two_faces() {
  // The centre is (2 + 0.5) * 8 = 20 here and (2 + 0.5) * 16 = 40 on the next line, both 16 wide,
  // so the boxes span 12 to 28 and 32 to 48. They do not overlap, and suppression keeps both.
  Outputs o = empty_outputs(64, 64);
  put_cell(o, 64, 8, 2, 2, 1.0f, 0.7f, 0.5f, 0.5f, 16.0f, 16.0f);
  put_cell(o, 64, 16, 2, 2, 1.0f, 0.9f, 0.5f, 0.5f, 16.0f, 16.0f);
  return o;
}

TEST_F(FaceEngineTest, LoadsUnloadsAndReportsSlots) {
  FaceDetector engine = make([](std::string_view name) -> std::unique_ptr<ai::onnx::OnnxSession> {
    if (name == kYunetDisplayName) return yunet_session(two_faces(), 64, 64);
    return sface_session({{"output", {1, 128}}});
  });
  // Unloading with nothing loaded must stay silent, unlike the unload at the end of this test.
  engine.unload_model();
  EXPECT_EQ(console_.str(), "");
  auto missing = engine.load_detection_model(path("nope.onnx"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "YuNet model path does not exist: " + path("nope.onnx"));
  EXPECT_EQ(engine.load_recognition_model(path("nope.onnx")).error().message(),
            "SFace model path does not exist: " + path("nope.onnx"));
  ASSERT_TRUE(engine.load_detection_model(path("yunet.onnx")));
  EXPECT_TRUE(engine.is_loaded());
  // The two models fill separate slots; loading the detector leaves the recogniser empty.
  EXPECT_FALSE(engine.is_recognition_loaded());
  EXPECT_THAT(console_.str(), ::testing::HasSubstr("FaceDetector: Loading YuNet model from \"" + path("yunet.onnx") + "\""));
  ASSERT_TRUE(engine.load_recognition_model(path("sface.onnx")));
  EXPECT_TRUE(engine.is_recognition_loaded());
  engine.unload_model();
  EXPECT_FALSE(engine.is_loaded());
  EXPECT_FALSE(engine.is_recognition_loaded());
  EXPECT_THAT(console_.str(), ::testing::HasSubstr("FaceDetector: Unloading models...\n"));
}

TEST_F(FaceEngineTest, DetectsOrdersAndEmbedsFaces) {
  image::Image frame(64, 64, image::PixelFormat::kRgb8);
  FaceDetector engine = make([](std::string_view name) -> std::unique_ptr<ai::onnx::OnnxSession> {
    if (name == kYunetDisplayName) return yunet_session(two_faces(), 64, 64);
    // The first output has three dimensions and would give 1536 values, so the 512 checked below
    // show that the second one was chosen.
    return sface_session({{"other", {1, 3, 512}}, {"feat", {1, 512}}});
  });
  EXPECT_EQ(engine.detect_faces(frame).error().message(), "YuNet model not loaded");
  ASSERT_TRUE(engine.load_detection_model(path("yunet.onnx")));
  // The capture has to exist before the frame is run in order to see its messages.
  base::ScopedLogCapture logs;
  auto faces = engine.detect_faces(frame);
  ASSERT_TRUE(faces) << faces.error().message();
  ASSERT_EQ(faces->size(), 2u);
  // The scores are sqrt(0.9) = 0.95 and sqrt(0.7) = 0.84. The weaker face is decoded first, so
  // this order comes from sorting.
  EXPECT_GT((*faces)[0].score, (*faces)[1].score);
  // Without a recognition model detection still succeeds and leaves the embedding empty.
  EXPECT_TRUE((*faces)[0].embedding.empty());
  // Stride 16 cell (2, 2) + 0.5: centre 40, 16 wide -> 0.625, 0.25.
  EXPECT_FLOAT_EQ((*faces)[0].box[0], 0.625f);
  EXPECT_FLOAT_EQ((*faces)[0].box[2], 0.25f);
  EXPECT_TRUE(logs.sink().contains("YuNet: 2 faces detected"));
  EXPECT_TRUE(logs.sink().contains("YuNet: 2 faces after NMS"));

  ASSERT_TRUE(engine.load_recognition_model(path("sface.onnx")));
  faces = engine.detect_faces(frame);
  ASSERT_TRUE(faces) << faces.error().message();
  ASSERT_EQ((*faces)[0].embedding.size(), 512u);
  float norm = 0;
  for (float v : (*faces)[0].embedding) norm += v * v;
  // The session returns 2.0 throughout, a vector of length 2 * sqrt(512) = 45.3, so the engine
  // must have scaled it to unit length.
  EXPECT_NEAR(norm, 1.0f, 1e-5f);
}

TEST_F(FaceEngineTest, FramesWaitForTheSharedModelLock) {
  ai::ModelLock lock;
  FaceDetectorOptions options;
  options.out = &console_;
  options.session_factory = [](const fs::path&, std::string_view) -> Result<std::unique_ptr<ai::onnx::OnnxSession>> {
    return std::unique_ptr<ai::onnx::OnnxSession>(yunet_session(two_faces(), 64, 64));
  };
  FaceDetector engine(lock, options);
  ASSERT_TRUE(engine.load_detection_model(path("yunet.onnx")));
  // Taken after the model is loaded, so the frame is the one piece of work that has to wait.
  auto held = lock.acquire();
  std::atomic<bool> done{false};
  std::thread frame([&] {
    image::Image picture(64, 64, image::PixelFormat::kRgb8);
    EXPECT_TRUE(engine.detect_faces(picture));
    done = true;
  });
  while (lock.waiter_count() == 0) std::this_thread::yield();
  // The loop above ended because a waiter was counted, so the frame is known to be blocked at this
  // point and no sleep is needed.
  EXPECT_FALSE(done);
  held.release();
  frame.join();
  EXPECT_TRUE(done);
  // The frame must give the lock back when it is finished.
  EXPECT_TRUE(lock.is_free());
}

TEST_F(FaceEngineTest, FrameWithoutFacesLogsNoSurvivors) {
  image::Image frame(64, 64, image::PixelFormat::kRgb8);
  FaceDetector engine = make([](std::string_view) -> std::unique_ptr<ai::onnx::OnnxSession> {
    return yunet_session(empty_outputs(64, 64), 64, 64);
  });
  ASSERT_TRUE(engine.load_detection_model(path("yunet.onnx")));
  base::ScopedLogCapture logs;
  auto faces = engine.detect_faces(frame);
  ASSERT_TRUE(faces);
  // No faces is a success with an empty list, not an error.
  EXPECT_TRUE(faces->empty());
  EXPECT_FALSE(logs.sink().contains("after NMS"));
}

TEST_F(FaceEngineTest, EmbeddingOutputSelection) {
  struct Case {
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> outputs;
    std::size_t expected;  // 0: "No embedding output found"
  };
  // An output with the expected name is taken whatever its size, hence 64 in the second row.
  // Otherwise the shape decides: {1, 512} and {2048} are accepted, while {1, 64} is too small and
  // {1, 3, 512} has a dimension too many.
  const Case cases[] = {
      {{{"feat", {1, 512}}}, 512},
      {{{"output", {1, 64}}, {"feat", {1, 512}}}, 64},  // a named output is taken as it is
      {{{"output0", {1, 128}}}, 128},
      {{{"feat", {1, 3, 512}}}, 0},
      {{{"feat", {1, 64}}}, 0},
      {{{"a", {1, 64}}, {"b", {2048}}}, 2048},
  };
  // Neither the size nor the RGBA format is what the model takes. The session refuses other
  // shapes, so success shows that the crop was converted and resized.
  image::Image crop(50, 60, image::PixelFormat::kRgba8);
  for (const Case& c : cases) {
    FaceDetector engine = make([&](std::string_view) -> std::unique_ptr<ai::onnx::OnnxSession> {
      return sface_session(c.outputs);
    });
    EXPECT_EQ(engine.extract_embedding_from_face_crop(crop).error().message(),
              "SFace recognition model not loaded");
    ASSERT_TRUE(engine.load_recognition_model(path("sface.onnx")));
    auto embedding = engine.extract_embedding_from_face_crop(crop);
    if (c.expected == 0) {
      ASSERT_FALSE(embedding);
      EXPECT_EQ(embedding.error().message(), "No embedding output found");
    } else {
      ASSERT_TRUE(embedding) << embedding.error().message();
      EXPECT_EQ(embedding->size(), c.expected);
    }
  }
  // An all-zero output comes back as it is.
  FaceDetector zero = make([](std::string_view) -> std::unique_ptr<ai::onnx::OnnxSession> {
    return sface_session({{"output", {1, 128}}}, 0.0f);
  });
  ASSERT_TRUE(zero.load_recognition_model(path("sface.onnx")));
  auto embedding = zero.extract_embedding_from_face_crop(crop);
  ASSERT_TRUE(embedding);
  // A zero vector has no length to divide by. Normalising it would give NaN, so it has to be left
  // alone.
  EXPECT_EQ(*embedding, std::vector<float>(128, 0.0f));
}

TEST_F(FaceEngineTest, EmbeddingInputIsNormalisedRgb) {
  // Declared before the engine because the session writes to it by reference; it is therefore
  // destroyed after the engine.
  std::vector<float> seen;
  FaceDetector engine = make([&](std::string_view) -> std::unique_ptr<ai::onnx::OnnxSession> {
    return std::make_unique<FakeOnnxSession>(
        std::vector<TensorInfo>{{"in", ai::onnx::ElementType::kFloat, {1, 3, 112, 112}}},
        std::vector<TensorInfo>{{"output", ai::onnx::ElementType::kFloat, {1, 128}}},
        [&](std::span<const InputTensor> inputs, std::span<const std::string>) -> Result<std::vector<FloatTensor>> {
          const auto& data = std::get<std::span<const float>>(inputs[0].data);
          // Copied because the span refers to the engine's input buffer, which may be gone after
          // the call.
          seen.assign(data.begin(), data.end());
          return std::vector<FloatTensor>{{{1, 128}, std::vector<float>(128, 1.0f)}};
        });
  });
  ASSERT_TRUE(engine.load_recognition_model(path("sface.onnx")));
  // Already 112 x 112, so resizing cannot blur the values checked below.
  image::Image picture(112, 112, image::PixelFormat::kRgb8);
  for (std::size_t p = 0; p < 112 * 112; ++p) {
    picture.mutable_data()[3 * p] = 255;
    picture.mutable_data()[3 * p + 2] = 0;
  }
  ASSERT_TRUE(engine.extract_embedding_from_face_crop(picture));
  ASSERT_EQ(seen.size(), 3u * 112 * 112);
  // Each byte becomes (v - 127.5) / 128: 255 gives 127.5 / 128 = 0.99609375, and 0 gives the same
  // with a minus sign. Red is in the first plane here, whereas the detector's tensor has it in the
  // last.
  EXPECT_FLOAT_EQ(seen[0], 0.99609375f);
  EXPECT_FLOAT_EQ(seen[112 * 112], -0.99609375f);
  EXPECT_FLOAT_EQ(seen[2 * 112 * 112], -0.99609375f);
}

}  // namespace
}  // namespace zarvo::perception
