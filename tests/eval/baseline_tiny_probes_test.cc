// The runtime probes of the baseline bench on tiny models written at test time
// by the perception and image-text fixture scripts, and check graphs that show
// exactly which tensor a probe fed its model.
#include <chrono>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eval/baseline_probes.h"
#include "eval_test_support.h"
#include "perception/clap_fixture.h"
#include "perception/fixtures.h"
#include "perception/whisper_fixture.h"
#include "platform/system/command_runner.h"

namespace zarvo::eval {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::write_file;

ProbeSpec spec_for(std::string model_id, std::string runtime) {
  ProbeSpec spec;
  spec.id = "p";
  spec.model_id = std::move(model_id);
  spec.runtime = std::move(runtime);
  return spec;
}

void run_script(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{ZARVO_FIXTURE_PYTHON, std::string(ZARVO_TEST_SOURCE_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::system::SystemCommandRunner runner;
  auto run = runner.run(argv, std::chrono::seconds(300));
  ASSERT_TRUE(run && run->success()) << script << " failed (python3-onnx and numpy installed?): "
                                     << (run ? run->stderr_data : run.error().message());
}

std::vector<std::string> keys_of(const Metrics& m) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : m.items()) keys.push_back(key);
  return keys;
}

std::vector<float> floats(const Metrics& array) {
  std::vector<float> out;
  for (const auto& v : array) out.push_back(v.get<float>());
  return out;
}

std::vector<float> unit(std::vector<float> v) {
  double sum = 0;
  for (float x : v) sum += double(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(sum));
  return v;
}

TEST(TinyProbes, FaceRecognitionFeedsTheScaledRgbCrop) {
  ScratchDir dir("face-echo");
  // Norm 0 means the graph saw exactly the crop under that form.
  const std::map<std::string, double> forms = {{"rgb", 0.0}, {"bgr", 1.0}, {"unscaled", 1.0}, {"unit", 1.0}, {"transposed", 1.0}};
  for (const auto& [form, norm] : forms) {
    const fs::path model = dir.path() / form / "model.onnx";
    fs::create_directories(model.parent_path());
    run_script("eval/make_face_probe_echo.py", {model.string(), form});
    ProbeSpec spec = spec_for("sface", "face-recognition");
    spec.expected_dim = 128;
    auto m = probe_face_recognition(spec, model);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_THAT(keys_of(*m), ElementsAre("encodeMs", "loadMs", "vector"));
    EXPECT_NEAR((*m)["vector"]["norm"].get<double>(), norm, 1e-6) << form;
    EXPECT_EQ((*m)["vector"]["finiteCount"], 128u);
    EXPECT_EQ((*m)["vector"]["dim"]["dimensionMatches"], true);
  }
}

TEST(TinyProbes, FaceDetectionAndRecognitionOnFixtureGraphs) {
  ScratchDir dir("face-probes");
  const fs::path yunet = dir.path() / "yunet.onnx";
  ASSERT_TRUE(perception::testing::run_fixture("make_onnx_fixtures.py", {"yunet", yunet.string(), "--size", "64"}));
  auto detected = probe_face_detection(yunet);
  ASSERT_TRUE(detected) << detected.error().message();
  EXPECT_THAT(keys_of(*detected), ElementsAre("detectMs", "detectionCount", "loadMs"));
  EXPECT_TRUE((*detected)["detectionCount"].is_number_unsigned());

  // Output shapes and names as the probe reports them.
  struct Case {
    std::string name, shape;
    std::optional<std::uint64_t> dim;  // nothing: "No embedding output found"
  };
  const std::vector<Case> cases = {
      {"output", "1,128", 128}, {"output0", "1,512", 512}, {"emb", "1,512", 512}, {"output", "1,1,64", 64},
      {"emb", "1,4096", std::nullopt}, {"emb", "1,1,512", std::nullopt}, {"emb", "1,100", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path model = dir.path() / ("sface" + std::to_string(n++) + ".onnx");
    ASSERT_TRUE(perception::testing::run_fixture("make_onnx_fixtures.py",
                                                 {"sface", model.string(), "--name", c.name, "--shape", c.shape}));
    ProbeSpec spec = spec_for("sface", "face-recognition");
    spec.expected_dim = 128;
    auto m = probe_face_recognition(spec, model);
    if (!c.dim) {
      ASSERT_FALSE(m) << c.name << " " << c.shape;
      EXPECT_EQ(m.error().message(), "No embedding output found");
      continue;
    }
    ASSERT_TRUE(m) << c.name << " " << c.shape << ": " << m.error().message();
    EXPECT_EQ((*m)["vector"]["dim"]["actualDim"], *c.dim);
    EXPECT_EQ((*m)["vector"]["dim"]["dimensionMatches"], *c.dim == 128);
    EXPECT_NEAR((*m)["vector"]["norm"].get<double>(), 1.0, 1e-5);
  }
  auto missing = probe_face_recognition(spec_for("sface", "face-recognition"), dir.path() / "none.onnx");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("SFace model path does not exist"));
}

TEST(TinyProbes, ClapPadsShortAndFlagsLongClips) {
  const fs::path model = perception::testing::clap_model_dir("default") / "audio_model.onnx";
  ProbeSpec spec = spec_for("clap-larger-general", "clap");
  spec.expected_dim = 3;
  spec.warm_iterations = 2;
  for (double seconds : {2.0, 12.0}) {
    spec.audio_seconds = seconds;
    auto m = probe_clap(std::nullopt, spec, model, /*emit_vectors=*/true);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_THAT(keys_of(*m), ElementsAre("audioInferenceMs", "audioSeconds", "audioVector", "loadMs",
                                         "textAudioCosine", "textInferenceMs", "textVector", "vectors",
                                         "warmAudioInferenceMs"));
    EXPECT_EQ((*m)["audioSeconds"], seconds);
    EXPECT_EQ((*m)["warmAudioInferenceMs"].size(), 2u);
    EXPECT_EQ((*m)["audioVector"]["dim"]["dimensionMatches"], true);
    // The audio graph echoes [feature mean, longer flag, 1]: a short clip is
    // padded (flag 0), one past the model's window is cut and flagged.
    const std::vector<float> audio = floats((*m)["vectors"]["audio"]);
    ASSERT_EQ(audio.size(), 3u);
    EXPECT_NEAR(audio[1] / audio[2], seconds > 10 ? 1.0 : 0.0, 1e-6) << seconds;
    EXPECT_TRUE((*m)["textAudioCosine"].is_null());  // vectors of different lengths
  }
  // The text graph echoes [1, ids..., mask...] over the engine's fixed
  // length: a short sentence is padded (mask ends in zeros), a long one cut
  // (every mask place is 1).
  for (const std::string& text : {std::string("a cat"), std::string(2000, 'x') + " " + std::string(2000, 'y')}) {
    spec.sample_text = text;
    spec.audio_seconds = 1.0;
    auto m = probe_clap(std::nullopt, spec, model, /*emit_vectors=*/true);
    ASSERT_TRUE(m) << m.error().message();
    const std::vector<float> echo = floats((*m)["vectors"]["text"]);
    ASSERT_EQ(echo.size() % 2, 1u);
    const std::size_t length = (echo.size() - 1) / 2;
    std::size_t ones = 0;
    for (std::size_t i = 1 + length; i < echo.size(); ++i) ones += std::abs(echo[i] / echo[0] - 1.0f) < 1e-5f;
    if (text.size() < 10) {
      EXPECT_GT(ones, 0u);
      EXPECT_LT(ones, length);
      EXPECT_NEAR(echo.back() / echo[0], 0.0, 1e-6);
    } else {
      EXPECT_EQ(ones, length);
    }
  }
}

// The SigLIP fixture's graphs: the vision graph answers the per-channel means
// of pixel_values, the text graph sum(ids) * [1, 2, 3]; `side` is the
// input side the engine reads from the preprocessor config.
fs::path make_siglip_cache(const fs::path& root, int side) {
  const fs::path folder = root / "siglip2-base-patch16-256";
  fs::create_directories(folder);
  run_script("ai/make_siglip_fixture.py", {"vision", (folder / "vision_model.onnx").string()});
  run_script("ai/make_siglip_fixture.py",
             {"text", (folder / "text_model_fp16.onnx").string(), "--outputs", "text_embeds", "--width", "3"});
  fs::copy_file(fs::path(ZARVO_TEST_SOURCE_DIR) / "ai/tokenizer/fixtures/gemma.json", folder / "tokenizer.json");
  write_file(folder / "preprocessor_config.json",
             fmt::format(R"({{"size": {{"height": {0}, "width": {0}}}}})", side));
  return folder / "vision_model.onnx";
}

TEST(TinyProbes, SiglipEmbedsTextAndImage) {
  ScratchDir dir("siglip-probe");
  const fs::path model = make_siglip_cache(dir.path(), 16);
  ProbeSpec spec = spec_for("siglip2-base-256", "siglip");
  spec.expected_dim = 3;
  auto m = probe_siglip(1, spec, model, /*emit_vectors=*/true);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_THAT(keys_of(*m), ElementsAre("imageInferenceMs", "imageVector", "loadMs", "textImageCosine",
                                       "textInferenceMs", "textVector", "vectors", "warmImageInferenceMs"));
  EXPECT_EQ((*m)["warmImageInferenceMs"].size(), 1u);
  // The text graph answers sum(ids) * [1, 2, 3].
  const std::vector<float> text = floats((*m)["vectors"]["text"]);
  const std::vector<float> expected = unit({1, 2, 3});
  ASSERT_EQ(text.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(text[i], expected[i], 1e-6);
  EXPECT_EQ((*m)["textVector"]["dim"]["dimensionMatches"], true);
  EXPECT_EQ((*m)["imageVector"]["dim"]["actualDim"], 3u);
  EXPECT_TRUE((*m)["textImageCosine"].is_number());
}

// The cold image vector against numpy's, computed from the picture's
// definition by eval/siglip_probe_reference.py, at the catalog model's input
// side of 256: the resize is then the identity, so the picture, the scaling,
// the channel order, the planar layout and the unit scaling all reach the
// vector and nothing is left to rounding. (At a shrinking side the gradient
// puts many samples on exact half-level ties, and faithful filters part by a
// grey level there.) The picture's channel means lie within a grey level of
// the scaling's midpoint, so the unit vector magnifies the float32 rounding
// of the graph's 65,536-term sums about 75 times: about 3e-6 is seen, 3e-5
// allows ten times that and is still 37 times below the nearest fault the
// reference lists (reversed channels).
TEST(TinyProbes, SiglipImageVectorEqualsNumpys) {
  ScratchDir dir("siglip-reference");
  const fs::path model = make_siglip_cache(dir.path(), 256);
  const fs::path reference = dir.path() / "reference.json";
  run_script("eval/siglip_probe_reference.py", {"256", reference.string()});
  const Metrics forms = Metrics::parse(testing::read_file(reference));
  ASSERT_TRUE(forms.contains("rgb"));
  ProbeSpec spec = spec_for("siglip2-base-256", "siglip");
  spec.expected_dim = 3;
  spec.warm_iterations = 1;
  auto m = probe_siglip(std::nullopt, spec, model, /*emit_vectors=*/true);
  ASSERT_TRUE(m) << m.error().message();
  const std::vector<float> image = floats((*m)["vectors"]["image"]);
  ASSERT_EQ(image.size(), 3u);
  constexpr double kTolerance = 3e-5;
  for (const auto& [form, expected] : forms.items()) {
    ASSERT_EQ(expected.size(), 3u) << form;
    double distance = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      distance = std::max(distance, std::abs(image[i] - expected[i].get<double>()));
    }
    if (form == "rgb") {
      EXPECT_LE(distance, kTolerance) << "probe " << (*m)["vectors"]["image"] << " numpy " << expected;
    } else {
      EXPECT_GT(distance, 10 * kTolerance) << form << " cannot be told apart";
    }
  }
  EXPECT_EQ((*m)["imageVector"]["dim"]["dimensionMatches"], true);
  EXPECT_EQ((*m)["imageVector"]["finiteCount"], 3u);
  EXPECT_NEAR((*m)["imageVector"]["norm"].get<double>(), 1.0, 1e-6);
}

TEST(TinyProbes, WhisperTranscribesTheTone) {
  ScratchDir dir("whisper-probe");
  const fs::path folder = dir.path() / "whisper-tiny";
  perception::testing::make_whisper_model(folder);
  ProbeSpec spec = spec_for("whisper-tiny", "whisper");
  spec.audio_seconds = 1.0;
  auto m = probe_whisper(spec, folder / "model.safetensors");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_THAT(keys_of(*m),
              ElementsAre("audioSeconds", "coldTranscribeMs", "configureMs", "segmentCount", "textLength"));
  EXPECT_EQ((*m)["audioSeconds"], 1.0);
}

}  // namespace
}  // namespace zarvo::eval

namespace zarvo::eval {
namespace {

// The CLAP fixture's graph variants (input names, output names and shapes) as
// the probe reports them: accepted ones give a 3-element audio vector.
TEST(TinyProbes, ClapInputOutputAndShapeVariants) {
  struct Case {
    std::string variant;
    std::string outcome;  // "ok" or the probe's error
    std::uint64_t text_dim;
  };
  const std::vector<Case> cases = {
      {"default", "ok", 155},
      {"upper", "ok", 155},
      {"melflag", "ok", 155},
      {"single", "ok", 155},
      {"both_outputs", "ok", 155},
      {"n1d", "ok", 155},
      {"n2d", "Unexpected CLAP batch output shape: [1, 2, 3]", 0},
      {"n+1d", "Unexpected CLAP batch output shape: [2, 3]", 0},
      {"d0", "Unexpected CLAP batch output shape: [1, 0]", 0},
      {"fp16", "ok", 155},
      {"text_upper", "ok", 155},
      {"text_contains", "ok", 155},
      // One text input: the echo is [1, ids...].
      {"text_input_mask", "ok", 49},
      {"text_ids_only", "ok", 49},
  };
  for (const Case& c : cases) {
    const std::filesystem::path model = perception::testing::clap_model_dir(c.variant) / "audio_model.onnx";
    ProbeSpec spec;
    spec.id = c.variant;
    spec.model_id = "clap-larger-general";
    spec.runtime = "clap";
    auto m = probe_clap(0, spec, model, false);
    const std::string outcome = m ? "ok" : m.error().message();
    EXPECT_EQ(outcome, c.outcome) << c.variant;
    if (m) {
      EXPECT_EQ((*m)["warmAudioInferenceMs"], Metrics::array()) << c.variant;
      EXPECT_EQ((*m)["audioVector"]["dim"]["actualDim"], 3u) << c.variant;
      EXPECT_EQ((*m)["textVector"]["dim"]["actualDim"], c.text_dim) << c.variant;
    }
  }
}

}  // namespace
}  // namespace zarvo::eval
