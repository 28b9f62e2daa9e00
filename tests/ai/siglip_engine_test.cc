/*
 * Tests the SigLIP engine from loading a model folder to the unit vectors it returns for images
 * and text. Small generated graphs run in the real runtime where numbers matter, and scripted
 * sessions replace them where a test must count calls, record ids or force a failure. A test
 * builds a folder, gives the engine a stream for its console lines, loads the vision path and then
 * encodes; the text graph, tokenizer and config are found beside that path. Other cases call the
 * preprocessing, output and config helpers directly. The last ones cover text encoding on its own
 * search thread.
 */
#include "ai/siglip_engine.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/onnx/fake_session.h"
#include "ai/onnx/ort_session.h"
#include "ai/tokenizer/tokenizer.h"
#include "base/console.h"
#include "base/log.h"
#include "concurrency/thread.h"
#include "platform/system/command_runner.h"
#include "support/files.h"
#include "support/hang_guard.h"

namespace zarvo::ai {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Pointwise;
using ::testing::FloatNear;
using image::Image;
using image::PixelFormat;

const std::string kScript = std::string(ZARVO_TEST_SOURCE_DIR) + "/ai/make_siglip_fixture.py";
const std::string kReference = std::string(ZARVO_TEST_SOURCE_DIR) + "/ai/siglip_preprocess_reference.py";
const fs::path kGemma = fs::path(ZARVO_TEST_SOURCE_DIR) / "ai/tokenizer/fixtures/gemma.json";

// Runs the fixture interpreter with `args` and waits up to 120 seconds. The fatal assertion ends
// only this function, not the test that called it, but the test is still marked as failed.
void run_python(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ZARVO_FIXTURE_PYTHON};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::system::SystemCommandRunner runner;
  auto run = runner.run(argv, std::chrono::seconds(120));
  ASSERT_TRUE(run && run->success()) << "fixture script failed (python3-onnx / python3-pil installed?): "
                                     << (run ? run->stderr_data : run.error().message());
}

// Graphs are written once per process and copied into each model folder.
class Graphs {
 public:
  // Returns the graph for one argument list, running the script the first time that list is seen.
  // `args` must not be empty, as its first entry is the graph kind. The lock is held while the
  // script runs, so a second caller wanting the same graph waits for it and does not write it
  // twice.
  static const fs::path& get(const std::vector<std::string>& args) {
    static Graphs graphs_owner;  // removes its folder at exit
    static Graphs* const graphs = &graphs_owner;
    std::lock_guard lock(graphs->mutex_);
    std::string key;
    for (const auto& a : args) key += a + " ";
    auto found = graphs->paths_.find(key);
    if (found != graphs->paths_.end()) return found->second;
    // Entries are never removed, so the map's size is an unused number: the first graph is 0.onnx,
    // the next 1.onnx.
    const fs::path out = graphs->dir_ / (std::to_string(graphs->paths_.size()) + ".onnx");
    // The script takes the kind, then the output path, then the options: {"vision", "--batch",
    // "1"} becomes `vision <out> --batch 1`.
    std::vector<std::string> full{kScript, args.front(), out.string()};
    full.insert(full.end(), args.begin() + 1, args.end());
    run_python(full);
    // References to std::map entries survive later insertions, so the returned path stays valid
    // while other graphs are added.
    return graphs->paths_.emplace(key, out).first->second;
  }

 private:
  testing::TempDir dir_{"siglip-graphs"};
  std::mutex mutex_;
  std::map<std::string, fs::path> paths_;
};

// A model folder laid out like the published export.
struct ModelDir {
  testing::TempDir dir{"siglip-model"};
  fs::path vision() const { return dir / "vision_model.onnx"; }

  // An empty argument list leaves that graph out, and an empty config leaves the config file out,
  // which is how tests build incomplete folders. The default text graph is 3 wide to match the
  // vision graph's three channel means; the engine refuses a pair whose widths differ. The default
  // image size of 16 differs from the engine's own 224, so a config that was not read would show.
  explicit ModelDir(std::vector<std::string> vision_args = {"vision"},
                    std::vector<std::string> text_args = {"text", "--outputs", "text_embeds", "--width", "3"},
                    std::string config = R"({"size": {"height": 16, "width": 16}})") {
    if (!vision_args.empty()) fs::copy_file(Graphs::get(vision_args), vision());
    if (!text_args.empty()) fs::copy_file(Graphs::get(text_args), dir / "text_model_fp16.onnx");
    fs::copy_file(kGemma, dir / "tokenizer.json");
    if (!config.empty()) testing::write_file(dir / "preprocessor_config.json", config);
  }
  // Replaces the copied tokenizer, so it must be called before the engine loads the folder.
  void set_tokenizer(const nlohmann::json& json) const {
    testing::write_file(dir / "tokenizer.json", json.dump());
  }
};

Image solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image picture(w, h, PixelFormat::kRgb8);
  auto data = picture.mutable_data();
  // Steps one RGB pixel at a time; the three channels are stored next to each other.
  for (std::size_t i = 0; i < data.size(); i += 3) {
    data[i] = r;
    data[i + 1] = g;
    data[i + 2] = b;
  }
  return picture;
}

// A deterministic textured picture, so resampling differences would show.
Image textured(std::uint32_t w, std::uint32_t h, PixelFormat format) {
  Image picture(w, h, format);
  auto data = picture.mutable_data();
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < data.size(); ++i) {
    // A linear congruential step in unsigned 32-bit arithmetic, where overflow wraps by
    // definition, so the picture is the same on each run. For the first byte the state becomes
    // 3554416254, its top byte is 211, and 211 / 4 = 52 is stored, since x and y are 0.
    state = state * 1103515245u + 12345u;
    // Several bytes may belong to one pixel, so the index is divided by the channel count before
    // the position is worked out. The channels of a pixel share the gradient and differ only in
    // the noise.
    const std::size_t pixel = i / picture.channels();
    const std::uint32_t x = pixel % w, y = pixel / w;
    data[i] = static_cast<std::uint8_t>((x * 3 + y * 5 + (state >> 24) / 4) & 0xff);
  }
  return picture;
}

// Takes the vector by value because normalize_embedding works in place; the caller's vector is
// left as it was.
std::vector<float> unit(std::vector<float> v) {
  normalize_embedding(v);
  return v;
}

// Per-channel means of a solid red picture, as the vision fixture sees them.
const float kRed = 255 * 0.007843138f - 1.0f;
// Rotates to the left: {1, 2, 3, 4} by 1 becomes {2, 3, 4, 1}. The generated graphs roll each
// output by its position, so the amount of roll in a result tells which output the engine read.
// The vector must not be empty, as its size is the divisor.
std::vector<float> rolled(std::vector<float> v, std::size_t k) {
  std::rotate(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k % v.size()), v.end());
  return v;
}

// An engine together with the stream it prints to. `out` is declared first because members are
// built in that order and destroyed in reverse: the engine is given the stream's address and must
// not outlive it.
struct Printed {
  std::ostringstream out;
  SiglipEngine engine;
  explicit Printed(SiglipSessionFactory factory = {}, concurrency::BlockingPool* pool = nullptr)
      : engine(SiglipEngineOptions{&out, pool, std::move(factory)}) {}
  // Returns the text printed since the last call and clears it, so each check sees only the lines
  // of the step before it.
  std::string take() {
    std::string text = out.str();
    out.str("");
    return text;
  }
};

// ---------------------------------------------------------------- vision

TEST(SiglipVisionTest, ChoosesTheOutputByNameAndAcceptsBothBatchShapes) {
  struct Case {
    std::string outputs;
    std::size_t chosen;  // index of the expected output
  };
  // Read together, the cases give the order of preference: image_embeds, then embeds, then
  // pooler_output, and the first output when no name is known. Most cases put the wanted output
  // second, so simply taking the first would fail.
  const std::vector<Case> cases = {
      {"other,image_embeds", 1}, {"other,embeds", 1},   {"other,pooler_output", 1},
      {"first,second", 0},       {"embeds,image_embeds", 1}, {"pooler_output,embeds", 1},
  };
  // The pictures differ in size and colour, so two swapped batch slots would show in the vectors.
  const std::vector<Image> pictures = {solid(8, 6, 255, 0, 0), solid(5, 9, 0, 255, 0)};
  for (const std::string layout : {"nd", "n1d"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(layout + std::string(" ") + c.outputs);
      ModelDir model({"vision", "--outputs", c.outputs, "--layout", layout});
      Printed p;
      ASSERT_TRUE(p.engine.load_model(model.vision().string()));
      auto vectors = p.engine.encode_image_batch(pictures);
      ASSERT_TRUE(vectors) << vectors.error().message();
      ASSERT_EQ(vectors->size(), 2u);
      // Choosing output 1 gives the red means {kRed, -1, -1} rolled once, {-1, -1, kRed}, scaled
      // to unit length.
      EXPECT_THAT((*vectors)[0], Pointwise(FloatNear(1e-6), unit(rolled({kRed, -1, -1}, c.chosen))));
      EXPECT_THAT((*vectors)[1], Pointwise(FloatNear(1e-6), unit(rolled({-1, kRed, -1}, c.chosen))));
    }
  }
}

TEST(SiglipVisionTest, RefusesOutputsThatAreNotOneVectorPerImage) {
  struct Case {
    std::string layout;
    std::string batch_error;   // for two images
    std::string single_error;  // for one image
  };
  // The "n+1d" graph returns one row too many, so two images give [3, 3] and a single one gives
  // [2, 3]. The "n0" graph returns rows without values. Both must be refused, or vectors would be
  // missing or matched to the wrong image.
  const std::vector<Case> cases = {
      {"n+1d", "Unexpected SigLIP batch output shape: [3, 3]", "Unexpected SigLIP batch output shape: [2, 3]"},
      {"n0", "Unexpected SigLIP batch output shape: [2, 0]", "Unexpected SigLIP batch output shape: [1, 0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    ModelDir model({"vision", "--layout", c.layout});
    Printed p;
    ASSERT_TRUE(p.engine.load_model(model.vision().string()));
    const std::vector<Image> two = {solid(4, 4, 1, 2, 3), solid(4, 4, 4, 5, 6)};
    auto batch = p.engine.encode_image_batch(two);
    ASSERT_FALSE(batch);
    // A refused batch is tried again image by image. The first retry fails as well, so the message
    // names image 0 and carries both errors.
    EXPECT_EQ(batch.error().message(), "Failed to encode SigLIP after batch retry failed at image 0: batch error: " +
                                           c.batch_error + "; retry error: " + c.single_error);
    // A batch of one returns its first error unchanged.
    auto one = p.engine.encode_image_batch(std::span(two).first(1));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message(), c.single_error);
  }
}

TEST(SiglipVisionTest, AGraphFixedToBatchOneIsServedImageByImage) {
  ModelDir model({"vision", "--batch", "1"});
  Printed p;
  ASSERT_TRUE(p.engine.load_model(model.vision().string()));
  const std::vector<Image> pictures = {solid(8, 6, 255, 0, 0), textured(30, 20, PixelFormat::kRgba8),
                                       solid(3, 3, 0, 0, 255)};
  auto vectors = p.engine.encode_image_batch(pictures);
  ASSERT_TRUE(vectors) << vectors.error().message();
  ASSERT_EQ(vectors->size(), 3u);
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    auto alone = p.engine.encode_image(pictures[i]);
    ASSERT_TRUE(alone) << alone.error().message();
    // Compared exactly and not within a tolerance: after the batch of three is refused, each image
    // takes the same path as a call to encode_image.
    EXPECT_EQ((*vectors)[i], *alone) << i;
  }
  EXPECT_THAT((*vectors)[2], Pointwise(FloatNear(1e-6), unit({-1, -1, kRed})));
}

// A scripted vision graph: refuses batches of more than one image, and a
// single all-white image.
Result<std::vector<onnx::FloatTensor>> picky_vision(std::span<const onnx::InputTensor> inputs,
                                                    std::span<const std::string>) {
  // The first dimension is the number of images in the batch.
  const auto& shape = inputs[0].shape;
  const auto values = std::get<std::span<const float>>(inputs[0].data);
  if (shape[0] > 1) return make_error("batch refused");
  // A white channel scales to 255 x 0.007843138 - 1, about 1.0, so values that are all above 0.99
  // identify the white picture. The black and dark grey ones used beside it stay far below.
  if (std::all_of(values.begin(), values.end(), [](float v) { return v > 0.99f; })) {
    return make_error("white image refused");
  }
  // {3, 4} has length 5, so the engine's unit vector is {0.6, 0.8}, easy to recognise in a test.
  return std::vector<onnx::FloatTensor>{{{1, 2}, {3.0f, 4.0f}}};
}

// Builds a session factory that opens no graph. The label decides which callback and output name a
// session gets; a label other than "SigLIP Vision" is treated as text. `calls` is shared because
// the factory is copied into the engine while the test keeps reading the count.
SiglipSessionFactory fake_factory(onnx::FakeOnnxSession::RunFn vision, onnx::FakeOnnxSession::RunFn text,
                                  std::shared_ptr<std::size_t> calls = nullptr, bool no_outputs = false) {
  return [=](const fs::path& path, std::string_view label) -> Result<std::unique_ptr<onnx::OnnxSession>> {
    // Counted before the file check, so an attempt on a missing graph is included.
    if (calls) ++*calls;
    // The scripted sessions never read the file, but it must exist, as it must for a real one.
    if (!fs::exists(path)) return make_errorf(ErrorKind::kNotFound, "no graph at {}", path.string());
    const bool is_vision = label == "SigLIP Vision";
    const std::string out = is_vision ? "image_embeds" : "text_embeds";
    std::vector<onnx::TensorInfo> outputs;
    if (!no_outputs) outputs.push_back({out, onnx::ElementType::kFloat, {}});
    return std::make_unique<onnx::FakeOnnxSession>(std::vector<onnx::TensorInfo>{}, outputs,
                                                   is_vision ? vision : text);
  };
}

TEST(SiglipVisionTest, RetryNamesTheFailingImageWithBothMessages) {
  ModelDir model;
  // Held by shared_ptr because the callback is copied into the factory and then into the session,
  // while the test reads the same counter.
  auto runs = std::make_shared<std::size_t>(0);
  auto counting = [runs](std::span<const onnx::InputTensor> in, std::span<const std::string> names) {
    ++*runs;
    return picky_vision(in, names);
  };
  Printed p(fake_factory(counting, nullptr));
  ASSERT_TRUE(p.engine.load_model(model.vision().string()));
  const std::vector<Image> pictures = {solid(4, 4, 0, 0, 0), solid(4, 4, 255, 255, 255), solid(4, 4, 9, 9, 9)};
  auto batch = p.engine.encode_image_batch(pictures);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(),
            "Failed to encode SigLIP after batch retry failed at image 1: batch error: batch refused; "
            "retry error: white image refused");
  EXPECT_EQ(*runs, 3u) << "the batch, image 0, image 1; image 2 is never tried";

  // The white picture alone is a batch of one. There is no smaller batch to retry, so its error
  // arrives without the prefix and the image number.
  auto one = p.engine.encode_image_batch(std::span(pictures).subspan(1, 1));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "white image refused");
  auto single = p.engine.encode_image(pictures[0]);
  ASSERT_TRUE(single);
  EXPECT_THAT(*single, ElementsAre(0.6f, 0.8f));
}

TEST(SiglipVisionTest, EmptyResultsAndUnloadedEngine) {
  Printed p;
  // Passes although nothing is loaded: the empty list is answered before the engine looks for a
  // model.
  EXPECT_TRUE(p.engine.encode_image_batch({}).value().empty()) << "an empty list touches nothing";
  auto unloaded = p.engine.encode_image(solid(2, 2, 0, 0, 0));
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().message(), "SigLIP vision model not loaded");
  auto none = first_embedding({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No embedding returned");
  EXPECT_THAT(first_embedding({{1.0f}, {2.0f}}).value(), ElementsAre(1.0f));

  // A zero vector has length 0, and dividing by it would give NaN. It must stay zero.
  std::vector<float> zeros(5, 0.0f);
  normalize_embedding(zeros);
  EXPECT_THAT(zeros, ElementsAreArray(std::vector<float>(5, 0.0f)));
}

TEST(SiglipPreprocessTest, BatchMatchesPillowBilinearWithinOneGreyLevel) {
  testing::TempDir dir("siglip-pre");
  const std::vector<Image> pictures = {textured(37, 23, PixelFormat::kRgba8), textured(19, 41, PixelFormat::kGray8),
                                       textured(1000, 500, PixelFormat::kRgb8)};
  const std::map<PixelFormat, std::string> modes = {
      {PixelFormat::kRgba8, "RGBA"}, {PixelFormat::kGray8, "L"}, {PixelFormat::kRgb8, "RGB"}};
  constexpr std::uint32_t kSize = 32;
  // The reference script takes the target size and the output file, then four arguments per
  // picture: mode, width, height and the file of raw pixels.
  std::vector<std::string> args{kReference, std::to_string(kSize), (dir / "ref.f32").string()};
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const fs::path raw = dir / (std::to_string(i) + ".raw");
    const auto bytes = pictures[i].data();
    testing::write_file(raw, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    args.insert(args.end(), {modes.at(pictures[i].format()), std::to_string(pictures[i].width()),
                             std::to_string(pictures[i].height()), raw.string()});
  }
  run_python(args);
  const std::string ref_bytes = testing::read_file(dir / "ref.f32");
  const std::size_t count = pictures.size() * 3 * kSize * kSize;
  // Three pictures of 3 x 32 x 32 values make 9216 floats, or 36864 bytes. The size is asserted
  // before the copy below, which would read past the end of a shorter file.
  ASSERT_EQ(ref_bytes.size(), count * sizeof(float));
  std::vector<float> reference(count);
  std::memcpy(reference.data(), ref_bytes.data(), ref_bytes.size());

  std::vector<float> batch(count);
  ASSERT_TRUE(write_siglip_batch(SiglipResizer{}, kSize, pictures, batch));
  // One grey level is 0.007843138 once 0 to 255 has been mapped to -1 to 1. The extra 0.1 percent
  // absorbs float rounding for pixels exactly one level apart.
  EXPECT_THAT(batch, Pointwise(FloatNear(0.007843138f * 1.001f), reference));
  // An RGBA picture is embedded as its RGB part: only colour reached the tensor.
  EXPECT_LE(*std::max_element(batch.begin(), batch.end()), 1.0001f);
  EXPECT_GE(*std::min_element(batch.begin(), batch.end()), -1.0f);
}

TEST(SiglipPreprocessTest, ABatchIsWrittenSlotBySlotAndFailsAsAWhole) {
  std::vector<Image> pictures;
  for (std::uint32_t i = 0; i < 11; ++i) pictures.push_back(textured(20 + 7 * i, 30 - i, PixelFormat::kRgb8));
  constexpr std::uint32_t kSize = 12;
  // One picture fills 3 x 12 x 12 = 432 floats, its planes in a row, so picture i starts at i x
  // 432.
  const std::size_t slot = 3 * kSize * kSize;
  std::vector<float> batch(pictures.size() * slot, -1.0f);
  ASSERT_TRUE(write_siglip_batch(SiglipResizer{}, kSize, pictures, batch));
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    std::vector<float> alone(slot);
    // Each picture is also written alone and compared bit for bit with its slot, which shows that
    // neither its neighbours nor the size of the batch affect the result.
    ASSERT_TRUE(write_siglip_batch(SiglipResizer{}, kSize, std::span(pictures).subspan(i, 1), alone));
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), batch.begin() + static_cast<std::ptrdiff_t>(i * slot))) << i;
  }
  // One bad picture in the middle, at index 7 of 11, must fail the whole call with its own error,
  // although the others could be written.
  pictures[7] = Image();  // nothing to resample
  auto failed = write_siglip_batch(SiglipResizer{}, kSize, pictures, batch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Cannot resize an empty image");
  EXPECT_FALSE(write_siglip_batch(SiglipResizer{}, kSize, pictures, std::span(batch).first(slot)))
      << "a buffer of the wrong size is refused";
}

// ---------------------------------------------------------------- text

TEST(SiglipTextTest, OutputShapesAndNames) {
  // The text graph's first output points along these four values and later outputs are rolled.
  // Only the direction is compared, because the engine returns unit vectors.
  const std::vector<float> base = {1, 2, 3, 4};
  struct Case {
    std::string layout;
    std::string outputs;
    std::string error;    // empty: success
    std::size_t chosen;   // roll of the expected vector
    float tolerance = 1e-6f;
  };
  // The first three cases hold the same vector under zero, one and two leading dimensions of 1,
  // and each is accepted. The name cases mirror the vision ones, with text_embeds as the preferred
  // name. Half precision needs the wider tolerance, and the last two shapes do not hold exactly
  // one vector.
  const std::vector<Case> cases = {
      {"d", "a,text_embeds", "", 1},
      {"1d", "a,text_embeds", "", 1},
      {"11d", "a,text_embeds", "", 1},
      {"1d", "a,embeds", "", 1},
      {"1d", "a,pooler_output", "", 1},
      {"1d", "first,second", "", 0},
      {"1d", "pooler_output,embeds", "", 1},
      {"fp16", "a,text_embeds", "", 1, 2e-3f},
      {"2d", "text_embeds", "Unexpected SigLIP batch size: 2", 0},
      {"scalar", "text_embeds", "Unexpected SigLIP output shape: []", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout + " " + c.outputs);
    // The "nd4" vision layout is 4 wide like the text graph; with the default of 3 the load would
    // be refused before any text was encoded.
    ModelDir model({"vision", "--layout", "nd4"}, {"text", "--layout", c.layout, "--outputs", c.outputs});
    Printed p;
    ASSERT_TRUE(p.engine.load_model(model.vision().string()));
    auto vector = p.engine.encode_text("a photo of a cat");
    if (!c.error.empty()) {
      ASSERT_FALSE(vector);
      EXPECT_EQ(vector.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(vector) << vector.error().message();
    EXPECT_THAT(*vector, Pointwise(FloatNear(c.tolerance), unit(rolled(base, c.chosen))));
  }
}

TEST(SiglipTextTest, AZeroVectorIsReturnedAsZeros) {
  ModelDir model({"vision", "--layout", "nd4"}, {"text", "--zero", "--outputs", "text_embeds"});
  Printed p;
  ASSERT_TRUE(p.engine.load_model(model.vision().string()));
  auto vector = p.engine.encode_text("anything");
  ASSERT_TRUE(vector);
  // Zeros come back as a success, not as an error or NaN, so a caller has to expect a vector of
  // length 0.
  EXPECT_THAT(*vector, ElementsAre(0.0f, 0.0f, 0.0f, 0.0f));
}

// The demo's stand-in text graph: each text's vector comes from its tokens,
// so the bench's six queries point six ways and rank the same frames in
// different orders (a tower that ignored the words would give one list).
TEST(SiglipTextTest, TheWordsStandInRanksFramesDifferentlyPerQuery) {
  ModelDir model({"vision", "--layout", "nd4"}, {"text", "--outputs", "text_embeds", "--words"});
  Printed p;
  ASSERT_TRUE(p.engine.load_model(model.vision().string()));
  const std::vector<Image> frames = {solid(16, 16, 250, 10, 10), solid(16, 16, 10, 250, 10),
                                     solid(16, 16, 10, 10, 250), solid(16, 16, 128, 128, 128),
                                     solid(16, 16, 240, 240, 20)};
  auto images = p.engine.encode_image_batch(frames);
  ASSERT_TRUE(images) << images.error().message();
  std::set<std::vector<std::size_t>> orders;
  std::vector<std::vector<float>> queries;
  for (const char* query : {"blurry", "jacket", "hair", "glitter", "champagne", "face"}) {
    auto text = p.engine.encode_text(query);
    ASSERT_TRUE(text) << text.error().message();
    ASSERT_EQ(text->size(), 4u);
    EXPECT_EQ(p.engine.encode_text(query).value(), *text) << "the same text, the same vector";
    // Checked against the earlier queries only, which over the whole loop compares each pair once.
    for (const std::vector<float>& other : queries) EXPECT_NE(other, *text) << query;
    queries.push_back(*text);
    // Ranks the frames for this query: the indices 0 to 4 are sorted by falling dot product. For
    // unit vectors the dot product is the cosine similarity. The stable sort keeps equal scores in
    // frame order, so a tie cannot create a ranking that looks different.
    std::vector<std::size_t> order(frames.size());
    std::iota(order.begin(), order.end(), 0);
    auto score = [&](std::size_t i) {
      return std::inner_product(text->begin(), text->end(), (*images)[i].begin(), 0.0f);
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score(a) > score(b); });
    orders.insert(order);
  }
  // Six queries need not give six orders of five frames. Three distinct ones are enough to show
  // that the words matter, since a graph that ignored them would give one.
  EXPECT_GE(orders.size(), 3u);
}

// A scripted text graph that records the ids it was given.
struct IdRecorder {
  // Shared pointers, because fn() hands out a callback that is copied into the session; the
  // recorder and each copy then see the same vectors. Every run overwrites the record of the one
  // before.
  std::shared_ptr<std::vector<std::int64_t>> ids = std::make_shared<std::vector<std::int64_t>>();
  std::shared_ptr<std::vector<std::int64_t>> shape = std::make_shared<std::vector<std::int64_t>>();
  onnx::FakeOnnxSession::RunFn fn() const {
    return [ids = ids, shape = shape](std::span<const onnx::InputTensor> in, std::span<const std::string>)
               -> Result<std::vector<onnx::FloatTensor>> {
      const auto values = std::get<std::span<const std::int64_t>>(in[0].data);
      *ids = std::vector<std::int64_t>(values.begin(), values.end());
      *shape = in[0].shape;
      // The text graph must receive a single input with this name. The ids are stored first, so
      // they can be inspected even when the run is refused.
      if (in.size() != 1 || in[0].name != "input_ids") return make_error("unexpected inputs");
      return std::vector<onnx::FloatTensor>{{{1, 2}, {0.0f, 2.0f}}};
    };
  }
};

TEST(SiglipTextTest, IdsAreCutOrPaddedToSixtyFour) {
  ModelDir model;
  auto gemma = nlohmann::json::parse(testing::read_file(kGemma));
  // "<pad>" moved to id 4, so padding with the file's pad id shows.
  for (auto& token : gemma["added_tokens"]) {
    if (token["content"] == "<pad>") token["content"] = "<old_pad>";
    else if (token["content"] == "<mask>") token["content"] = "<pad>";
  }
  auto& vocab = gemma["model"]["vocab"];
  // The old id is set aside before "<pad>" is overwritten on the next line; in the other order it
  // would be lost, and both names would stand for id 4.
  vocab["<old_pad>"] = vocab["<pad>"];
  vocab["<pad>"] = vocab["<mask>"];
  vocab.erase("<mask>");
  model.set_tokenizer(gemma);
  // The test tokenizes with the same edited file, so the expected ids come from the tokenizer
  // itself and not from a list written by hand.
  auto tok = tokenizer::Tokenizer::from_json(gemma.dump());
  ASSERT_TRUE(tok) << tok.error().message();

  IdRecorder recorder;
  Printed p(fake_factory(picky_vision, recorder.fn()));
  ASSERT_TRUE(p.engine.load_model(model.vision().string()));
  EXPECT_THAT(p.take(), HasSubstr("[SigLIP] Found pad token ID: 4\n"));
  // The three settings are the text length, the image size from the folder's config and the pad
  // id. A pad id of 4, not the default 0, shows that it was read from the file.
  EXPECT_EQ(p.engine.settings(), (SiglipSettings{64, 16, 4}));

  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "a ";
  const auto long_ids = tok->encode(long_text, true).value().ids;
  ASSERT_GE(long_ids.size(), 100u);
  ASSERT_TRUE(p.engine.encode_text(long_text));
  EXPECT_EQ(*recorder.shape, (std::vector<std::int64_t>{1, 64}));
  // Text that is too long is cut at the end: the first 64 ids are kept unchanged, whatever the
  // last one is.
  EXPECT_EQ(*recorder.ids, std::vector<std::int64_t>(long_ids.begin(), long_ids.begin() + 64));

  const auto empty_ids = tok->encode("", true).value().ids;
  ASSERT_TRUE(p.engine.encode_text(""));
  std::vector<std::int64_t> expected(empty_ids.begin(), empty_ids.end());
  // Padding goes after the text's own ids. Whatever the tokenizer gives for an empty string stays
  // in front, and id 4 fills the rest up to 64.
  expected.resize(64, 4);
  EXPECT_EQ(*recorder.ids, expected);
}

TEST(SiglipTextTest, ATokenizerWithoutPadPadsWithZero) {
  ModelDir model;
  auto gemma = nlohmann::json::parse(testing::read_file(kGemma));
  for (auto& token : gemma["added_tokens"]) {
    if (token["content"] == "<pad>") token["content"] = "<nopad>";
  }
  // The id stays in use under another name, so the vocabulary keeps its entries and only the
  // lookup of "<pad>" fails.
  gemma["model"]["vocab"]["<nopad>"] = gemma["model"]["vocab"]["<pad>"];
  gemma["model"]["vocab"].erase("<pad>");
  model.set_tokenizer(gemma);
  IdRecorder recorder;
  Printed p(fake_factory(picky_vision, recorder.fn()));
  ASSERT_TRUE(p.engine.load_model(model.vision().string()));
  EXPECT_THAT(p.take(), HasSubstr("[SigLIP] Pad token not found in tokenizer, using default: 0\n"));
  ASSERT_TRUE(p.engine.encode_text("x"));
  // "x" is far shorter than 64 ids, so the last one is padding.
  EXPECT_EQ(recorder.ids->back(), 0);
}

TEST(SiglipOutputTest, ExtractEmbeddingValueTable) {
  struct Case {
    std::vector<std::int64_t> shape;
    std::string error;  // empty: the first D values
  };
  // Accepted shapes have a last dimension D, with up to two dimensions of 1 before it. {1, 0} is
  // accepted as an empty vector. A refused shape reports its first dimension as the batch size,
  // and a negative dimension is reported by value.
  const std::vector<Case> cases = {
      {{3}, ""},
      {{1, 3}, ""},
      {{1, 1, 3}, ""},
      {{1, 0}, ""},
      {{}, "Unexpected SigLIP output shape: []"},
      {{2, 3}, "Unexpected SigLIP batch size: 2"},
      {{1, 2, 3}, "Unexpected SigLIP batch size: 1"},
      {{1, 1, 1, 3}, "Unexpected SigLIP batch size: 1"},
      {{1, -1}, "Invalid tensor dimension: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    const onnx::FloatTensor output{c.shape, {3.0f, 4.0f, 0.0f, 1.0f, 1.0f, 1.0f}};
    auto value = extract_embedding_value(output);
    if (c.error.empty()) {
      ASSERT_TRUE(value) << value.error().message();
      const std::size_t width = static_cast<std::size_t>(c.shape.back());
      // The tensor carries six values whatever its shape says, so this also shows that the shape
      // decides how many are taken: {1, 3} yields {3, 4, 0}. The values are not normalised at this
      // step.
      EXPECT_EQ(*value, std::vector<float>(output.data.begin(), output.data.begin() + width));
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().message(), c.error);
    }
  }
}

TEST(SiglipOutputTest, RunsWithoutOutputsOrWithNegativeDimensions) {
  ModelDir model;
  // A negative dimension must be caught while it is still signed. Turned into an unsigned size, -4
  // would become a huge length.
  auto negative = [](std::span<const onnx::InputTensor>, std::span<const std::string>)
      -> Result<std::vector<onnx::FloatTensor>> { return std::vector<onnx::FloatTensor>{{{1, -4}, {}}}; };
  auto nothing = [](std::span<const onnx::InputTensor>, std::span<const std::string>)
      -> Result<std::vector<onnx::FloatTensor>> { return std::vector<onnx::FloatTensor>{}; };
  {
    // No output is declared, so no name can be chosen. The image and text paths word this
    // differently, and both texts are fixed here.
    Printed p(fake_factory(nothing, nothing, nullptr, /*no_outputs=*/true));
    ASSERT_TRUE(p.engine.load_model(model.vision().string()));
    auto image = p.engine.encode_image(solid(2, 2, 1, 1, 1));
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), "No output found in SigLIP results");
    auto text = p.engine.encode_text("x");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "SigLIP output missing");
  }
  {
    // Outputs declared, but the run hands back none.
    Printed p(fake_factory(nothing, nothing));
    ASSERT_TRUE(p.engine.load_model(model.vision().string()));
    auto image = p.engine.encode_image(solid(2, 2, 1, 1, 1));
    ASSERT_FALSE(image);
    // Here a name was chosen from the declared outputs, so the image error can quote it.
    EXPECT_EQ(image.error().message(), "Failed to get output tensor: image_embeds");
    auto text = p.engine.encode_text("x");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "SigLIP output missing");
  }
  Printed p(fake_factory(negative, negative));
  ASSERT_TRUE(p.engine.load_model(model.vision().string()));
  auto image = p.engine.encode_image(solid(2, 2, 1, 1, 1));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message(), "Invalid tensor dimension: -4");
  auto text = p.engine.encode_text("x");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "Invalid tensor dimension: -4");
}

// ---------------------------------------------------------------- loading

TEST(SiglipLoadTest, PreprocessorConfigTable) {
  struct Case {
    std::string json;
    std::uint32_t size;
    std::string line;
  };
  // A shortest_edge that is a usable integer wins over height, while -1 is passed over and height
  // is read. Values that are not integers, such as 256.0 or "256", and text that is not JSON lead
  // to the default of 224 with an empty line, not to an error.
  const std::vector<Case> cases = {
      {R"({"size": {"height": 256, "width": 256}})", 256, "[SigLIP] Read image_size (height) from config: 256"},
      {R"({"size": {"shortest_edge": 384, "height": 256}})", 384,
       "[SigLIP] Read image_size (shortest_edge) from config: 384"},
      {R"({"size": {"shortest_edge": -1, "height": 300}})", 300, "[SigLIP] Read image_size (height) from config: 300"},
      {R"({"size": {"height": 256.0}})", 224, ""},
      {R"({"size": 256})", 224, ""},
      {R"({"crop_size": {"height": 256}})", 224, ""},
      {R"({"size": {"height": "256"}})", 224, ""},
      {"not json", 224, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string line;
    auto size = siglip_image_size_from_config(c.json, line);
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(*size, c.size);
    EXPECT_EQ(line, c.line);
  }
  // An integer that is read but lies outside 1 to 4096 is an error and does not fall back to 224.
  // The last value is 2^32 + 256: cut to 32 bits it would pass as 256, so the range has to be
  // checked at full width.
  for (const std::string bad : {R"({"size": {"height": 0}})", R"({"size": {"shortest_edge": 4097}})",
                                R"({"size": {"height": 4294967552}})"}) {
    SCOPED_TRACE(bad);
    std::string line;
    auto size = siglip_image_size_from_config(bad, line);
    ASSERT_FALSE(size);
    EXPECT_THAT(size.error().message(), HasSubstr("out of range (1 to 4096)"));
  }
}

TEST(SiglipLoadTest, LinesAndSettingsOfALoad) {
  // The empty last argument leaves the preprocessor config out of the folder.
  ModelDir model({"vision"}, {"text", "--outputs", "text_embeds", "--width", "3"}, "");
  Printed p;
  // These are the defaults before any load: 64 ids, 224 pixels, pad id 0.
  EXPECT_EQ(p.engine.settings(), (SiglipSettings{64, 224, 0}));
  ASSERT_TRUE(p.engine.load_model(model.vision().string()));
  EXPECT_EQ(p.take(),
            "[SigLIP] Preprocessor config not found, using default image_size: 224\n"
            "[SigLIP] Found pad token ID: 0\n");
  EXPECT_TRUE(p.engine.is_loaded());

  ModelDir sized({"vision"}, {"text", "--outputs", "text_embeds", "--width", "3"},
                 R"({"size": {"height": 40, "width": 40}})");
  base::ScopedLogCapture logs;
  // No unload comes first: loading a different path replaces the model, and the settings checked
  // at the end are those of the new folder.
  ASSERT_TRUE(p.engine.load_model(sized.vision().string()));
  // Which member gave the size is a debug trace, not a console line.
  EXPECT_EQ(p.take(), "[SigLIP] Found pad token ID: 0\n");
  EXPECT_THAT(logs.sink().messages_for("zarvo::ai::siglip"),
              ::testing::ElementsAre("[SigLIP] Read image_size (height) from config: 40"));
  for (const base::LogRecord& record : logs.sink().records()) {
    if (record.message.starts_with("[SigLIP] Read image_size")) EXPECT_EQ(record.level, spdlog::level::debug);
  }
  EXPECT_EQ(p.engine.settings(), (SiglipSettings{64, 40, 0}));
}

TEST(SiglipLoadTest, LoadErrors) {
  Printed p;
  testing::TempDir empty("siglip-empty");
  // The content is no real graph, and need not be: the load stops at the missing tokenizer before
  // the graph is opened.
  testing::write_file(empty / "vision_model.onnx", "x");
  struct Case {
    std::string path;
    std::string message;
  };
  // The cases follow the order of the checks. The root directory exists, so it passes the first
  // check and fails at the folder; the third path passes both and fails at the tokenizer.
  const std::vector<Case> cases = {
      {(empty / "missing.onnx").string(),
       "SigLIP vision model path does not exist: " + (empty / "missing.onnx").string()},
      {"/", "SigLIP model directory not found"},
      {(empty / "vision_model.onnx").string(),
       "SigLIP tokenizer not found: " + (empty / "tokenizer.json").string()},
  };
  for (const Case& c : cases) {
    auto loaded = p.engine.load_model(c.path);
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().message(), c.message);
  }
  // Failed loads only return their error; nothing is printed for them.
  EXPECT_EQ(p.take(), "");
  EXPECT_FALSE(p.engine.is_loaded());
  auto text = p.engine.encode_text("x");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "SigLIP text model not loaded");
}

// Something other than a settings file at the preprocessor config's place
// fails the load, naming the file: a FIFO would hold the read for ever, a
// link to /dev/zero would feed it until the process aborts. Loaded in a
// child, so a regression fails the test instead of hanging it.
TEST(SiglipLoadTest, APreprocessorConfigThatIsNoFileFailsTheLoad) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"device link", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    testing::TempDir dir("siglip-hostile");
    testing::write_file(dir / "vision_model.onnx", "x");
    // The placeholder graph and tokenizer only have to exist. The error names the config, which
    // shows that it is read before either of them matters.
    testing::write_file(dir / "tokenizer.json", "{}");
    const fs::path config = dir / "preprocessor_config.json";
    make(config);
    auto message = testing::text_from_child([&]() -> std::string {
      Printed p;
      auto loaded = p.engine.load_model((dir / "vision_model.onnx").string());
      // The console text is appended after "|". The expected string ends right there, so the
      // failed load must also print nothing.
      return loaded ? "loaded" : loaded.error().message() + "|" + p.take();
    });
    ASSERT_TRUE(message.has_value()) << "the load hung or died";
    EXPECT_EQ(*message, "Failed to read " + config.string() + ": not a regular file|");
  }
}

TEST(SiglipLoadTest, FailedLoadsKeepThePreviousModel) {
  ModelDir good;
  Printed p;
  ASSERT_TRUE(p.engine.load_model(good.vision().string()));
  // Kept from before the failures, to be compared exactly with a new encoding after them.
  const auto before = p.engine.encode_text("cat").value();

  // No text graph: fails in session creation, after the vision session was built.
  ModelDir no_text({"vision", "--outputs", "other"}, {});
  // The session failure writes its diagnostics to stderr and not to the engine's stream, so stderr
  // is captured to check which model they name.
  base::ScopedConsoleCapture console;
  auto failed = p.engine.load_model(no_text.vision().string());
  const std::string diagnostics = console.err();
  ASSERT_FALSE(failed);
  EXPECT_THAT(diagnostics, HasSubstr("SigLIP Text"));
  // An out-of-range image size fails the load before any session is made.
  ModelDir huge({"vision"}, {"text", "--width", "3"}, R"({"size": {"height": 100000}})");
  auto refused = p.engine.load_model(huge.vision().string());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("100000"));
  // A vision graph whose vectors are not as wide as the text graph's is not
  // half of the same model: refused before anything is embedded with it.
  ModelDir mismatched({"vision"}, {"text", "--outputs", "text_embeds"});
  auto foreign = p.engine.load_model(mismatched.vision().string());
  ASSERT_FALSE(foreign);
  EXPECT_THAT(foreign.error().message(), HasSubstr("SigLIP vision vectors are 3 wide but text vectors are 4"));

  EXPECT_TRUE(p.engine.is_loaded());
  // Still the first folder's size of 16, after a config asking for 100000 and two other failed
  // loads. A load must therefore store its settings and sessions only once everything has
  // succeeded.
  EXPECT_EQ(p.engine.settings(), (SiglipSettings{64, 16, 0}));
  EXPECT_EQ(p.engine.encode_text("cat").value(), before);
  auto red = p.engine.encode_image(solid(4, 4, 255, 0, 0));
  ASSERT_TRUE(red);
  // The text result above covers one session; this one shows that the vision session is also still
  // the first model's, not the one built before the missing text graph was noticed.
  EXPECT_THAT(*red, Pointwise(FloatNear(1e-6), unit({kRed, -1, -1})));
}

TEST(SiglipLoadTest, LoadTwiceIsANoOpAndUnloadLetsItLoadAgain) {
  ModelDir model;
  auto calls = std::make_shared<std::size_t>(0);
  IdRecorder recorder;
  Printed p(fake_factory(picky_vision, recorder.fn(), calls));
  SiglipEngine copy = p.engine;  // shares every cell
  ASSERT_TRUE(p.engine.load_model(model.vision().string()));
  // One factory call for the vision graph and one for the text graph.
  EXPECT_EQ(*calls, 2u);
  p.take();
  // Loads the same path through the copy. The copy shares the loaded state, so the count stays at
  // 2 and no session is built again.
  ASSERT_TRUE(copy.load_model(model.vision().string()));
  EXPECT_EQ(*calls, 2u);
  EXPECT_EQ(p.take(), "") << "the second load prints nothing";

  // Unloading through the copy empties the original as well, so a holder of one engine can lose
  // its model through another.
  ASSERT_TRUE(copy.unload_model());
  EXPECT_FALSE(p.engine.is_loaded());
  EXPECT_EQ(p.engine.settings().image_size, 16u) << "settings survive an unload";
  auto text = p.engine.encode_text("x");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "SigLIP text model not loaded");
  // Called through the base interface, to show that unload() there reaches the same engine and may
  // be repeated.
  UnloadableEngine& unloadable = p.engine;
  EXPECT_TRUE(unloadable.unload()) << "unloading an unloaded engine succeeds";

  ASSERT_TRUE(p.engine.load_model(model.vision().string()));
  // The unload also cleared the memory of the loaded path: two new sessions were made, 2 + 2 = 4,
  // where a remembered path would have skipped the load.
  EXPECT_EQ(*calls, 4u);
  EXPECT_TRUE(copy.is_loaded());
}

// ---------------------------------------------------------------- search thread

TEST(SiglipSearchTextTest, RunsOnANamedThreadWithAnEightMebibyteStack) {
  ModelDir model;
  // The callback runs on the search thread and writes here. The test reads the values only after
  // the call has returned its vector, so the two threads do not touch them at the same time.
  auto seen_name = std::make_shared<std::string>();
  auto seen_stack = std::make_shared<std::size_t>(0);
  auto seen_os_name = std::make_shared<std::string>();
  auto text_run = [=](std::span<const onnx::InputTensor>, std::span<const std::string>)
      -> Result<std::vector<onnx::FloatTensor>> {
    *seen_name = concurrency::current_thread_name();
    char os_name[32] = {};
    pthread_getname_np(pthread_self(), os_name, sizeof os_name);
    *seen_os_name = os_name;
    pthread_attr_t attr;
    // Reads the attributes of the running thread, not the defaults for new ones. If the call fails
    // the size stays 0 and the check below fails. Attributes that were obtained must be destroyed
    // again.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, seen_stack.get());
      pthread_attr_destroy(&attr);
    }
    return std::vector<onnx::FloatTensor>{{{1, 2}, {3.0f, 4.0f}}};
  };
  Printed p(fake_factory(picky_vision, text_run));
  ASSERT_TRUE(p.engine.load_model(model.vision().string()));
  auto vector = p.engine.encode_text_safe_for_search("a dog");
  ASSERT_TRUE(vector) << vector.error().message();
  EXPECT_THAT(*vector, ElementsAre(0.6f, 0.8f));
  EXPECT_EQ(*seen_name, "siglip-search-text");
  // At least, not exactly: the system may round a requested stack size up.
  EXPECT_GE(*seen_stack, kSiglipSearchThreadStack);
  EXPECT_EQ(*seen_os_name, "siglip-search-t") << "the OS keeps 15 bytes of the name";
}

TEST(SiglipSearchTextTest, FailuresOfEncoderThreadAndWorker) {
  ModelDir model;
  // An exception that leaves a plain std::thread's function ends the process, so it has to be
  // caught on the encoder thread and turned into an error there.
  auto throwing = [](std::span<const onnx::InputTensor>, std::span<const std::string>)
      -> Result<std::vector<onnx::FloatTensor>> { throw std::runtime_error("boom"); };
  // The test owns the pool so that it can shut it down below. It is declared before the engine,
  // which holds a pointer to it, and is therefore destroyed after it.
  concurrency::BlockingPool pool;
  Printed p(fake_factory(picky_vision, throwing), &pool);
  // An encoder error comes back unchanged.
  auto unloaded = p.engine.encode_text_safe_for_search("x");
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().message(), "SigLIP text model not loaded");

  ASSERT_TRUE(p.engine.load_model(model.vision().string()));
  auto panicked = p.engine.encode_text_safe_for_search("x");
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().message(), "SigLIP search text encoder thread panicked");

  // With the pool stopped the encoding cannot be handed to a worker, which is a different failure
  // from one inside the encoder. Only the start of the message is fixed; the rest is the pool's
  // own reason.
  pool.shutdown();
  auto no_worker = p.engine.encode_text_safe_for_search("x");
  ASSERT_FALSE(no_worker);
  EXPECT_THAT(no_worker.error().message(), ::testing::StartsWith("SigLIP search text encoder task failed: "));
}

}  // namespace
}  // namespace zarvo::ai
